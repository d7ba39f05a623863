"""The Windows cross-build refuses what would break on Windows x64: narrowing to
the 32-bit long, a CPython function python312.dll does not export, a module
that needs a MinGW DLL. Each fault is shown next to a sound module that passes,
so a failure comes from the fault and not from the set-up."""

import importlib.util
import shutil
import subprocess
from pathlib import Path

import pytest

ROOT = Path(__file__).resolve().parents[1]

spec = importlib.util.spec_from_file_location("cross_build", ROOT / "scripts/windows/cross_build.py")
cb = importlib.util.module_from_spec(spec)
spec.loader.exec_module(cb)

pytestmark = pytest.mark.skipif(shutil.which(cb.cxx()) is None, reason="MinGW-w64 cross-compiler not installed")

SOUND = """
#include <Python.h>
#include <stdexcept>
static_assert(sizeof(long) == 4 && sizeof(Py_ssize_t) == 8, "LLP64");
static PyObject* size(PyObject*, PyObject* arg) {
  try {
    if (!arg) throw std::invalid_argument("no argument");
    return PyLong_FromSsize_t(PyObject_Length(arg));
  } catch (const std::exception& e) {
    PyErr_SetString(PyExc_ValueError, e.what());
    return nullptr;
  }
}
static PyMethodDef methods[] = {{"size", size, METH_O, nullptr}, {nullptr, nullptr, 0, nullptr}};
static PyModuleDef def = {PyModuleDef_HEAD_INIT, "probe", nullptr, -1, methods, nullptr, nullptr, nullptr, nullptr};
PyMODINIT_FUNC PyInit_probe() { return PyModule_Create(&def); }
"""


@pytest.fixture(scope="module")
def headers(tmp_path_factory):
    out = tmp_path_factory.mktemp("wincross")
    incdir = cb.stage_headers(out)
    cb.check_header_hygiene(out, incdir, ["Python.h", "datetime.h", "structmember.h"])
    return incdir


def build(tmp_path, incdir, source, ldflags=None):
    """Compile, make the import library, link: (failed step or None, output)."""
    src, obj, pyd = tmp_path / "probe.cpp", tmp_path / "probe.o", tmp_path / "probe.cp312-win_amd64.pyd"
    src.write_text(source)
    steps = [
        ("compile", [cb.cxx(), *cb.CXXFLAGS, "-isystem", str(incdir), "-c", str(src), "-o", str(obj)]),
        ("implib", [cb.sys.executable, cb.__file__, "implib", str(incdir), "Python.h",
                    str(tmp_path / "py.def"), str(tmp_path / "libpy.a"), str(obj)]),
        ("link", [cb.cxx(), *(ldflags or cb.LDFLAGS), "-o", str(pyd), str(obj), str(tmp_path / "libpy.a")]),
    ]
    for step, cmd in steps:
        r = subprocess.run(cmd, capture_output=True, text=True)
        if r.returncode:
            return step, r.stdout + r.stderr
    return None, cb.check_pyd(pyd, "probe")


def test_sound_module_builds_and_passes_the_checks(tmp_path, headers):
    assert build(tmp_path, headers, SOUND) == (None, [])
    exports = (tmp_path / "py.def").read_text().split()
    assert {"PyLong_FromSsize_t", "PyModule_Create2", "PyObject_Size"} <= set(exports)


FORK_DECL = ("#include <stdexcept>\n", '#include <stdexcept>\nextern "C" PyAPI_FUNC(void) PyOS_AfterFork_Child(void);\n')


@pytest.mark.parametrize("edits, step, message", [
    # Py_ssize_t or size_t into long: harmless on Linux, cut to 32 bits on Windows.
    ([("PyLong_FromSsize_t(", "PyLong_FromLong(")], "compile", "may change value"),
    ([("PyLong_FromSsize_t(PyObject_Length(arg))", "PyLong_FromLong(static_cast<size_t>(PyObject_Length(arg)))")],
     "compile", "may change value"),
    # Declared here, but only a POSIX interpreter has it: python312.dll does not export it.
    ([FORK_DECL, ("if (!arg)", "PyOS_AfterFork_Child();\n    if (!arg)")],
     "link", "undefined reference to `__imp_PyOS_AfterFork_Child'"),
], ids=["ssize_t to long", "size_t to long", "not exported"])
def test_fault_is_refused(tmp_path, headers, edits, step, message):
    source = SOUND
    for old, new in edits:
        assert old in source
        source = source.replace(old, new)
    failed, output = build(tmp_path, headers, source)
    assert failed == step, output
    assert message in output


def test_module_needing_mingw_runtime_dlls_is_refused(tmp_path, headers):
    failed, problems = build(tmp_path, headers, SOUND, ldflags=["-shared"])
    assert failed is None
    assert any("libstdc++" in p or "libgcc" in p for p in problems), problems


def test_exported_names_are_read_from_windows_declarations(headers):
    funcs, data = cb.exported_by_dll(headers, ["Python.h", "structmember.h"])
    assert {"PyLong_FromLong", "_Py_FatalErrorFunc", "PyMember_GetOne", "_PyThreadState_UncheckedGet"} <= funcs
    assert {"PyLong_Type", "_Py_NoneStruct", "PyExc_WindowsError", "PyOS_InputHook", "_Py_ctype_table"} <= data
    # Static inline, POSIX-only and attribute names are not exports.
    assert not {"Py_INCREF", "PyOS_AfterFork_Child", "__attribute__", "__noreturn__"} & (funcs | data)


def test_posix_configured_headers_are_refused(tmp_path):
    # The interpreter's own headers, configured for Linux, pull unistd.h and pthread.h.
    with pytest.raises(SystemExit, match="unistd.h"):
        cb.check_header_hygiene(tmp_path, Path(cb.sysconfig.get_path("include")), ["Python.h"])
