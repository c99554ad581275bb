"""A2A tasks between separate processes: a Python provider (a2a_child.py)
serving the free path to this process and to a core caller program, and a
configured core provider (tests/a2a_service_peer.cpp) on a file admission
journal: its catalog pages, its paid admissions, and its restarts after
SIGKILL again and again while this process submits to it, after which every
acknowledged task stays known and none runs twice."""

import json
import pathlib
import random
import subprocess
import sys
import threading

import pytest

from orv import MeshRpc, OrvMesh, PaymentRefused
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


def serving(child, mesh, catalog=None):
    """The child accepts this process's node, starts and serves."""
    child.send(f"accept {mesh.node_id}")
    mesh.connect(child.addr, child.public_key, child.node_id)
    assert child.answer() == "accepted"
    assert child.ask("start") == "started"
    answer = child.ask("serve" if catalog is None else f"serve {catalog}")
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


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def body_of(document):
    return compact(list(document.encode())).encode()


def document_of(body):
    return bytes(json.loads(body)).decode()


def brief_of(task_id, prompt, service):
    return {"task_id": task_id, "prompt": prompt, "context_refs": [], "tags": [], "service": service,
            "revision": "r1"}


def prepare(mesh, target, brief):
    """The provider's answer to a prepare of `brief`, as a dict."""
    return json.loads(document_of(MeshRpc(mesh).call(target, "orv.a2a.prepare", body_of(compact(brief)))))


def prepared_paper(target, brief, reply):
    assert reply["reply"] == "reservation", reply
    reservation = {k: v for k, v in reply.items() if k != "reply"}
    return compact({"provider_node": target, "brief": brief, "offer_hash": "0" * 64, "reservation": reservation})


def proof(quote):
    return compact({"quote_id": quote, "binding_sig": [1, 2]})


def test_the_configured_catalog_reads_back_page_by_page(caller, tmp_path):
    journal, run_log = tmp_path / "journal.json", tmp_path / "runs.log"
    provider = serving(core_provider(journal, run_log, 0), caller, "empty")
    try:
        rpc = MeshRpc(caller)
        assert rpc.call(provider.node_id, "orv.a2a.describe", b"{}") == b'{"offers":[],"services":0}'
        assert caller.describe_a2a(provider.node_id) == "[]"
    finally:
        provider.quit()
    # The same journal, another catalog: three offers of about 3000 bytes.
    provider = serving(core_provider(journal, run_log, 0), caller, "pages")
    try:
        target = provider.node_id
        first = json.loads(rpc.call(target, "orv.a2a.describe", b"{}"))
        assert [o["service_id"] for o in first["offers"]] == ["a", "b"]
        assert (first["next"], first["services"]) == ("b", 3)
        second = json.loads(rpc.call(target, "orv.a2a.describe", b'{"after":"b"}'))
        assert [o["service_id"] for o in second["offers"]] == ["c"]
        assert "next" not in second and second["services"] == 3
        for offer in first["offers"] + second["offers"]:
            assert 2900 < len(compact(offer).encode()) < 3300, len(compact(offer))

        text = caller.describe_a2a(target)
        assert text == compact(first["offers"] + second["offers"])
        offers = json.loads(text)
        assert [list(o) for o in offers] == [
            ["service_id", "revision", "description", "bounds", "reservation_ttl_secs", "reservation_retention_secs",
             "retention_secs"],
            ["service_id", "revision", "description", "pricing_terms", "bounds", "reservation_ttl_secs",
             "reservation_retention_secs", "retention_secs"],
            ["service_id", "revision", "description", "bounds", "reservation_ttl_secs", "reservation_retention_secs",
             "retention_secs"],
        ]
        # The pricing terms travel as one string holding the document.
        assert isinstance(offers[1]["pricing_terms"], str)
        assert json.loads(offers[1]["pricing_terms"])["object"] == "orv.pricing.terms@1"
        assert offers[0]["bounds"] == {"max_prompt_bytes": 200, "max_context_refs": 4, "max_tags": 4,
                                       "max_tag_bytes": 32, "max_in_flight": 1000}
    finally:
        provider.quit()


def test_paid_submissions_to_the_configured_provider(caller, tmp_path):
    journal, run_log = tmp_path / "journal.json", tmp_path / "runs.log"
    provider = serving(core_provider(journal, run_log, 0), caller)
    try:
        target = provider.node_id
        # A free task on the same provider runs as ever.
        assert caller.submit_task(target, "free", task_id="f1", service="echo", revision="r1") == "f1"

        # Nothing reserved: the refusal carries the provider's document.
        unreserved = brief_of("u1", "work", "paid")
        paper = compact({"provider_node": target, "brief": unreserved, "offer_hash": "0" * 64,
                         "reservation": {"task_id": "u1", "admission_id": "", "commitment": "c" * 64,
                                         "purchase_hash": "p" * 64, "capability": "c", "expires_at": 0}})
        with pytest.raises(PaymentRefused) as e:
            caller.submit_task_paid(paper, proof("q-u1"))
        assert json.loads(e.value.schematic)["reason"] == "no_reservation"

        # Prepared twice: the same reservation.
        b = brief_of("p1", "work", "paid")
        one, two = prepare(caller, target, b), prepare(caller, target, b)
        assert one == two
        assert len(one["admission_id"]) == 32 and len(one["purchase_hash"]) == 64 and one["expires_at"] > 0
        assert one["capability"] == f"{target}/orv.a2a.task/paid"
        paper = prepared_paper(target, b, one)

        # The gate refuses this quote: PaymentRefused with the document.
        with pytest.raises(PaymentRefused) as e:
            caller.submit_task_paid(paper, proof("refuse"))
        message, schematic = e.value.args
        assert schematic == e.value.schematic
        document = json.loads(schematic)
        assert list(document)[:10] == ["object", "code", "stage", "reason", "message", "retryable", "recovery",
                                       "handler_executed", "funds_moved", "prior_payment"]
        assert document["object"] == "orv.payment.failure@1"
        assert document["quote_id"] == "refuse"
        assert document["handler_executed"] is False
        assert message == document["message"]
        assert "p1" not in run_log_lines(run_log)

        # Redeemed: launched once; the same pair again launches nothing.
        assert caller.submit_task_paid(paper, proof("q-p1")) == "p1"
        assert eventually(lambda: state_of(caller, target, "p1") == {"state": "completed", "result_ref": "ref:p1"},
                          timeout=30)
        assert caller.submit_task_paid(paper, proof("q-p1")) == "p1"
        # The launched task is acknowledged whatever the quote, and never
        # runs again.
        assert caller.submit_task_paid(paper, proof("q-other")) == "p1"
        assert run_log_lines(run_log).count("p1") == 1
        # Once paid, a prepare reports the admission, not a new reservation.
        assert prepare(caller, target, b) == {"reply": "existing", "task_id": "p1"}
    finally:
        provider.quit()


