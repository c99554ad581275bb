"""Where the built tree these tests run against is, whatever the working
directory: the C helper programs, liborv.so and the extension all come from
one build tree.

The rule, first that applies:
1. ORV_BUILD_DIR, when set (ctest and the scripts set it);
2. the build tree the importable `orv` package lies in (PYTHONPATH pointing
   at <build>/python: its extension sits in <build>/python/orv);
3. build/ of the checkout these tests belong to, where scripts/build puts it.
"""

import importlib.util
import os
import pathlib

SOURCE_ROOT = pathlib.Path(__file__).resolve().parents[2]


def _is_build_tree(path):
    return (path / "CMakeCache.txt").is_file()


def _tree_of_importable_orv():
    found = importlib.util.find_spec("orv")
    if found is None or not found.submodule_search_locations:
        return None
    for location in found.submodule_search_locations:
        tree = pathlib.Path(location).resolve().parent.parent
        if _is_build_tree(tree):
            return tree
    return None


def find_build_dir():
    configured = os.environ.get("ORV_BUILD_DIR")
    if configured:
        return pathlib.Path(configured).resolve()
    return _tree_of_importable_orv() or SOURCE_ROOT / "build"


BUILD_DIR = find_build_dir()


def built(*parts):
    """The path of a file of the build tree; fails the test when it is not built."""
    path = BUILD_DIR.joinpath(*parts)
    assert path.exists(), f"{path} is not built (scripts/build builds it)"
    return path
