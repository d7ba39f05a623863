"""native/modules.txt is the one list of native modules: the README's table,
the sources and the built package tree agree with it."""

import importlib
import re
from pathlib import Path

from support.manifest import ROOT, dotted_names, modules


def test_readme_table_lists_exactly_the_manifest():
    readme = (ROOT / "README.md").read_text()
    table = re.findall(r"^\| `(quillon\.[\w.]+)` \|", readme, re.M)
    assert table == dotted_names()


def test_sources_exist_and_modules_load_from_their_folder():
    for (name, folder, sources), dotted in zip(modules(), dotted_names()):
        assert (ROOT / sources).exists(), sources
        module = importlib.import_module(dotted)
        assert Path(module.__file__).parent.as_posix().endswith(folder)
        assert Path(module.__file__).name.startswith(name + ".")
