"""The shared native layer, through a probe module built from tests/native:
the error boundary, classes built on Python bases, module state as a C++
object, the GIL helpers and interpreter exit."""

import abc
import builtins
import gc
import importlib.util
import inspect
import os
import subprocess
import sys
import textwrap
import threading
import time
import weakref

import pytest

from support.leaks import assert_no_leak
from support.probe import build_probe


@pytest.fixture(scope="module")
def probe_dir():
    return build_probe()


@pytest.fixture(scope="module")
def probe(probe_dir):
    sys.path.insert(0, str(probe_dir))
    try:
        import _layer_probe
        yield _layer_probe
    finally:
        sys.path.remove(str(probe_dir))


def run_python(code, extra_path=(), timeout=60):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([*map(str, extra_path), *sys.path])
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True, text=True,
                          timeout=timeout, env=env)


@pytest.mark.parametrize("kind, exc, text", [
    ("platform", SystemError, "unknown C++ exception in a native call"),
    ("int", SystemError, "unknown C++ exception in a native call"),
    ("std", SystemError, "probe failure"),
    ("alloc", MemoryError, ""),
    ("nope", ValueError, "unknown kind 'nope'"),
])
def test_every_cxx_exception_becomes_a_python_error(probe, kind, exc, text):
    with pytest.raises(exc) as info:
        probe.throw_cxx(kind)
    assert str(info.value) == text


class TestClasses:
    def test_hundred_members_bind_like_python_methods(self, probe):
        C = probe.build_class("C")
        c = C()
        assert [c.m0(), c.m42(1), C.m99(c, x=2)] == [0, 43, 101]
        assert str(inspect.signature(C.m7)) == "(self, /, x=0)"
        assert str(inspect.signature(c.m7)) == "(x=0)"
        with pytest.raises(TypeError, match="descriptor 'm1' for 'C' objects doesn't apply to a 'int' object"):
            C.m1(5)
        with pytest.raises(TypeError, match="needs an argument"):
            C.m1()

    def test_property_and_attributes(self, probe):
        C = probe.build_class("C")
        c = C("x")
        assert c.value == "x" and C.value.__doc__ == "The stored value."
        with pytest.raises(AttributeError):
            c.value = 1
        assert C.KIND == "probe" and C.__doc__ == "A probe class." and C.__module__ == "_layer_probe"

    def test_python_subclass_overrides(self, probe):
        C = probe.build_class("C")

        class Sub(C):
            def m3(self, x=0):
                return "mine"

        s = Sub()
        assert s.m3() == "mine" and s.m4() == 4

    def test_native_init_however_the_class_is_called(self, probe):
        C = probe.build_class("C")
        assert [C().value, C(5).value, C(value=7).value] == [0, 5, 7]
        c = C(1, flag=2)
        assert (c.value, c.extra) == (1, {"flag": 2})
        assert C(**{}).extra == {} and str(inspect.signature(C)) == "(value=0, **extra)"
        with pytest.raises(TypeError, match="takes at most 1 positional argument"):
            C(1, 2)

        class Sub(C):
            pass

        class Doubled(C):
            def __init__(self, value):
                super().__init__(value * 2, via="super")

        assert Sub(3).value == 3 and Sub(3, k=1).extra == {"k": 1}
        d = Doubled(4)
        assert (d.value, d.extra) == (8, {"via": "super"})
        # A class's __init__ replaced after it was built is the one that runs,
        # for the class and for subclasses made before the change.
        C.__init__ = lambda self, *a, **k: setattr(self, "_value", ("py", a, k))
        assert C(1, x=2).value == ("py", (1,), {"x": 2}) and Sub(9).value == ("py", (9,), {})
        del C.__init__
        with pytest.raises(TypeError, match="takes no arguments"):
            C(1)

    def test_metaclass_sees_the_whole_namespace(self, probe):
        class Base(metaclass=abc.ABCMeta):
            seen = []

            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                Base.seen.append(set(vars(cls)))

            @abc.abstractmethod
            def m99(self, x=0): ...

            @property
            @abc.abstractmethod
            def value(self): ...

        D = probe.build_class("D", Base)
        assert {"m0", "m99", "value", "KIND", "__doc__"} <= Base.seen[-1]
        assert D.__abstractmethods__ == frozenset() and D().m99() == 99

        class Unmet(metaclass=abc.ABCMeta):
            @abc.abstractmethod
            def not_there(self): ...

        E = probe.build_class("E", Unmet)
        with pytest.raises(TypeError, match="Can't instantiate abstract class E"):
            E()


