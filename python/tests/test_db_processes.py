"""The database models across processes: a C process mutating persistent
tasks and memories is killed with SIGKILL; a reopen, in a Python process and
in a C process, lists exactly what an independent replay of the raw events
gives, and its next event's counter lies above every counter this origin
wrote."""

import json
import os
import signal
import subprocess
import sys

import pytest

from db_replay import envelope, raw_events, replay_memories, replay_tasks
from orv import Redex
from build_tree import BUILD_DIR

ORIGIN = 0x2A


def c_program():
    return str(BUILD_DIR / "tests" / "orv_c11_db")


@pytest.fixture(scope="module", autouse=True)
def c_side():
    if not os.path.exists(c_program()):
        pytest.fail(f"{c_program()} is not built")


def test_sigkill_then_reopen_matches_raw_replay(tmp_path):
    child = subprocess.Popen([c_program(), "mutate", str(tmp_path), str(ORIGIN), "10000"], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert child.stdout.readline().strip() == "ready"
        assert child.stdout.readline().strip() == "done"
    finally:
        child.send_signal(signal.SIGKILL)
        child.wait(timeout=60)
    assert child.returncode == -signal.SIGKILL

    tasks_events = raw_events(tmp_path, "daduzo/tasks")
    memory_events = raw_events(tmp_path, "daduzo/memories")
    assert len(tasks_events) + len(memory_events) >= 10000
    own_counters = [envelope(p)[2] for _, p in tasks_events if envelope(p)[1] == ORIGIN]

    child = os.path.join(os.path.dirname(os.path.abspath(__file__)), "db_child.py")
    py = json.loads(subprocess.run([sys.executable, child, str(tmp_path), str(ORIGIN)], capture_output=True,
                                   text=True, timeout=120, check=True).stdout)
    assert py["tasks"] == replay_tasks(tasks_events)
    assert py["memories"] == replay_memories(memory_events)

    out = subprocess.run([c_program(), "dump", str(tmp_path), str(ORIGIN)], capture_output=True, text=True,
                         timeout=120, check=True).stdout.splitlines()
    after_probe = raw_events(tmp_path, "daduzo/tasks")
    assert json.loads(out[0]) == replay_tasks(after_probe)
    assert json.loads(out[1]) == replay_memories(memory_events)
    for probe_seq in (py["probe_seq"], int(out[2])):
        probe = [p for s, p in after_probe if s == probe_seq]
        assert len(probe) == 1
        assert envelope(probe[0])[2] > max(own_counters)


STATUS_NAMES = ["submitted", "running", "waiting", "blocked", "done", "failed"]


def run_c(*args):
    return subprocess.run([c_program(), *map(str, args)], capture_output=True, text=True, timeout=120,
                          check=True).stdout.splitlines()


def task_dicts(tasks):
    return [{"id": t.id, "title": t.title, "status": t.status, "created_ns": t.created_ns,
             "updated_ns": t.updated_ns} for t in tasks]


def memory_dicts(memories):
    return [{"id": m.id, "content": m.content, "tags": m.tags, "source": m.source, "created_ns": m.created_ns,
             "updated_ns": m.updated_ns, "pinned": m.pinned} for m in memories]


def db_lists(db):
    return [task_dicts(db.tasks.list_tasks(order_by="id_asc")),
            memory_dicts(db.memories.list_memories(order_by="id_asc"))]


def workflow_line(wf):
    parts = []
    for i in range(1, 7):
        s = wf.get(i)
        parts.append(f"{i}:-" if s is None else
                     f"{i}:{s.step}:{STATUS_NAMES.index(s.status)}:{s.attempts}")
    return " ".join(parts) + " |" + "".join(f" {i}" for i in wf.subtree(1))


def test_bundles_move_between_faces(tmp_path):
    from orv import OrvDb
    c_file = tmp_path / "from_c"
    c_lists = [json.loads(line) for line in run_c("bundle-write", c_file, ORIGIN)]
    assert len(c_lists[0]) == 2 and len(c_lists[1]) == 2
    db = OrvDb.open_from_snapshot(c_file.read_bytes(), origin_hash=ORIGIN, with_tasks=True, with_memories=True)
    assert db_lists(db) == c_lists
    db.close()

    db = OrvDb.open(origin_hash=ORIGIN, with_tasks=True, with_memories=True)
    db.tasks.create(7, "Ωmega", 3)
    db.tasks.create(2, "", 4)
    db.tasks.wait_for_seq(db.tasks.rename(7, 'x "y"', 8))
    db.memories.store(5, "c", ["t", "t"], "src", 1)
    db.memories.wait_for_seq(db.memories.pin(5, 2))
    py_file = tmp_path / "from_py"
    py_file.write_bytes(db.snapshot())
    py_lists = db_lists(db)
    db.close()
    assert [json.loads(line) for line in run_c("bundle-read", py_file, ORIGIN)] == py_lists


def test_workflow_snapshots_move_between_faces(tmp_path):
    from orv import WorkflowAdapter
    c_file = tmp_path / "from_c"
    c_line = run_c("workflow-write", c_file, ORIGIN)[0]
    wf = WorkflowAdapter.open_from_snapshot(Redex(), ORIGIN, c_file.read_bytes())
    assert workflow_line(wf) == c_line == "1:0:0:0 2:1:1:1 3:0:4:0 4:0:5:0 5:0:3:0 6:- | 1 2 4 3"

    wf = WorkflowAdapter.open(Redex(), ORIGIN)
    for i in (1, 2, 3, 6):
        wf.submit(i)
    wf.link(1, 6)
    wf.link(6, 3)
    wf.start(6)
    wf.wait(6)
    wf.advance(3)
    wf.advance(3)
    wf.wait_for_seq(wf.complete(2))
    py_file = tmp_path / "from_py"
    py_file.write_bytes(wf.snapshot()[0])
    assert run_c("workflow-read", py_file, ORIGIN)[0] == workflow_line(wf)
