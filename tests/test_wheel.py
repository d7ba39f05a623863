"""The native wheel is dropped into a trader's existing quillon: it carries the
modules, their stubs and py.typed and nothing the host owns. Installed into an
environment that already holds a quillon and a win32com it changes none of
their files, uninstalling it removes only its own, and without the host its
modules fail at import with an ImportError naming the missing host module."""

import base64
import hashlib
import importlib.machinery
import importlib.util
import json
import os
import socket
import subprocess
import sys
import sysconfig
import zipfile
from pathlib import Path

import pytest

from support.manifest import ROOT, modules, dotted_names

HOST_TOPS = ("quillon", "quillon_config", "win32com")


def _online():
    try:
        socket.create_connection(("pypi.org", 443), timeout=5).close()
        return True
    except OSError:
        return False


def _pip(*args, timeout=900):
    return subprocess.run([sys.executable, "-m", "pip", "--disable-pip-version-check", *args],
                          capture_output=True, text=True, timeout=timeout)


@pytest.fixture(scope="module")
def native_wheel(tmp_path_factory):
    # scripts/test has just built it. On its own the test builds one in the
    # CMake build folder the scripts use; with the build tools at hand and no
    # isolated build environment that rebuild compiles only what changed.
    given = os.environ.get("QUILLON_NATIVE_WHEEL")
    if given and Path(given).is_file():
        return Path(given)
    out = tmp_path_factory.mktemp("dist")
    isolation = ["--no-build-isolation"] if importlib.util.find_spec("scikit_build_core") else []
    result = _pip("wheel", *isolation, "--no-deps", "-w", str(out), str(ROOT))
    if result.returncode != 0:
        if not _online():
            pytest.skip("building the wheel needs its build requirements from PyPI, which is unreachable")
        pytest.fail(result.stdout + result.stderr)
    return next(out.glob("quillon_native-*.whl"))


def _make_wheel(folder, name, version, files):
    """A minimal wheel holding `files` (path -> text), as a host's own
    distribution would be installed."""
    dist_info = f"{name}-{version}.dist-info"
    entries = dict(files)
    entries[f"{dist_info}/METADATA"] = f"Metadata-Version: 2.1\nName: {name}\nVersion: {version}\n"
    entries[f"{dist_info}/WHEEL"] = "Wheel-Version: 1.0\nGenerator: test\nRoot-Is-Purelib: true\nTag: py3-none-any\n"
    record = []
    for path, text in entries.items():
        digest = base64.urlsafe_b64encode(hashlib.sha256(text.encode()).digest()).rstrip(b"=").decode()
        record.append(f"{path},sha256={digest},{len(text.encode())}")
    record.append(f"{dist_info}/RECORD,,")
    entries[f"{dist_info}/RECORD"] = "\n".join(record) + "\n"
    wheel = folder / f"{name}-{version}-py3-none-any.whl"
    with zipfile.ZipFile(wheel, "w") as zf:
        for path, text in entries.items():
            zf.writestr(path, text)
    return wheel


def _host_wheels(folder):
    """The host: a quillon distribution with the framework's Python files (the
    stand-in's, so that every module can load against it) plus files the
    stand-in does not have, and win32com as pywin32 ships it, separately."""
    src = ROOT / "framework"
    marker = "\n# host installation\n"
    host = {p.relative_to(src).as_posix(): p.read_text() + marker
            for top in ("quillon", "quillon_config") for p in sorted((src / top).rglob("*.py"))}
    host["quillon/core/engine.py"] = "class Engine:\n    pass\n"
    host["quillon/gateways/qmt/README.txt"] = "host notes\n"
    com = {p.relative_to(src).as_posix(): p.read_text() + marker for p in sorted((src / "win32com").rglob("*.py"))}
    return [_make_wheel(folder, "quillon", "3.0.0", host), _make_wheel(folder, "pywin32", "306", com)]


def _snapshot(site):
    return {p.relative_to(site).as_posix(): hashlib.sha256(p.read_bytes()).hexdigest()
            for p in site.rglob("*") if p.is_file() and "__pycache__" not in p.parts}


# Imports each module in the scratch environment. The project environment lends
# the third-party packages (pandas, pytz, redis); the host's packages may come
# only from the scratch environment, so a finder answers for those first.
IMPORT_CHECK = r"""
import importlib, importlib.machinery, json, sys
site, lent, hosts, names = sys.argv[1], json.loads(sys.argv[2]), sys.argv[3].split(","), sys.argv[4].split(",")
sys.path.extend(lent)

class HostFromScratchOnly:
    @staticmethod
    def find_spec(name, path=None, target=None):
        if path is None and name in hosts:
            spec = importlib.machinery.PathFinder.find_spec(name, [site])
            if spec is None:
                raise ModuleNotFoundError(f"No module named {name!r}", name=name)
            return spec
        return None

sys.meta_path.insert(0, HostFromScratchOnly)
out = {}
for name in names:
    try:
        module = importlib.import_module(name)
        out[name] = {"file": module.__file__}
    except ImportError as exc:
        out[name] = {"error": type(exc).__name__, "missing": exc.name, "message": str(exc)}
print(json.dumps(out))
"""