def test_fee_models_on_an_abstract_base_with_a_registry():
    """A framework whose BaseFees is an ABC with an abstract __init__ and a
    registry of its subclasses sees complete, instantiable fee models."""
    result = run_python("""
        import abc
        import quillon.gateways.base_gateway as bg

        class BaseFees(metaclass=abc.ABCMeta):
            commissions = platform_fees = system_fees = settlement_fees = stamp_fees = 0
            trade_fees = transaction_fees = total_fees = total_trade_amount = total_number_of_trades = 0
            registry = {}

            def __init_subclass__(cls, **kwargs):
                super().__init_subclass__(**kwargs)
                BaseFees.registry[cls.__name__] = "__init__" in vars(cls)

            @abc.abstractmethod
            def __init__(self, *deals): ...

        bg.BaseFees = BaseFees
        from quillon.gateways.qmt.ashare_charges import AshareChargesCN
        from quillon.gateways.futu.hk_charges import HkChargesSEHK, HkChargesHKFE, HkChargesCrypto
        from quillon.gateways.cqg.futures_charges import FuturesCharges
        for cls in (AshareChargesCN, HkChargesSEHK, HkChargesHKFE, HkChargesCrypto, FuturesCharges):
            assert isinstance(cls(), BaseFees), cls
        print(sorted(BaseFees.registry.items()))
    """)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == ("[('AshareChargesCN', True), ('FuturesCharges', True), ('HkChargesCrypto', True), "
                                     "('HkChargesHKFE', True), ('HkChargesSEHK', True)]")


def test_state_is_a_cxx_object_per_module_instance(probe):
    assert probe.state_log("one")[-1] == "one"
    spec = importlib.util.find_spec("_layer_probe")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    assert other.state_log() == ["built"]  # its own state
    destroyed = probe.states_destroyed()
    del other, spec
    gc.collect()
    assert probe.states_destroyed() == destroyed + 1
    assert probe.state_log()[-1] == "one"


def test_released_gil_lets_other_threads_run(probe):
    ticks = []
    stop = threading.Event()

    def count():
        while not stop.is_set():
            ticks.append(1)
            time.sleep(0.001)

    t = threading.Thread(target=count)
    t.start()
    try:
        time.sleep(0.02)
        before = len(ticks)
        probe.sleep_without_gil(0.3)
        during = len(ticks) - before
    finally:
        stop.set()
        t.join()
    assert during > 20


def test_daemon_threads_in_native_frames_at_exit(probe_dir):
    """Daemon threads looping through native frames that call into Python
    are ended by the interpreter at exit; the process still exits with 0."""
    code = """
        import threading, _layer_probe as p

        def work(n):
            return sum(range(n))

        class Slow:  # its release runs Python code inside a native destructor
            def __del__(self):
                sum(range(20000))

        for _ in range(2):
            threading.Thread(target=p.call_repeatedly, args=(work, 10**9, 200), daemon=True).start()
            threading.Thread(target=p.drop_repeatedly, args=(Slow, 10**9), daemon=True).start()
        import time; time.sleep(0.05)
    """
    for _ in range(25):
        result = run_python(code, extra_path=[probe_dir])
        assert result.returncode == 0, result.stderr
        assert "terminate" not in result.stderr


def test_references_in_a_container_at_exit(probe_dir):
    """Daemon threads whose native frames keep references in a std::vector
    (a noexcept destructor) are ended at exit inside a call into Python or
    inside that destructor, while the last release runs a __del__ that
    itself gives up and takes the GIL; the process still exits with 0."""
    code = """
        import threading, time, _layer_probe as p

        class Finalized:
            def __del__(self):
                time.sleep(0)  # gives up the GIL and takes it again
                sum(range(2000))

        def wait():
            time.sleep(0.0005)

        for _ in range(3):
            threading.Thread(target=p.hold_and_call, args=(Finalized, wait, 4, 10**9), daemon=True).start()
            threading.Thread(target=p.hold_and_call, args=(Finalized, lambda: None, 8, 10**9),
                             daemon=True).start()
        time.sleep(0.05)
    """
    for _ in range(25):
        result = run_python(code, extra_path=[probe_dir])
        assert result.returncode == 0, result.stderr[-2000:]
        assert "terminate" not in result.stderr and "Fatal Python error" not in result.stderr, result.stderr


