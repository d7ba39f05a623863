"""The native modules as native/modules.txt lists them."""

from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]


def modules():
    """(name, package folder, sources) per module, in the listed order."""
    out = []
    for line in (ROOT / "native" / "modules.txt").read_text().splitlines():
        if line[:1].isalpha():
            name, folder, sources = line.split()
            out.append((name, folder, sources))
    return out


def dotted_names():
    return [folder.replace("/", ".") + "." + name for name, folder, _ in modules()]
