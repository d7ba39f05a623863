"""Cross-build of the native modules for Windows x64 with MinGW-w64.

Run by scripts/windows-cross-build with CPython 3.12 (whose headers are used);
it needs only the standard library. Steps:

1. stage the interpreter's headers with the project's own Windows pyconfig.h
   and check that they pull no POSIX-only header under that configuration;
2. write a ninja file that compiles every source with warnings as errors,
   makes an import library for python312.dll from the CPython symbols the
   objects reference and links each module as a .pyd;
3. check each .pyd: it exports PyInit_<name> only and imports nothing but
   python312.dll and DLLs every Windows installation has.

`cross_build.py implib INCDIR HEADER,... OUT.def OUT.a OBJ...` is the
import-library step that the ninja file calls.
"""

from __future__ import annotations

import argparse
import re
import shlex
import shutil
import subprocess
import sys
import sysconfig
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
HERE = Path(__file__).resolve().parent
TRIPLE = "x86_64-w64-mingw32"
PYDLL = f"python{sys.version_info.major}{sys.version_info.minor}.dll"
PYD_SUFFIX = f".cp{sys.version_info.major}{sys.version_info.minor}-win_amd64.pyd"

# On Windows long is 32 bits, so a long or size_t quietly cut to long is a real
# loss there and goes unnoticed on Linux; -Wconversion (without the sign
# checks, which C++ leaves to -Wsign-conversion) reports exactly those.
# -Wshadow stands in for MSVC's /W4 warnings about a name that hides another
# (C4456-C4459), which GCC's -Wall and -Wextra leave out. -O1 keeps the build
# quick and still runs the flow analysis some warnings need.
CXXFLAGS = ["-std=c++20", "-O1", "-g0", "-Wall", "-Wextra", "-Wpedantic", "-Wconversion", "-Wshadow",
            "-Werror"]
# No MinGW runtime DLL may be needed next to python.exe: libgcc, libstdc++ and
# (with a POSIX-thread toolchain) winpthread are linked into each module.
LDFLAGS = ["-shared", "-static", "-static-libgcc", "-static-libstdc++", "-s"]

# DLLs a .pyd may import: the interpreter, the kernel and the C runtime
# (MinGW links msvcrt.dll or the UCRT's api-ms-win-crt-* forwarders).
ALLOWED_IMPORTS = re.compile(
    rf"^({re.escape(PYDLL)}|kernel32\.dll|msvcrt\.dll|ucrtbase\.dll|api-ms-win-crt-[a-z0-9-]+\.dll)$",
    re.IGNORECASE,
)

# Headers that exist only on POSIX systems: the Python headers include them
# only when pyconfig.h says the platform has them, which ours must not.
POSIX_HEADERS = re.compile(
    r"(^|/)(unistd|pthread|dlfcn|langinfo|sys/(time|select|stat|param|types|termio)|"
    r"bits/alltypes|ieeefp)\.h$"
)


def tool(name: str) -> str:
    return f"{TRIPLE}-{name}"


def cxx() -> str:
    # Debian installs the compiler in a win32-thread and a POSIX-thread
    # flavour. Before GCC 13 the win32 one lacks much of the C++ thread
    # library (<thread>, <mutex>), which MSVC's has and the layer uses; the
    # POSIX one provides it through winpthread, linked statically (the import check below makes sure
    # no MinGW DLL is needed at run time).
    for name in (f"{TRIPLE}-g++-posix", f"{TRIPLE}-g++"):
        if shutil.which(name):
            return name
    return f"{TRIPLE}-g++"


def read_modules() -> list[tuple[str, list[str]]]:
    """(name, sources) for each line of native/modules.txt."""
    modules = []
    for line in (ROOT / "native/modules.txt").read_text().splitlines():
        if not re.match(r"^[a-z]", line):
            continue
        name, _pkgdir, src = line.split()[:3]
        path = ROOT / src
        sources = sorted(path.glob("*.cpp")) if path.is_dir() else [path]
        modules.append((name, [str(p.relative_to(ROOT)) for p in sources]))
    return modules


def python_headers_used() -> list[str]:
    """Python.h plus every other interpreter header a native source includes."""
    include = Path(sysconfig.get_path("include"))
    found = {"Python.h"}
    for src in sorted((ROOT / "native").rglob("*.[ch]pp")):
        for m in re.finditer(r'^\s*#\s*include\s*[<"]([^>"]+)[>"]', src.read_text(), re.M):
            if (include / m.group(1)).is_file():
                found.add(m.group(1))
    return ["Python.h"] + sorted(found - {"Python.h"})


