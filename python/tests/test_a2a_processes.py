"""A2A tasks between separate processes: a Python provider (a2a_child.py)
serving the free path to this process, and a core provider
(tests/a2a_service_peer.cpp) on a file admission journal, killed with
SIGKILL again and again while this process submits to it and restarted on
the same journal: every acknowledged task stays known and none runs twice."""

import json
import pathlib
import random
import subprocess
import sys

import pytest

from orv import OrvMesh
from c_mesh_node import LineChild, child_path
from mesh_helpers import eventually

PSK = "a3" * 32
HERE = pathlib.Path(__file__).resolve().parent


class Child(LineChild):
    def __init__(self, argv):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.addr = f"127.0.0.1:{self.port}"


def serving(child, mesh):
    """The child accepts this process's node, starts and serves."""
    child.send(f"accept {mesh.node_id}")
    mesh.connect(child.addr, child.public_key, child.node_id)
    assert child.answer() == "accepted"
    assert child.ask("start") == "started"
    answer = child.ask("serve")
    assert answer == "served", answer
    return child


@pytest.fixture
def caller():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.start()
    yield mesh
    mesh.shutdown()


def state_of(mesh, target, task_id):
    text = mesh.task_status(target, task_id)
    return None if text is None else json.loads(text)["state"]


def test_a_python_provider_in_another_process(caller):
    child = serving(Child([sys.executable, str(HERE / "a2a_child.py"), PSK]), caller)
    try:
        target = child.node_id
        assert caller.submit_task(target, "p", ["r1"], ["a", "b"], task_id="one") == "one"
        assert eventually(lambda: state_of(caller, target, "one") == {"state": "completed",
                                                                      "result_ref": "done:p:1:2"}, timeout=60)
        assert caller.submit_task(target, "p", ["r1"], ["a", "b"], task_id="one") == "one"
        with pytest.raises(RuntimeError) as e:
            caller.submit_task(target, "q", task_id="one")
        assert str(e.value).startswith("executor rejected the task: task id one already names a different brief")

        assert caller.submit_task(target, "hold", task_id="held") == "held"
        assert eventually(lambda: state_of(caller, target, "held") == {"state": "running"}, timeout=60)
        assert caller.cancel_task(target, "held") is True
        assert eventually(lambda: state_of(caller, target, "held") == {"state": "cancelled"}, timeout=60)
        assert caller.cancel_task(target, "held") is False
        assert child.ask("runs") == "runs one,held"
    finally:
        child.quit()


def core_provider(journal, run_log, pause_us):
    path = child_path().with_name("orv_a2a_service_peer")
    assert path.exists(), f"{path} is not built"
    return Child([str(path), PSK, str(journal), str(run_log), str(pause_us)])


def run_log_lines(path):
    return path.read_text().splitlines() if path.exists() else []


def test_killed_core_providers_keep_every_acknowledged_task(caller, tmp_path):
    journal = tmp_path / "journal.json"
    run_log = tmp_path / "runs.log"
    rng = random.Random(3917)
    tasks = 200

    def submit(target, i):
        return caller.submit_task(target, f"prompt {i}", task_id=f"task-{i}", service="echo", revision="r1")

    acknowledged = []
    kills = 0
    while len(acknowledged) < tasks:
        # Every other round pauses inside each journal write, so that more
        # kills land between a temp file and its rename.
        provider = serving(core_provider(journal, run_log, 2000 if kills % 2 else 0), caller)
        for _ in range(rng.randint(1, 10)):
            if len(acknowledged) == tasks:
                break
            i = len(acknowledged)
            assert submit(provider.node_id, i) == f"task-{i}"
            acknowledged.append(i)
        provider.kill()
        kills += 1
    assert kills >= 20

    provider = serving(core_provider(journal, run_log, 0), caller)
    try:
        target = provider.node_id

        def settled():
            states = {}
            for i in acknowledged:
                state = state_of(caller, target, f"task-{i}")
                assert state is not None, f"task-{i} was acknowledged and is unknown now"
                states[i] = state
            return states

        before = settled()
        for i, state in before.items():
            assert state in ({"state": "completed", "result_ref": f"ref:task-{i}"},
                             {"state": "interrupted", "detail": "outcome_unknown"}), (i, state)
        runs = run_log_lines(run_log)
        assert len(runs) == len(set(runs)), "a task ran twice"

        # Submitting every brief again launches nothing.
        for i in acknowledged:
            assert submit(target, i) == f"task-{i}"
        assert settled() == before
        assert run_log_lines(run_log) == runs
        print(f"{sum(s['state'] == 'interrupted' for s in before.values())} of {tasks} tasks interrupted by "
              f"{kills} kills")
    finally:
        provider.quit()
    assert not list(tmp_path.glob("journal.json.tmp.*"))
