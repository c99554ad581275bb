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

ORIGIN = 0x2A


def c_program():
    return os.path.join(os.environ.get("ORV_BUILD_DIR", "build"), "tests", "orv_c11_db")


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