def stage_headers(out: Path) -> Path:
    """Copy of the interpreter's headers with the Windows pyconfig.h.

    A copy rather than an earlier include directory: Python.h includes
    "pyconfig.h" with quotes, which finds the file next to Python.h first.
    Files are rewritten only when they differ, so that a rerun recompiles
    nothing that has not changed.
    """
    src = Path(sysconfig.get_path("include"))
    dst = out / "include" / src.name
    for f in sorted(src.rglob("*.h")):
        target = dst / f.relative_to(src)
        body = (HERE / "pyconfig.h" if target == dst / "pyconfig.h" else f).read_bytes()
        if not target.is_file() or target.read_bytes() != body:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(body)
    return dst


def check_header_hygiene(out: Path, incdir: Path, headers: list[str]) -> None:
    tu = out / "python_headers.cpp"
    tu.write_text("".join(f"#include <{h}>\n" for h in headers))
    deps = subprocess.run(
        # -MG lists a header the MinGW sysroot lacks instead of stopping at it.
        [cxx(), "-std=c++20", "-isystem", str(incdir), "-M", "-MG", str(tu)],
        check=True, capture_output=True, text=True,
    ).stdout
    bad = sorted({d for d in deps.replace("\\\n", " ").split() if POSIX_HEADERS.search(d)})
    if bad:
        sys.exit("the Windows configuration of the Python headers pulls POSIX-only headers:\n  "
                 + "\n  ".join(bad))


def write_ninja(out: Path, incdir: Path, headers: list[str],
                modules: list[tuple[str, list[str]]]) -> list[Path]:
    layer = sorted(str(p.relative_to(ROOT)) for p in (ROOT / "native/layer").glob("*.cpp"))
    inc = ["-isystem", str(incdir), "-I", str(ROOT / "native/layer"), "-I", str(ROOT / "native/fees")]
    q = shlex.join
    lines = [
        "ninja_required_version = 1.8",
        f"builddir = {out}",
        f"cxxflags = {q(CXXFLAGS + inc)}",
        f"ldflags = {q(LDFLAGS)}",
        f"rule cxx\n  command = {q([cxx()])} $cxxflags -MD -MF $out.d -c $in -o $out\n"
        "  depfile = $out.d\n  deps = gcc\n  description = CXX $in",
        f"rule ar\n  command = rm -f $out && {q([tool('ar')])} rcs $out $in\n  description = AR $out",
        f"rule implib\n  command = {q([sys.executable, __file__, 'implib', str(incdir), ','.join(headers)])}"
        " $def $out $in\n"
        "  description = IMPLIB $out",
        f"rule link\n  command = {q([cxx()])} $ldflags -o $out $in $libs\n  description = LINK $out",
    ]

    def obj(src: str) -> str:
        o = f"{out}/obj/{src.removesuffix('.cpp')}.o"
        lines.append(f"build {o}: cxx {ROOT / src}")
        return o

    layer_objs = [obj(s) for s in layer]
    module_objs = {name: [obj(s) for s in srcs] for name, srcs in modules}
    every = layer_objs + [o for objs in module_objs.values() for o in objs]
    implib = f"{out}/lib{PYDLL.removesuffix('.dll')}.a"
    archive = f"{out}/libqlayer.a"
    lines.append(f"build {archive}: ar {' '.join(layer_objs)}")
    # The rule's command names this script: a change to it remakes the library.
    lines.append(f"build {implib}: implib {' '.join(every)} | {__file__}\n"
                 f"  def = {out}/{PYDLL.removesuffix('.dll')}.def")
    pyds = []
    for name, objs in module_objs.items():
        pyd = out / "pyd" / f"{name}{PYD_SUFFIX}"
        pyds.append(pyd)
        lines.append(f"build {pyd}: link {' '.join(objs)} | {archive} {implib}\n"
                     f"  libs = {archive} {implib}")
    (out / "build.ninja").write_text("\n".join(lines) + "\n")
    return pyds


# --- import library ---------------------------------------------------------