@pytest.mark.parametrize("encoding, written", [
    ("ascii", "fill 600000 \\u4e2d\\xe9 \\udc80 done\n"),
    ("utf-8", "fill 600000 \u4e2d\xe9 \\udc80 done\n"),
    (None, "fill 600000 \\u4e2d\\xe9 \\udc80 done\n"),  # no `encoding` attribute: ASCII
])
def test_printed_lines_escape_what_the_stream_cannot_encode(probe, monkeypatch, encoding, written):
    import io

    class NoEncoding(io.TextIOWrapper):
        encoding = property(lambda self: (_ for _ in ()).throw(AttributeError("encoding")))

    buffer = io.BytesIO()
    stream = (NoEncoding(buffer, encoding="ascii") if encoding is None
              else io.TextIOWrapper(buffer, encoding=encoding, errors="strict"))
    monkeypatch.setattr(sys, "stdout", stream)
    probe.print_line("fill 600000 \u4e2d\xe9 \udc80 done")
    stream.flush()
    assert buffer.getvalue().decode("ascii" if encoding is None else encoding) == written


def test_printing_lets_other_write_errors_through(probe, monkeypatch):
    class Closed:
        encoding = "utf-8"

        def write(self, text):
            raise OSError("console gone")

    monkeypatch.setattr(sys, "stdout", Closed())
    with pytest.raises(OSError, match="console gone"):
        probe.print_line("x")
    monkeypatch.setattr(sys, "stdout", None)
    probe.print_line("nowhere to go")


def test_signature_with_separators_inside_defaults(probe):
    big = 123456789012345678901234567890
    assert probe.bound() == ("a, (b' c", -3, (), False, big, {})
    assert probe.bound("x", 1, 2, 3, flag=True, k=4) == ("x", 1, (2, 3), True, big, {"k": 4})
    assert probe.bound(n=5, text="y") == ("y", 5, (), False, big, {})
    params = inspect.signature(probe.bound).parameters
    assert [(p.name, p.kind.name, p.default) for p in params.values()] == [
        ("text", "POSITIONAL_OR_KEYWORD", "a, (b' c"), ("n", "POSITIONAL_OR_KEYWORD", -3),
        ("rest", "VAR_POSITIONAL", inspect.Parameter.empty), ("flag", "KEYWORD_ONLY", False),
        ("big", "KEYWORD_ONLY", big), ("extra", "VAR_KEYWORD", inspect.Parameter.empty)]
    assert probe.bound.__doc__.endswith("The arguments as bound.")


def test_a_built_class_keeps_its_module_until_both_go(probe):
    spec = importlib.util.find_spec("_layer_probe")
    other = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(other)
    C = other.build_class("C")
    method_type = type(vars(C)["m1"])
    destroyed = probe.states_destroyed()
    del other, spec
    gc.collect()
    assert probe.states_destroyed() == destroyed
    c = C(2)
    assert (c.m1(), c.value, C.KIND, repr(vars(C)["m1"])) == (1, 2, "probe", "<method 'C.m1'>")
    assert C.m1.__doc__ is None and C.m1.__text_signature__ == "($self, /, x=0)"
    with pytest.raises(TypeError):
        method_type()
    with pytest.raises(TypeError):
        method_type.extra = 1
    del C, c, method_type
    gc.collect()
    assert probe.states_destroyed() == destroyed + 1


def failing_after(n, exc):
    yield from range(n)
    raise exc


class TestErrorPaths:
    def test_iteration_error_is_raised_not_taken_for_the_end(self, probe):
        assert probe.collect(iter([1, 2])) == [1, 2]
        with pytest.raises(KeyError, match="mid"):
            probe.collect(failing_after(2, KeyError("mid")))
        with pytest.raises(TypeError):
            probe.collect(5)

    def test_attribute_error_names_what_was_missing(self, probe):
        class Plain:
            spot = 1

        obj = Plain()
        assert probe.getattr_of(obj, "spot") == 1
        for _ in range(2):  # twice: the names it sets them by are kept, not made per error
            with pytest.raises(AttributeError) as info:
                probe.getattr_of(obj, "spots")
            assert info.value.name == "spots" and info.value.obj is obj

    def test_raise_from_chains_like_python(self, probe):
        original = ValueError("root")

        def fail():
            raise original

        with pytest.raises(RuntimeError, match="wrapped") as info:
            probe.wrap_error(fail)
        err = info.value
        assert err.__cause__ is original and err.__context__ is original and err.__suppress_context__

    def test_or_report_prints_exceptions_and_lets_base_exceptions_through(self, probe, capsys):
        assert probe.or_report(lambda: 7) == 7
        assert probe.or_report(lambda: 1 / 0) is None
        assert "reported: ZeroDivisionError('division by zero')" in capsys.readouterr().out

        def interrupt():
            raise KeyboardInterrupt

        with pytest.raises(KeyboardInterrupt):
            probe.or_report(interrupt)
        assert capsys.readouterr().out == ""


