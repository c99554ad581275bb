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
from test_a2a import encoded_body_length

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


def status_body_length(task_id, prompt, result):
    """The wire length of a completed task's status record; any ten-digit
    updated_at encodes to the same length."""
    record = {"brief": {"task_id": task_id, "prompt": prompt, "context_refs": [], "tags": []},
              "state": {"state": "completed", "result_ref": result}, "updated_at": 1765000000}
    return encoded_body_length(json.dumps(record, separators=(",", ":")))


def core_caller():
    """A core node calling through A2aClient (tests/a2a_caller_peer.cpp)."""
    path = child_path().with_name("orv_a2a_caller_peer")
    assert path.exists(), f"{path} is not built"
    return Child([str(path), PSK])


def dialed(provider, core):
    """The started provider child dials the core caller, which accepts it."""
    core.send(f"accept {provider.node_id}")
    assert provider.ask(f"connect {core.addr} {core.public_key} {core.node_id}") == "connected"
    assert core.answer() == "accepted"
    assert core.ask("start") == "started"


def core_state(core, target, task_id):
    answer = core.ask(f"status {target} {task_id}")
    assert answer.startswith("status "), answer
    record = json.loads(answer[len("status "):])
    return None if record is None else record["state"]


def core_ack(core, target, task_id, prompt):
    answer = core.ask(f"submit {target} {task_id} {prompt}")
    assert answer.startswith("ack "), answer
    return json.loads(answer[len("ack "):])


def long_prompt(task_id, size):
    """A prompt "long:<na>:<nz>" whose completed status record, as the
    provider sends it, is `size` bytes on the wire."""
    need = size - status_body_length(task_id, "long:00000:00000", "")
    nz = need % 3  # "a" takes three bytes on the wire ("97,"), "z" four
    na = (need - 4 * nz) // 3
    prompt = f"long:{na:05d}:{nz:05d}"
    assert status_body_length(task_id, prompt, "a" * na + "z" * nz) == size
    return prompt


TOO_LARGE = ("a2a reply exceeded the deliverable size: status record is 7085 bytes on the wire, over the 7084-byte "
             "per-packet limit; a reply that large is never delivered, so it is refused instead")
CONFLICT = ("task id {} already names a different brief for this submitter; re-submitting an id is idempotent only "
            "for an identical brief")


def test_a_python_provider_called_from_python_and_from_a_core_program(caller):
    child = serving(Child([sys.executable, str(HERE / "a2a_child.py"), PSK]), caller)
    core = core_caller()
    try:
        dialed(child, core)
        target = child.node_id

        def python_state(task_id):
            return state_of(caller, target, task_id)

        def settled(state_fn, task_id, name):
            assert eventually(lambda: (state_fn(task_id) or {}).get("state") == name, timeout=60), state_fn(task_id)
            return state_fn(task_id)

        # Submit, then the same brief again: accepted twice, run once.
        assert caller.submit_task(target, "p", ["r1"], ["a", "b"], task_id="one") == "one"
        assert settled(python_state, "one", "completed") == {"state": "completed", "result_ref": "done:p:1:2"}
        assert caller.submit_task(target, "p", ["r1"], ["a", "b"], task_id="one") == "one"
        with pytest.raises(RuntimeError) as e:
            caller.submit_task(target, "q", task_id="one")
        assert str(e.value) == "executor rejected the task: " + CONFLICT.format("one")
        assert core_ack(core, target, "c1", "q") == {"task_id": "c1", "accepted": True}
        assert settled(lambda t: core_state(core, target, t), "c1", "completed") == {
            "state": "completed", "result_ref": "done:q:0:0"}
        assert core_ack(core, target, "c1", "q") == {"task_id": "c1", "accepted": True}
        assert core_ack(core, target, "c1", "other") == {"task_id": "", "accepted": False,
                                                          "reason": CONFLICT.format("c1")}
        assert child.ask("runs") == "runs one,c1"

        # Another node's task is no one else's: status null, cancel false.
        assert core_state(core, target, "one") is None
        assert core.ask(f"cancel {target} one") == "cancel false"
        assert caller.task_status(target, "c1") is None
        assert caller.cancel_task(target, "c1") is False

        # Cancelled during the run, from either side.
        assert caller.submit_task(target, "hold", task_id="held") == "held"
        assert settled(python_state, "held", "running") == {"state": "running"}
        assert core.ask(f"cancel {target} held") == "cancel false"
        assert caller.cancel_task(target, "held") is True
        assert settled(python_state, "held", "cancelled") == {"state": "cancelled"}
        assert caller.cancel_task(target, "held") is False
        assert core_ack(core, target, "cheld", "hold")["accepted"]
        assert settled(lambda t: core_state(core, target, t), "cheld", "running") == {"state": "running"}
        assert core.ask(f"cancel {target} cheld") == "cancel true"
        assert settled(lambda t: core_state(core, target, t), "cheld", "cancelled") == {"state": "cancelled"}

        # A None result fails the task with its text.
        none_text = "a2a task handler must return a str result ref: TypeError: "
        assert caller.submit_task(target, "none", task_id="n1") == "n1"
        assert settled(python_state, "n1", "failed")["error"].startswith(none_text)
        assert core_ack(core, target, "n2", "none")["accepted"]
        assert settled(lambda t: core_state(core, target, t), "n2", "failed")["error"].startswith(none_text)

        # A status record of 7084 bytes on the wire is answered; one of
        # 7085 is refused with its size.
        assert caller.submit_task(target, long_prompt("fit", 7084), task_id="fit") == "fit"
        assert settled(python_state, "fit", "completed")["result_ref"].startswith("a")
        assert caller.submit_task(target, long_prompt("big", 7085), task_id="big") == "big"
        assert core_ack(core, target, "big", long_prompt("big", 7085))["accepted"]

        def refused(call):
            try:
                call()
            except RuntimeError as exc:
                return str(exc)
            return None

        assert eventually(lambda: refused(lambda: caller.task_status(target, "big")) is not None, timeout=60)
        assert refused(lambda: caller.task_status(target, "big")) == "task_status: " + TOO_LARGE
        assert eventually(lambda: core.ask(f"status {target} big") == "error " + TOO_LARGE, timeout=60)

        # A plain function as the callback fails every task with its text.
        assert child.ask("serve plain") == "served"
        plain_text = "a2a executor: calling the task handler failed: TypeError: "
        assert caller.submit_task(target, "x", task_id="plain") == "plain"
        assert settled(python_state, "plain", "failed")["error"].startswith(plain_text)
        assert core_ack(core, target, "cplain", "x")["accepted"]
        assert settled(lambda t: core_state(core, target, t), "cplain", "failed")["error"].startswith(plain_text)
    finally:
        core.quit()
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