def temp_files(journal):
    return list(journal.parent.glob(journal.name + ".tmp.*"))


def test_killed_core_providers_keep_every_acknowledged_task(caller, tmp_path):
    journal = tmp_path / "journal.json"
    run_log = tmp_path / "runs.log"
    stalled = tmp_path / "runs.log.stalled"
    rng = random.Random(3917)
    tasks = 200
    papers = {}

    def is_paid(i):
        return i % 5 == 4

    def submit(target, i):
        if not is_paid(i):
            return caller.submit_task(target, f"prompt {i}", task_id=f"task-{i}", service="echo", revision="r1")
        # The reservation lives in the journal, whichever process holds it.
        b = brief_of(f"task-{i}", f"prompt {i}", "paid")
        if i not in papers:
            papers[i] = prepare(caller, target, b)
        return caller.submit_task_paid(prepared_paper(target, b, papers[i]), proof(f"q-{i}"))

    # First, a paid task that stops once it is paid and before its launch
    # is claimed, killed there; its submission is never acknowledged.
    provider = serving(core_provider(journal, run_log, 0), caller)
    stalled_brief = brief_of("stalled", "stall", "paid")
    stalled_reply = prepare(caller, provider.node_id, stalled_brief)
    stalled_paper = prepared_paper(provider.node_id, stalled_brief, stalled_reply)
    outcome = []
    waiting = threading.Thread(target=lambda: outcome.append(
        pytest.raises(RuntimeError, caller.submit_task_paid, stalled_paper, proof("q-stalled"))))
    waiting.start()
    assert eventually(stalled.exists, timeout=30)
    provider.kill()
    kills = 1

    acknowledged = []
    inside_writes = 0
    while len(acknowledged) < tasks:
        # Every third round each journal write pauses 50 ms between its temp
        # file and its rename, and the kill waits for one: it lands inside
        # a write. The others pause 2 ms or not at all and are killed as
        # soon as their last acknowledgement came, while runs and outcome
        # writes are under way.
        mode = kills % 3
        provider = serving(core_provider(journal, run_log, (0, 2000, 50000)[mode]), caller)
        for _ in range(rng.randint(1, 3 if mode == 2 else 10)):
            if len(acknowledged) == tasks:
                break
            i = len(acknowledged)
            assert submit(provider.node_id, i) == f"task-{i}"
            acknowledged.append(i)
        if mode == 2:
            eventually(lambda: temp_files(journal), timeout=10, step=0.001)
        provider.kill()
        kills += 1
        if temp_files(journal):
            inside_writes += 1
    assert kills >= 20
    assert inside_writes >= 1

    provider = serving(core_provider(journal, run_log, 0), caller)
    try:
        target = provider.node_id
        # The restarted holder cleared what the killed writers left.
        assert not temp_files(journal)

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
        # Paid and never launched.
        assert state_of(caller, target, "stalled") == {"state": "interrupted", "detail": "paid_not_started"}
        runs = run_log_lines(run_log)
        assert len(runs) == len(set(runs)), "a task ran twice"
        assert "stalled" not in runs

        # Submitting every brief again launches nothing.
        for i in acknowledged:
            assert submit(target, i) == f"task-{i}"
        assert settled() == before
        assert run_log_lines(run_log) == runs
        # The paid one that never started launches once, on its own quote
        # only: another quote is not the payment this admission holds.
        stalled_paper = prepared_paper(target, stalled_brief, stalled_reply)
        with pytest.raises(PaymentRefused) as e:
            caller.submit_task_paid(stalled_paper, proof("q-other"))
        assert json.loads(e.value.schematic)["reason"] == "binding_rejected"
        assert state_of(caller, target, "stalled") == {"state": "interrupted", "detail": "paid_not_started"}
        assert caller.submit_task_paid(stalled_paper, proof("q-stalled")) == "stalled"
        assert eventually(lambda: state_of(caller, target, "stalled") == {"state": "completed",
                                                                          "result_ref": "ref:stalled"}, timeout=30)
        assert caller.submit_task_paid(stalled_paper, proof("q-stalled")) == "stalled"
        assert run_log_lines(run_log) == runs + ["stalled"]
        print(f"{sum(s['state'] == 'interrupted' for s in before.values())} of {tasks} tasks interrupted by "
              f"{kills} kills, {inside_writes} of them inside a journal write")
    finally:
        provider.quit()
    waiting.join(60)
    assert len(outcome) == 1, "the stalled submission was never answered"
    assert not temp_files(journal)