class Scratch:
    def __init__(self, root):
        subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(root)], check=True, timeout=120)
        self.python = root / ("Scripts/python.exe" if os.name == "nt" else "bin/python")
        self.site = Path(subprocess.run(
            [str(self.python), "-c", "import sysconfig; print(sysconfig.get_paths()['purelib'])"],
            capture_output=True, text=True, check=True).stdout.strip())

    def pip(self, *args):
        result = _pip("--python", str(self.python), *args, "--no-input", timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr

    def install(self, *wheels):
        self.pip("install", "--no-deps", "--no-index", *map(str, wheels))

    def uninstall(self, *names):
        self.pip("uninstall", "-y", *names)

    def imports(self, names):
        lent = sorted({sysconfig.get_paths()["purelib"], sysconfig.get_paths()["platlib"]})
        result = subprocess.run([str(self.python), "-I", "-B", "-c", IMPORT_CHECK, str(self.site), json.dumps(lent),
                                 ",".join(HOST_TOPS), ",".join(names)],
                                capture_output=True, text=True, timeout=300)
        assert result.returncode == 0, result.stdout + result.stderr
        return json.loads(result.stdout)


def _wheel_files(wheel):
    with zipfile.ZipFile(wheel) as zf:
        return [n for n in zf.namelist() if not n.endswith("/")]


def test_wheel_holds_the_modules_their_stubs_and_py_typed_only(native_wheel):
    files = [n for n in _wheel_files(native_wheel) if ".dist-info/" not in n]
    suffixes = tuple(importlib.machinery.EXTENSION_SUFFIXES)
    expected = {"quillon/py.typed"}
    for name, folder, _ in modules():
        expected.add(f"{folder}/{name}.pyi")
        built = [n for n in files if n.startswith(f"{folder}/{name}.") and n.endswith(suffixes)]
        assert len(built) == 1, (name, files)
        expected.add(built[0])
    assert sorted(files) == sorted(expected)


def test_install_and_uninstall_leave_the_host_as_it_was(native_wheel, tmp_path):
    scratch = Scratch(tmp_path / "env")
    scratch.install(*_host_wheels(tmp_path))
    before = _snapshot(scratch.site)
    assert "quillon/core/data.py" in before and "win32com/client.py" in before

    scratch.install(native_wheel)
    during = _snapshot(scratch.site)
    assert {p: during.get(p) for p in before} == before
    added = {p for p in during if p not in before and ".dist-info/" not in p}
    assert added == {n for n in _wheel_files(native_wheel) if ".dist-info/" not in n}

    # Dropped into the host, every module loads from the host's own folders.
    loaded = scratch.imports(dotted_names())
    for (name, folder, _), dotted in zip(modules(), dotted_names()):
        assert "file" in loaded[dotted], loaded[dotted]
        assert Path(loaded[dotted]["file"]).parent == scratch.site / folder

    scratch.uninstall("quillon-native")
    assert _snapshot(scratch.site) == before


def test_without_the_host_each_module_names_the_missing_host_module(native_wheel, tmp_path):
    scratch = Scratch(tmp_path / "env")
    scratch.install(*_host_wheels(tmp_path))
    scratch.install(native_wheel)
    # Only pywin32 missing (any Linux host), then no host at all.
    scratch.uninstall("pywin32")
    no_com = scratch.imports(dotted_names())
    scratch.uninstall("quillon")
    no_host = scratch.imports(dotted_names())

    com_users = set()
    for dotted, result in no_com.items():
        if "error" in result:
            assert result["missing"].partition(".")[0] == "win32com", result
            com_users.add(dotted)
    assert com_users == {"quillon.gateways.cqg.wrapper.futures_api"}

    for dotted, result in no_host.items():
        if "error" in result:
            assert result["error"] == "ModuleNotFoundError", result
            assert result["missing"].partition(".")[0] in HOST_TOPS, result
            assert result["missing"] in result["message"], result
    failing = {d for d, r in no_host.items() if "error" in r}
    # The gateway and the fee models are built on the host's classes.
    assert {"quillon.gateways.qmt.mainland_gateway", "quillon.gateways.qmt.ashare_charges",
            "quillon.gateways.futu.hk_charges", "quillon.gateways.cqg.futures_charges"} <= failing
