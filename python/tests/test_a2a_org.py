"""The A2A org caller of an OrvMesh (set_a2a_org_caller, a2a_org_caller)
against a core provider in a process of its own (tests/a2a_org_peer.cpp)
serving its catalog under the principal "same_org" or "granted": a plain
caller is refused there, the same caller is admitted once it presents a
member's identity, a member of an org holding the provider's grants is
admitted on the granted provider, and a member of a foreign org gets no
proof at all. The provider writes the org credentials the callers bind with."""

import json
import re
import subprocess
import threading
import time

import pytest

import orv
from orv import AsyncOrgClient, CapabilityGateway, OrgClient, OrgCredentials, OrvMesh, PaymentRefused, install_org_authority
from c_mesh_node import LineChild, child_path
from mesh_helpers import eventually

PSK = "a9" * 32
CLOSED = "org:credentials:closed: this OrgClient has been closed"
UNAVAILABLE = re.compile(
    r"a2a org admission unavailable for this provider: org discovery: no authorized provider for capability "
    r"[0-9a-f]{64} \((\d+) private candidate\(s\) considered\)")
SERVICES = ("orv.a2a.task", "orv.a2a.status", "orv.a2a.cancel", "orv.a2a.prepare", "orv.a2a.describe")


class Provider(LineChild):
    def __init__(self, workdir):
        path = child_path().with_name("orv_a2a_org_peer")
        assert path.exists(), f"{path} is not built"
        self.dir = workdir
        self.proc = subprocess.Popen([str(path), PSK, str(workdir)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.member_seed, self.grantee_seed = bytes.fromhex(ready[4]), bytes.fromhex(ready[5])

    def read(self, name):
        return (self.dir / name).read_bytes()

    def creds(self, who, granted=False):
        grants = [self.read(f"{who}.grant.{i}") for i in range(len(SERVICES))] if granted else []
        secrets = [str(self.dir / f"{who}.secret.{i}") for i in range(len(SERVICES))] if granted else []
        return OrgCredentials(self.read(f"{who}.membership"), self.read(f"{who}.dispatcher"), grants, secrets)

    def runs(self):
        return int(self.ask("runs").split()[1])


def adopted(provider, who):
    """A mesh of `who`'s identity with its node authority, in session with
    the provider (which dials it)."""
    seed = provider.member_seed if who == "member" else provider.grantee_seed
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=seed)
    install_org_authority(mesh, str(provider.dir / who))
    t = threading.Thread(target=mesh.accept, args=(provider.node_id,))
    t.start()
    time.sleep(0.05)
    assert provider.ask(f"connect {mesh.local_addr} {mesh.public_key} {mesh.node_id}") == "connected"
    t.join(30)
    mesh.start()
    return mesh


def world_of(tmp_path_factory, principal):
    provider = Provider(tmp_path_factory.mktemp(principal))
    meshes = []
    try:
        meshes = [adopted(provider, "member"), adopted(provider, "grantee")]
        assert provider.ask("start") == "started"
        for m in meshes:
            assert provider.ask(f"prove {m.node_id}") == "proved"
        answer = provider.ask(f"serve {principal}")
        assert answer == "served", answer
        assert provider.ask("announce") == "announced"
        yield provider, meshes[0], meshes[1]
    finally:
        for m in meshes:
            m.set_a2a_org_caller(None)
            m.shutdown()
        provider.quit()


@pytest.fixture(scope="module")
def same_org(tmp_path_factory):
    yield from world_of(tmp_path_factory, "same_org")


@pytest.fixture(scope="module")
def granted(tmp_path_factory):
    yield from world_of(tmp_path_factory, "granted")


def installed(mesh, client, target):
    """Installs `client` once the provider is listed for it."""
    mesh.set_a2a_org_caller(client)

    def listed():
        # Each verb's service is found on its own: wait until the two verbs
        # that change nothing both find theirs.
        try:
            mesh.task_status(target, "probe")
            mesh.describe_a2a(target)
            return True
        except RuntimeError as e:
            assert UNAVAILABLE.search(str(e)), str(e)
            return False

    assert eventually(listed, timeout=30)


def state_of(mesh, target, task_id):
    text = mesh.task_status(target, task_id)
    return None if text is None else json.loads(text)["state"]


def compact(value):
    return json.dumps(value, separators=(",", ":"), ensure_ascii=False)


def body_of(document):
    return compact(list(document.encode())).encode()


def document_of(body):
    return bytes(json.loads(body)).decode()


def brief(task_id, prompt, service="paid"):
    return {"task_id": task_id, "prompt": prompt, "context_refs": [], "tags": [], "service": service, "revision": "r1"}


def prepared(client, target, b):
    """A PreparedTask document for brief `b`, reserved through the org
    client's own protected prepare call."""
    reply = json.loads(document_of(client.call("orv.a2a.prepare", body_of(compact(b)))))
    assert reply["reply"] == "reservation", reply
    reservation = {k: v for k, v in reply.items() if k != "reply"}
    return compact({"provider_node": target, "brief": b, "offer_hash": "0" * 64, "reservation": reservation})


def plain_refusals(mesh, target):
    """Every verb of a caller presenting no identity fails at the provider's
    admission; the texts they raise."""
    texts = []
    for verb, call in (
        ("submit_task", lambda: mesh.submit_task(target, "hi", task_id="plain", service="echo", revision="r1")),
        ("task_status", lambda: mesh.task_status(target, "plain")),
        ("cancel_task", lambda: mesh.cancel_task(target, "plain")),
        ("describe_a2a", lambda: mesh.describe_a2a(target)),
    ):
        with pytest.raises(RuntimeError) as e:
            call()
        # Status 9: the node's org admission refused the call unsigned.
        assert str(e.value).startswith(verb + ": a2a transport failed: call: server returned status 0x0009"), \
            str(e.value)
        texts.append(str(e.value)[len(verb) + 2:])
    return texts


def test_the_slot_of_a_new_mesh_and_what_it_refuses(same_org):
    provider, member, grantee = same_org
    fresh = OrvMesh("127.0.0.1:0", PSK)
    try:
        assert fresh.a2a_org_caller() is None
        assert fresh.set_a2a_org_caller() is None
        assert fresh.set_a2a_org_caller(None) is None
        assert fresh.a2a_org_caller() is None
        for bad in ("client", 1, provider.creds("member")):
            with pytest.raises(TypeError) as e:
                fresh.set_a2a_org_caller(bad)
            assert "while processing 'org_client'" in getattr(e.value, "__notes__", [])
        with pytest.raises(TypeError):
            fresh.set_a2a_org_caller(org_client=1)
        with pytest.raises(TypeError):
            fresh.set_a2a_org_caller(None, None)
        assert fresh.a2a_org_caller() is None
    finally:
        fresh.shutdown()
    # An AsyncOrgClient is not an OrgClient; the installed identity stays.
    with OrgClient.bind(member, provider.creds("member")) as client, \
            AsyncOrgClient.bind(member, provider.creds("member")) as async_client:
        member.set_a2a_org_caller(client)
        with pytest.raises(TypeError) as e:
            member.set_a2a_org_caller(async_client)
        assert "while processing 'org_client'" in e.value.__notes__
        assert member.a2a_org_caller() == (client.acting_org, client.caller)
        member.set_a2a_org_caller(None)
    assert member.a2a_org_caller() is None
    # The async face offers neither method.
    assert not hasattr(orv.AsyncOrvMesh, "set_a2a_org_caller")
    assert not hasattr(orv.AsyncOrvMesh, "a2a_org_caller")


def test_a_plain_caller_is_refused_and_admitted_once_it_signs_as_a_member(same_org):
    provider, member, _ = same_org
    target = provider.node_id
    runs = provider.runs()
    plain = plain_refusals(member, target)
    assert provider.runs() == runs

    with OrgClient.bind(member, provider.creds("member")) as client:
        installed(member, client, target)
        assert member.a2a_org_caller() == (client.acting_org, client.caller)
        assert client.caller == member.entity_id
        assert client.acting_org == provider.read("member.membership")[:32]

        offers = json.loads(member.describe_a2a(target))
        assert [(o["service_id"], "pricing_terms" in o) for o in offers] == [("echo", False), ("paid", True)]
        assert member.submit_task(target, "hi", task_id="m1", service="echo", revision="r1") == "m1"
        assert eventually(lambda: state_of(member, target, "m1") == {"state": "completed", "result_ref": "ref:hi"},
                          timeout=30)
        # The same brief again converges on the first run.
        assert member.submit_task(target, "hi", task_id="m1", service="echo", revision="r1") == "m1"
        assert member.submit_task(target, "hold", task_id="m2", service="echo", revision="r1") == "m2"
        assert eventually(lambda: state_of(member, target, "m2") == {"state": "running"}, timeout=30)
        assert member.cancel_task(target, "m2") is True
        assert eventually(lambda: state_of(member, target, "m2") == {"state": "cancelled"}, timeout=30)
        assert member.cancel_task(target, "m2") is False
        assert provider.runs() == runs + 2

        # Consecutive calls each carry a proof of their own: a reused one
        # would be refused as a replay.
        for _ in range(5):
            assert state_of(member, target, "m1")["state"] == "completed"

        # Cleared, the same mesh is a plain caller again.
        member.set_a2a_org_caller(None)
        assert member.a2a_org_caller() is None
        assert plain_refusals(member, target) == plain
        assert provider.runs() == runs + 2


def test_paid_submissions_present_the_identity_and_carry_the_refusal_document(same_org):
    provider, member, _ = same_org
    target = provider.node_id
    with OrgClient.bind(member, provider.creds("member")) as client:
        installed(member, client, target)
        runs = provider.runs()
        # Nothing reserved: refused with the provider's document.
        unreserved = compact({"provider_node": target, "brief": brief("u1", "x"), "offer_hash": "0" * 64,
                              "reservation": {"task_id": "u1", "admission_id": "", "commitment": "c" * 64,
                                              "purchase_hash": "p" * 64, "capability": "c", "expires_at": 0}})
        with pytest.raises(PaymentRefused) as e:
            member.submit_task_paid(unreserved, compact({"quote_id": "q-1", "binding_sig": [1]}))
        message, schematic = e.value.args
        assert schematic is not None and e.value.schematic == schematic
        document = json.loads(schematic)
        assert document["object"] == "orv.payment.failure@1"
        assert document["reason"] == "no_reservation", document
        assert document["handler_executed"] is False
        assert message == document["message"]

        # Paid for by someone else: the payer is not the admitted caller.
        paper = prepared(client, target, brief("p1", "work"))
        stranger = "77" * 32
        with pytest.raises(PaymentRefused) as e:
            member.submit_task_paid(paper, compact({"quote_id": f"payer:{stranger}", "binding_sig": [1]}))
        assert json.loads(e.value.schematic)["reason"] == "binding_rejected"
        assert e.value.args[1] == e.value.schematic
        assert provider.runs() == runs

        # Paid for by the member itself: launched.
        own = compact({"quote_id": f"payer:{member.entity_id.hex()}", "binding_sig": [1]})
        assert member.submit_task_paid(paper, own) == "p1"
        assert eventually(lambda: state_of(member, target, "p1") == {"state": "completed", "result_ref": "ref:work"},
                          timeout=30)
        # The same pair again launches nothing more.
        assert member.submit_task_paid(paper, own) == "p1"
        assert provider.runs() == runs + 1

        # Without the identity the paid verb is refused like the others.
        member.set_a2a_org_caller(None)
        with pytest.raises(RuntimeError) as e:
            member.submit_task_paid(paper, own)
        assert not isinstance(e.value, PaymentRefused)
        assert str(e.value).startswith("submit_task_paid: a2a transport failed: "), str(e.value)


def test_an_installed_state_outlives_its_closed_client(same_org):
    provider, member, _ = same_org
    target = provider.node_id
    first = OrgClient.bind(member, provider.creds("member"))
    installed(member, first, target)
    ids = member.a2a_org_caller()
    first.close()
    assert first.is_closed
    assert member.a2a_org_caller() == ids
    # The closed client's state still signs the verbs.
    assert member.submit_task(target, "after close", task_id="c1", service="echo", revision="r1") == "c1"
    assert eventually(lambda: state_of(member, target, "c1") is not None
                      and state_of(member, target, "c1")["state"] == "completed", timeout=30)
    # A closed client cannot be installed, and leaves the slot as it was.
    with pytest.raises(ValueError) as e:
        member.set_a2a_org_caller(first)
    assert str(e.value) == CLOSED
    assert member.a2a_org_caller() == ids
    assert member.task_status(target, "c1") is not None
    # Installing the same identity again changes nothing seen.
    with OrgClient.bind(member, provider.creds("member")) as second:
        member.set_a2a_org_caller(second)
        member.set_a2a_org_caller(second)
        assert member.a2a_org_caller() == ids
        assert member.task_status(target, "c1") is not None
    member.set_a2a_org_caller(None)


def test_a_gateways_slot_outlives_its_closed_client(same_org, tmp_path):
    """The paid A2A verbs of a CapabilityGateway present the identity of
    their own slot, which a closed client does not empty."""
    provider, member, _ = same_org
    target = provider.node_id
    gateway = CapabilityGateway(member, payment_policy_path=str(tmp_path / "spend.json"), payment_profile="dev_test",
                                a2a_purchase_path=str(tmp_path / "purchases.json"))
    plain = json.loads(gateway.prepare_task(target, "echo", "hi"))
    assert plain["status"] == "busy" and plain["retryable"] is True, plain
    assert plain["message"].startswith("describe_a2a: a2a transport failed: call: server returned status 0x0009"), plain
    free = {"message": "service echo is free \u2014 submit it directly, there is nothing to purchase",
            "retryable": False, "status": "rejected"}
    client = OrgClient.bind(member, provider.creds("member"))
    gateway.set_a2a_org_caller(client)
    client.close()
    with pytest.raises(ValueError) as e:
        gateway.set_a2a_org_caller(client)
    assert str(e.value) == CLOSED
    # The catalog call is admitted (once discovery lists the provider), so
    # the purchase gets as far as the free service it names.
    assert eventually(lambda: json.loads(gateway.prepare_task(target, "echo", "hi")) == free, timeout=30)
    # The mesh's own slot is a different one.
    assert member.a2a_org_caller() is None
    gateway.set_a2a_org_caller(None)
    assert json.loads(gateway.prepare_task(target, "echo", "hi"))["message"] == plain["message"]


def test_calls_on_many_threads_each_sign_for_themselves(same_org):
    provider, member, _ = same_org
    target = provider.node_id
    with OrgClient.bind(member, provider.creds("member")) as client:
        installed(member, client, target)
        errors, acks = [], []

        def submit(t):
            try:
                for k in range(4):
                    acks.append(member.submit_task(target, f"p{t}.{k}", task_id=f"th{t}.{k}", service="echo",
                                                   revision="r1"))
            except Exception as exc:  # noqa: BLE001 - reported below
                errors.append(exc)

        threads = [threading.Thread(target=submit, args=(t,)) for t in range(6)]
        for th in threads:
            th.start()
        for th in threads:
            th.join(120)
        assert errors == []
        assert sorted(acks) == sorted(f"th{t}.{k}" for t in range(6) for k in range(4))
        member.set_a2a_org_caller(None)


def test_a_target_the_identity_does_not_authorize_is_never_called(same_org):
    provider, member, grantee = same_org
    with OrgClient.bind(member, provider.creds("member")) as client:
        installed(member, client, provider.node_id)
        runs = provider.runs()
        # The grantee's node is no provider of the member's org.
        other = grantee.node_id
        for verb, call in (
            ("submit_task", lambda: member.submit_task(other, "x")),
            ("task_status", lambda: member.task_status(other, "t")),
            ("cancel_task", lambda: member.cancel_task(other, "t")),
            ("describe_a2a", lambda: member.describe_a2a(other)),
        ):
            with pytest.raises(RuntimeError) as e:
                call()
            text = str(e.value)
            assert text.startswith(verb + ": "), text
            assert UNAVAILABLE.fullmatch(text[len(verb) + 2:]), text
        paper = compact({"provider_node": other, "brief": brief("o1", "x"), "offer_hash": "0" * 64,
                         "reservation": {"task_id": "o1", "admission_id": "", "commitment": "c" * 64,
                                         "purchase_hash": "p" * 64, "capability": "c", "expires_at": 0}})
        with pytest.raises(RuntimeError) as e:
            member.submit_task_paid(paper, compact({"quote_id": "q", "binding_sig": [1]}))
        assert UNAVAILABLE.fullmatch(str(e.value)[len("submit_task_paid: "):]), str(e.value)
        assert provider.runs() == runs
        member.set_a2a_org_caller(None)


def test_a_foreign_orgs_member_gets_no_proof_for_a_same_org_provider(same_org):
    provider, _, grantee = same_org
    target = provider.node_id
    runs = provider.runs()
    plain_refusals(grantee, target)
    # Even holding the provider's grants, a member of another org finds no
    # provider of its own org.
    with OrgClient.bind(grantee, provider.creds("grantee", granted=True)) as client:
        grantee.set_a2a_org_caller(client)
        assert grantee.a2a_org_caller() == (client.acting_org, client.caller)
        assert client.acting_org == provider.read("grantee.membership")[:32]
        for verb, call in (
            ("submit_task", lambda: grantee.submit_task(target, "x", task_id="f1", service="echo", revision="r1")),
            ("task_status", lambda: grantee.task_status(target, "f1")),
            ("describe_a2a", lambda: grantee.describe_a2a(target)),
        ):
            with pytest.raises(RuntimeError) as e:
                call()
            assert UNAVAILABLE.fullmatch(str(e.value)[len(verb) + 2:]), str(e.value)
        grantee.set_a2a_org_caller(None)
    assert provider.runs() == runs


def test_a_granted_member_of_another_org_is_admitted(granted):
    provider, member, grantee = granted
    target = provider.node_id
    runs = provider.runs()
    plain_refusals(grantee, target)
    with OrgClient.bind(grantee, provider.creds("grantee", granted=True)) as client:
        # The grantee opens the sealed records from its binding on.
        assert provider.ask("announce") == "announced"
        installed(grantee, client, target)
        assert [o["service_id"] for o in json.loads(grantee.describe_a2a(target))] == ["echo", "paid"]
        assert grantee.submit_task(target, "hi", task_id="g1", service="echo", revision="r1") == "g1"
        assert eventually(lambda: state_of(grantee, target, "g1") == {"state": "completed", "result_ref": "ref:hi"},
                          timeout=30)
        assert grantee.cancel_task(target, "g1") is False
        paper = prepared(client, target, brief("gp", "paid work"))
        own = compact({"quote_id": f"payer:{grantee.entity_id.hex()}", "binding_sig": [1]})
        assert grantee.submit_task_paid(paper, own) == "gp"
        assert eventually(lambda: (state_of(grantee, target, "gp") or {}).get("state") == "completed", timeout=30)
        assert provider.runs() == runs + 2
        grantee.set_a2a_org_caller(None)
    # Without the grants the grantee's identity authorizes nothing here.
    with OrgClient.bind(grantee, provider.creds("grantee")) as bare:
        grantee.set_a2a_org_caller(bare)
        with pytest.raises(RuntimeError) as e:
            grantee.task_status(target, "g1")
        assert UNAVAILABLE.fullmatch(str(e.value)[len("task_status: "):]), str(e.value)
        grantee.set_a2a_org_caller(None)
    assert provider.runs() == runs + 2


def test_both_methods_work_after_shutdown_and_the_verbs_refuse(same_org):
    provider, _, _ = same_org
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=provider.member_seed)
    install_org_authority(mesh, str(provider.dir / "member"))
    client = OrgClient.bind(mesh, provider.creds("member"))
    mesh.set_a2a_org_caller(client)
    ids = mesh.a2a_org_caller()
    assert ids == (client.acting_org, client.caller)
    client.close()
    mesh.shutdown()
    assert mesh.a2a_org_caller() == ids
    for call in (
        lambda: mesh.submit_task(1, "p"),
        lambda: mesh.submit_task_paid("{}", "{}"),
        lambda: mesh.describe_a2a(1),
        lambda: mesh.task_status(1, "t"),
        lambda: mesh.cancel_task(1, "t"),
    ):
        with pytest.raises(RuntimeError) as e:
            call()
        assert str(e.value) == "MeshNode has been shut down"
    assert mesh.set_a2a_org_caller(None) is None
    assert mesh.a2a_org_caller() is None
    with pytest.raises(ValueError) as e:
        mesh.set_a2a_org_caller(client)
    assert str(e.value) == CLOSED