def exported_by_dll(incdir: Path, headers: list[str]) -> tuple[set[str], set[str]]:
    """Functions and data python312.dll exports, as far as the modules can see.

    The DLL is not at hand, so its export table is read from the headers: the
    interpreter's build marks every PyAPI_FUNC/PyAPI_DATA declaration
    __declspec(dllexport), and an extension sees the same declaration as
    __declspec(dllimport). A static inline function or a macro is not exported
    and never referenced by name. The headers are preprocessed under the
    Windows configuration, so that a declaration compiled only on POSIX (fork
    and pthread helpers, for instance) does not count as exported.
    """
    tu = "".join(f"#include <{h}>\n" for h in headers)
    text = subprocess.run(
        [cxx(), "-std=c++20", "-isystem", str(incdir), "-E", "-P", "-x", "c++", "-"],
        input=tu, check=True, capture_output=True, text=True,
    ).stdout
    funcs: set[str] = set()
    data: set[str] = set()
    for decl in re.split(r"[;{}]", text):
        m = re.search(r"__attribute__\s*\(\(\s*dllimport\s*\)\)", decl)
        if not m:
            continue
        # Attributes after the import one (noreturn, deprecated) are not names.
        rest = re.sub(r"__attribute__\s*\(\((?:[^()]|\([^()]*\))*\)\)", " ", decl[m.end():])
        pointer = re.match(r"[^()]*\(\s*\*\s*(\w+)\s*\)", rest)  # int (*PyOS_InputHook)(void)
        if pointer:
            data.add(pointer.group(1))
        elif "(" in rest:
            funcs.add(re.findall(r"(\w+)\s*\(", rest)[0])
        else:  # data, perhaps an array: const unsigned int _Py_ctype_table[256]
            data.add(re.findall(r"\w+", rest.split("[")[0])[-1])
    # The C library's headers declare their own imports (msvcrt's, say).
    python = re.compile(r"_?Py")
    return {n for n in funcs if python.match(n)}, {n for n in data if python.match(n)}


def referenced(objs: list[str]) -> set[str]:
    """CPython names the objects leave undefined."""
    names = set()
    out = subprocess.run([tool("nm"), "-u", *objs], check=True, capture_output=True, text=True).stdout
    for line in out.splitlines():
        parts = line.split()
        if len(parts) == 2 and parts[0] == "U":
            name = parts[1].removeprefix("__imp_")
            if re.match(r"_?Py", name):
                names.add(name)
    return names


def make_implib(incdir: Path, headers: list[str], def_path: str, lib_path: str, objs: list[str]) -> None:
    funcs, data = exported_by_dll(incdir, headers)
    wanted = referenced(objs)
    missing = sorted(wanted - funcs - data)
    # Only what the DLL really exports goes into the import library: a module
    # that needs anything else then fails to link, as it would fail to load.
    lines = [f"LIBRARY {PYDLL}", "EXPORTS"]
    lines += [f"  {n}" + (" DATA" if n in data else "") for n in sorted(wanted - set(missing))]
    Path(def_path).write_text("\n".join(lines) + "\n")
    subprocess.run([tool("dlltool"), "--input-def", def_path, "--dllname", PYDLL,
                    "--output-lib", lib_path], check=True)
    print(f"{PYDLL}: {len(wanted) - len(missing)} symbols used")
    for n in missing:
        print(f"  not exported by {PYDLL}: {n}")


# --- checks on the linked modules -------------------------------------------

def check_pyd(pyd: Path, name: str) -> list[str]:
    dump = subprocess.run([tool("objdump"), "-p", str(pyd)], check=True, capture_output=True,
                          text=True).stdout
    problems = []
    for dll in re.findall(r"^\s*DLL Name: (\S+)", dump, re.M):
        if not ALLOWED_IMPORTS.match(dll):
            problems.append(f"{pyd.name} imports {dll}")
    table = dump.split("[Ordinal/Name Pointer] Table", 1)
    names = table[1].split("\n\n", 1)[0] if len(table) == 2 else ""
    exports = re.findall(r"^\s*\[\s*\d+\]\s+(\S+)", names, re.M)
    if exports != [f"PyInit_{name}"]:
        problems.append(f"{pyd.name} exports {exports or 'nothing'}, not PyInit_{name} alone")
    return problems


def main() -> None:
    if len(sys.argv) > 1 and sys.argv[1] == "implib":
        make_implib(Path(sys.argv[2]), sys.argv[3].split(","), sys.argv[4], sys.argv[5], sys.argv[6:])
        return
    ap = argparse.ArgumentParser(description=__doc__.split("\n")[0])
    ap.add_argument("--build-dir", default=str(ROOT / "build/windows-cross"))
    ap.add_argument("--ninja", default="ninja")
    ap.add_argument("-j", "--jobs", default="2")
    args = ap.parse_args()
    if sys.version_info[:2] != (3, 12):
        sys.exit("run with CPython 3.12: its headers are the ones the modules are built against")

    out = Path(args.build_dir).resolve()
    out.mkdir(parents=True, exist_ok=True)
    incdir = stage_headers(out)
    headers = python_headers_used()
    check_header_hygiene(out, incdir, headers)
    modules = read_modules()
    pyds = write_ninja(out, incdir, headers, modules)
    subprocess.run([args.ninja, "-C", str(out), "-j", args.jobs], check=True)

    problems = [p for pyd, (name, _) in zip(pyds, modules) for p in check_pyd(pyd, name)]
    if problems:
        sys.exit("\n".join(problems))
    print(f"{len(pyds)} modules built for Windows x64 in {out / 'pyd'}")


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        sys.exit(e.returncode or 1)
