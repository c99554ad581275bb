"""The package's types check: mypy --strict passes on the package, reports
every wrongly typed call of typed_mistakes.py at its line, and accepts the
same calls written as the face takes them (typed_calls.py), against the
package this interpreter imports (the build tree's, or an installed one)."""

import os
import pathlib
import re
import subprocess
import sys

import pytest

import orv

HERE = pathlib.Path(__file__).resolve().parent / "typecheck"
PACKAGE_ROOT = pathlib.Path(orv.__file__).resolve().parent.parent

pytest.importorskip("mypy")


def mypy(*args, tmp_path):
    env = dict(os.environ)
    # mypy finds an installed package through the interpreter's own path (and
    # refuses a site directory in MYPYPATH); a build tree is named to it.
    if PACKAGE_ROOT.name not in ("site-packages", "dist-packages"):
        env["MYPYPATH"] = str(PACKAGE_ROOT)
    proc = subprocess.run(
        [sys.executable, "-m", "mypy", "--cache-dir", str(tmp_path / "cache"), "--no-error-summary",
         "--show-error-codes", "--no-color-output", *args],
        capture_output=True, text=True, env=env, cwd=tmp_path, timeout=600)
    return proc.returncode, proc.stdout + proc.stderr


def errors(output):
    """{(file name, line): [error code]} of mypy's output."""
    out = {}
    for m in re.finditer(r"^(.*?):(\d+): error: .*\[([\w-]+)\]$", output, re.M):
        out.setdefault((pathlib.Path(m.group(1)).name, int(m.group(2))), []).append(m.group(3))
    return out


def test_stubs_and_py_typed_sit_in_the_package():
    pkg = pathlib.Path(orv.__file__).parent
    assert (pkg / "_orv.pyi").is_file()
    assert (pkg / "py.typed").is_file()


def test_package_passes_strict(tmp_path):
    code, out = mypy("--strict", "-p", "orv", tmp_path=tmp_path)
    assert code == 0, out


@pytest.mark.parametrize("name, count", [("typed_mistakes.py", 10), ("typed_object_mistakes.py", 13)])
def test_every_typed_mistake_is_reported_at_its_line(tmp_path, name, count):
    src = HERE / name
    expected = {}
    for i, line in enumerate(src.read_text().splitlines(), 1):
        m = re.search(r"# error: ([\w-]+)$", line)
        if m:
            expected[(name, i)] = [m.group(1)]
    assert len(expected) == count
    code, out = mypy("--strict", str(src), tmp_path=tmp_path)
    assert code == 1, out
    assert errors(out) == expected, out


def test_the_same_calls_written_right_pass(tmp_path):
    code, out = mypy("--strict", str(HERE / "typed_calls.py"), tmp_path=tmp_path)
    assert code == 0, out


# Arguments the face reads by hand, as the stubs type them: each form the
# stubs accept is taken at run time, each they refuse is a TypeError.
_REDEX = orv.Redex()


@pytest.mark.parametrize("call", [
    lambda: orv.Redex(),
    lambda: orv.Redex(None),
    lambda: orv.MeshBlobAdapter(_REDEX, "overflow-on", overflow=True),
    lambda: orv.MeshBlobAdapter(_REDEX, "overflow-off", overflow={"enabled": False}),
    lambda: orv.TasksAdapter.open(_REDEX, 7),
    lambda: orv.TasksAdapter.open_from_snapshot(_REDEX, 8, orv.TasksAdapter.open(_REDEX, 9).snapshot()[0], None),
    lambda: orv.WorkflowAdapter.open(_REDEX, 10),
    lambda: orv.MemoriesAdapter.open(_REDEX, 11),
    lambda: orv.Orv(num_shards=1).ingest_raw_batch(()),
])
def test_a_form_the_stubs_accept_is_taken(call):
    call()


@pytest.mark.parametrize("call", [
    lambda: orv.Redex(3),
    lambda: orv.MeshBlobAdapter("redex", "blobs"),
    lambda: orv.MeshBlobAdapter(_REDEX, "blobs", overflow="on"),
    lambda: orv.TasksAdapter.open(object(), 7),
    lambda: orv.MeshRpc(_REDEX),
    lambda: orv.CapabilityGateway(None),
])
def test_a_form_the_stubs_refuse_is_refused(call):
    with pytest.raises(TypeError):
        call()