class TestClosures:
    @pytest.mark.parametrize("args, kwargs, result", [
        ((3,), {}, ("a", "b", 6, None, "built")),
        ((3, 4), {"label": "x"}, ("a", "b", 12, "x", "built")),
        ((3,), {"times": 5}, ("a", "b", 15, None, "built")),
        ((), {"x": 3}, (TypeError, r"^pair\(\) got an unexpected keyword argument 'x'$")),
        ((), {}, (TypeError, r"^pair\(\) takes at least 1 positional argument \(0 given\)$")),
        ((1, 2, 3), {}, (TypeError, r"^pair\(\) takes at most 2 positional arguments \(3 given\)$")),
        ((1,), {"nope": 2}, (TypeError, r"^pair\(\) got an unexpected keyword argument 'nope'$")),
        (("1",), {}, (TypeError, r"^Argument 'x' has incorrect type \(expected int, got str\)$")),
    ])
    def test_arguments_bind_as_for_a_function(self, probe, args, kwargs, result):
        fn = probe.make_closure("a", "b")
        if isinstance(result[0], type):
            with pytest.raises(result[0], match=result[1]):
                fn(*args, **kwargs)
        else:
            assert fn(*args, **kwargs) == result

    def test_introspection_and_no_construction_from_python(self, probe):
        fn = probe.make_closure(1, 2)
        assert str(inspect.signature(fn)) == "(x, /, times=2, *, label=None)"
        assert fn.__text_signature__ == "(x, /, times=2, *, label=None)"
        assert fn.__doc__ == "The captured pair, x * times and the label."
        assert (fn.__name__, fn.__qualname__, fn.__module__, repr(fn)) == (
            "pair", "pair", "_layer_probe", "<native closure pair>")
        with pytest.raises(TypeError):
            type(fn)()
        with pytest.raises(TypeError):
            type(fn).extra = 1

    def test_captures_are_owned_and_a_cycle_through_one_is_collected(self, probe):
        class Holder:
            pass

        held = Holder()
        before = sys.getrefcount(held)
        fn = probe.make_closure(held, held)
        assert sys.getrefcount(held) == before + 2 and fn(1)[0] is held
        del fn
        assert sys.getrefcount(held) == before

        held.fn = probe.make_closure(held, None)
        ref = weakref.ref(held)
        del held
        gc.collect()
        assert ref() is None

    def test_a_closure_keeps_its_module_until_it_goes(self, probe):
        spec = importlib.util.find_spec("_layer_probe")
        other = importlib.util.module_from_spec(spec)
        spec.loader.exec_module(other)
        fn = other.make_closure(1, 2)
        destroyed = probe.states_destroyed()
        del other, spec
        gc.collect()
        assert probe.states_destroyed() == destroyed
        assert fn(2) == (1, 2, 4, None, "built") and fn.__module__ == "_layer_probe"
        del fn
        gc.collect()
        assert probe.states_destroyed() == destroyed + 1

    def test_no_leak_on_calls_errors_and_signatures(self, probe):
        obj = object()
        assert_no_leak(lambda: probe.make_closure(obj, obj)(3, label=obj))
        assert_no_leak(lambda: probe.make_closure(obj, obj)("x"))
        fn = probe.make_closure(obj, obj)
        assert_no_leak(lambda: inspect.signature(fn))


def test_signatures_import_nothing_after_the_first(probe, monkeypatch):
    fn = probe.make_closure(1, 2)
    first = inspect.signature(fn)
    imported = []
    real_import = builtins.__import__

    def spy(name, *args, **kwargs):
        imported.append(name)
        return real_import(name, *args, **kwargs)

    monkeypatch.setattr(builtins, "__import__", spy)
    assert [fn.__signature__ for _ in range(3)] == [first] * 3
    assert imported == []
