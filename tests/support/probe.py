"""Builds tests/native (the layer probe module) once into build/layer-probe
and returns the folder that holds it."""

import subprocess
import sys
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]
BUILD = ROOT / "build" / "layer-probe"


def build_probe():
    if not (BUILD / "build.ninja").exists() and not (BUILD / "Makefile").exists():
        gen = ["-G", "Ninja"] if _have("ninja") else []
        subprocess.run(["cmake", "-S", str(ROOT / "tests" / "native"), "-B", str(BUILD), *gen,
                        "-DCMAKE_BUILD_TYPE=RelWithDebInfo", f"-DPython_EXECUTABLE={sys.executable}"],
                       check=True, capture_output=True)
    subprocess.run(["cmake", "--build", str(BUILD)], check=True, capture_output=True)
    return BUILD


def _have(tool):
    from shutil import which
    return which(tool) is not None
