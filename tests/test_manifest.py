"""native/modules.txt is the one list of native modules: the README's table,
the sources and the built package tree agree with it; the declared pandas
minimum is the one CI tests."""

import importlib
import re
import tomllib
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


def test_declared_pandas_minimum_is_the_oldest_ci_tests():
    # A minimum below the oldest pandas CI runs would promise what nothing checks.
    with open(ROOT / "pyproject.toml", "rb") as f:
        deps = tomllib.load(f)["project"]["dependencies"]
    declared = [re.fullmatch(r"pandas>=(\d+\.\d+)", d) for d in deps if d.startswith("pandas")]
    assert len(declared) == 1 and declared[0], deps
    tested = re.search(r'"pandas==(\d+\.\d+)\.\d+"', (ROOT / "scripts" / "test-pandas-range").read_text())
    assert tested and tested[1] == declared[0][1]
