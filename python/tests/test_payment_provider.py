"""PaymentProvider and build_pricing_terms in one process: construction
refusals and getters, pricing terms (byte-identical, canonical, refused in
order), the billing log, the configured
A2A service's argument refusals, and the operator's queue of unresolved
admissions, filled by a gateway of this process buying a task that never
ends."""

import asyncio
import base64
import json
import socket
import threading

import pytest

from orv import OrvMesh
from orv._orv import CapabilityGateway, PaymentProvider, build_pricing_terms
from mesh_helpers import eventually, pair

PSK = "6e" * 32
MOCK = {"scheme": "mock", "network": "mock:orv", "amount": "1000", "asset": "musd", "payTo": "orv-test-payee",
        "maxTimeoutSeconds": 60}
NO_BACKEND = ('PaymentProvider: no settlement backend configured. Pass facilitator_url="https://..." to settle for '
              "real (build with --features payments-http), or unsafe_dev_mock_facilitator=True to settle against the "
              "in-process mock, which moves no value. There is no default: a provider that publishes priced tools "
              "without a real facilitator serves for free.")
MOCK_WARNING = ("WARNING: PaymentProvider is using the MOCK facilitator. Quotes are signed, billing events are "
                "emitted, and tools are served \u2014 but NO VALUE MOVES. Development and conformance only.\n")
NO_JOURNAL = ("no A2A admission journal is open \u2014 call serve_a2a_configured(...) first and keep the handle it "
              "returns alive; it opens the journal and takes exclusive ownership of it for as long as that handle "
              "serves")


@pytest.fixture
def meshes():
    provider = OrvMesh("127.0.0.1:0", PSK)
    payer = OrvMesh("127.0.0.1:0", PSK)
    pair(provider, payer)
    provider.start()
    payer.start()
    yield provider, payer
    provider.shutdown()
    payer.shutdown()


@pytest.fixture
def mock_provider(meshes, tmp_path):
    return PaymentProvider(meshes[0], str(tmp_path / "engine.json"), billing_log_path=str(tmp_path / "billing.log"),
                           unsafe_dev_mock_facilitator=True)


@pytest.mark.parametrize("kwargs, exc, message", [
    ({}, ValueError, NO_BACKEND),
    ({"facilitator_url": "https://f.example", "unsafe_dev_mock_facilitator": True}, ValueError,
     "PaymentProvider: pass either facilitator_url or unsafe_dev_mock_facilitator=True, not both \u2014 the mock "
     "settles nothing, so pairing it with a real facilitator URL is ambiguous about which one you meant"),
    ({"facilitator_url": "http://f.example"}, ValueError,
     "PaymentProvider facilitator: facilitator endpoint `http://f.example` is plaintext http to a non-loopback host "
     "\u2014 refusing to send credentials in cleartext; use https"),
    ({"facilitator_url": "http://f.example/"}, ValueError,
     "PaymentProvider facilitator: facilitator endpoint `http://f.example` is plaintext http to a non-loopback host "
     "\u2014 refusing to send credentials in cleartext; use https"),
    ({"facilitator_url": ""}, ValueError, "PaymentProvider facilitator: facilitator endpoint ``: "),
    ({"facilitator_url": "ftp://f.example"}, ValueError,
     "PaymentProvider facilitator: facilitator endpoint `ftp://f.example` uses unsupported scheme `ftp` (want https)"),
    ({"facilitator_url": "https://0.0.0.0/"}, ValueError,
     "PaymentProvider facilitator: facilitator endpoint: destination policy (public, loopback, or private) refuses "
     "the address `0.0.0.0`"),
    ({"unsafe_dev_mock_facilitator": None}, TypeError, None),
    ({"unsafe_dev_mock_facilitator": True, "require_invocation_binding": None}, TypeError, None),
    ({"unsafe_dev_mock_facilitator": True, "billing_log_path": 5}, TypeError, None),
])
def test_construction_refusals(meshes, tmp_path, capfd, kwargs, exc, message):
    capfd.readouterr()
    with pytest.raises(exc) as e:
        PaymentProvider(meshes[0], str(tmp_path / "engine.json"), **kwargs)
    if message is not None and message.endswith(": "):
        assert str(e.value).startswith(message)
    elif message is not None:
        assert str(e.value) == message
    # A refusal comes before the mock's warning.
    assert capfd.readouterr().err == ""


def test_backends_and_getters(meshes, tmp_path, capfd):
    assert len(NO_BACKEND.encode()) == 344
    capfd.readouterr()
    mock = PaymentProvider(meshes[0], "", facilitator_auth_token="ignored", unsafe_dev_mock_facilitator=True)
    assert capfd.readouterr().err == MOCK_WARNING
    assert mock.registry_version == "orv-default-1"
    assert mock.provider_entity_id == meshes[0].entity_id and len(mock.provider_entity_id) == 32
    # One provider per node: the second warns, then cannot serve the quote service.
    with pytest.raises(RuntimeError) as e:
        PaymentProvider(meshes[0], "", unsafe_dev_mock_facilitator=True)
    assert str(e.value) == "serve payments: already serving service `orv.payments.quote.v1` on this node"
    assert capfd.readouterr().err == MOCK_WARNING
    # A real facilitator is not contacted at construction; trailing slashes go.
    real = PaymentProvider(meshes[1], str(tmp_path / "e.json"), facilitator_url="http://127.0.0.1:9///",
                           facilitator_auth_token="t")
    assert real.registry_version == "orv-production-1"
    assert capfd.readouterr().err == ""
    dead = OrvMesh("127.0.0.1:0", PSK)
    dead.shutdown()
    with pytest.raises(RuntimeError) as e:
        PaymentProvider(dead, "x", unsafe_dev_mock_facilitator=True)
    assert str(e.value) == "MeshNode has been shut down"
    stopped = OrvMesh("127.0.0.1:0", PSK)
    stopped.start()
    stopped.shutdown()
    with pytest.raises(RuntimeError) as e:
        PaymentProvider(stopped, "x")
    assert str(e.value) == "MeshNode has been shut down"
    assert mock.provider_entity_id == meshes[0].entity_id


def test_pricing_terms(mock_provider, meshes):
    cap = f"{meshes[0].node_id}/search"
    spaced = json.dumps([dict(reversed(list(MOCK.items())), note="ignored", extra=None)], indent=2)
    first = mock_provider.pricing_terms(cap, json.dumps([MOCK]))
    assert mock_provider.pricing_terms(cap, spaced) == first
    assert build_pricing_terms(mock_provider.provider_entity_id, cap, json.dumps([MOCK])) == first
    doc = json.loads(first)
    assert list(doc) == ["accepts", "asset_registry", "capability", "object", "provider"]
    assert doc["object"] == "orv.pricing.terms@1" and doc["provider"] == meshes[0].entity_id.hex()
    assert json.loads(base64.b64decode(doc["accepts"][0])) == MOCK
    assert list(json.loads(base64.b64decode(doc["accepts"][0]))) == list(MOCK)
    cases = [
        ("[]", "at least one payment requirement is required \u2014 an empty accepts[] prices nothing"),
        ("{}", "requirements_json must be a JSON array of x402 PaymentRequirements objects: "),
        ("[5]", "requirements_json must be a JSON array of x402 PaymentRequirements objects: "),
        (json.dumps([dict(MOCK, amount=1000)]), "requirements_json must be a JSON array of x402 PaymentRequirements"),
        (json.dumps([dict(MOCK, amount="007")]),
         "author payment requirement: x402 document failed validation: PaymentRequirements.amount: amount `007` is "
         "not an atomic-unit string: leading zero"),
        (json.dumps([dict(MOCK, maxTimeoutSeconds=0)]),
         "author payment requirement: x402 document failed validation: PaymentRequirements.maxTimeoutSeconds must be "
         "positive"),
        (json.dumps([MOCK, dict(MOCK, payTo="")]),
         "author payment requirement: x402 document failed validation: PaymentRequirements.payTo is empty"),
    ]
    for text, message in cases:
        with pytest.raises(ValueError) as e:
            mock_provider.pricing_terms(cap, text)
        assert str(e.value).startswith(message), (text, str(e.value))
    with pytest.raises(ValueError) as e:
        build_pricing_terms(mock_provider.provider_entity_id, cap, json.dumps([MOCK]), production_registry=True)
    assert str(e.value).startswith("payment requirement is not in the selected registry: ")
    with pytest.raises(ValueError) as e:
        build_pricing_terms(bytes(31), cap, json.dumps([MOCK]))
    assert str(e.value) == "provider_entity_id must be 32 bytes (got 31)"
    with pytest.raises(TypeError):
        build_pricing_terms("ab" * 32, cap, json.dumps([MOCK]))



def test_pricing_terms_lets_other_threads_run_while_the_facilitator_answers(meshes, tmp_path):
    """The backend check asks the facilitator's /supported over HTTP; while
    it waits, this process's other threads run (a held interpreter lock
    would stall the stand-in facilitator below before it could answer)."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    port = listener.getsockname()[1]
    asked, answer = threading.Event(), threading.Event()
    body = json.dumps({"kinds": [{"x402Version": 2, "scheme": "exact", "network": "eip155:8453"}]}).encode()

    def facilitator():
        conn, _ = listener.accept()
        with conn:
            request = b""
            while b"\r\n\r\n" not in request:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                request += chunk
            asked.set()
            answer.wait(60)
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: %d\r\n"
                         b"Connection: close\r\n\r\n%s" % (len(body), body))

    server = threading.Thread(target=facilitator, daemon=True)
    server.start()
    real = PaymentProvider(meshes[0], str(tmp_path / "engine.json"), facilitator_url=f"http://127.0.0.1:{port}")
    usdc = {"scheme": "exact", "network": "eip155:8453", "amount": "1000",
            "asset": "0x833589fCD6eDb6E08f4c7C32D4f71b54bdA02913",
            "payTo": "0x1111111111111111111111111111111111111111", "maxTimeoutSeconds": 60,
            "extra": {"name": "USDC", "version": "2"}}
    out = {}

    def price():
        try:
            out["terms"] = real.pricing_terms(f"{meshes[0].node_id}/search", json.dumps([usdc]))
        except Exception as e:  # the test reads it below
            out["error"] = e

    caller = threading.Thread(target=price)
    caller.start()
    try:
        assert asked.wait(30), "the facilitator never saw the request"
        assert caller.is_alive() and out == {}
    finally:
        answer.set()
        caller.join(60)
        server.join(60)
        listener.close()
    assert "error" not in out, out
    doc = json.loads(out["terms"])
    assert doc["capability"] == f"{meshes[0].node_id}/search"
    assert json.loads(base64.b64decode(doc["accepts"][0]))["network"] == "eip155:8453"

def test_billing_log(meshes, tmp_path, mock_provider):
    assert mock_provider.read_billing() == []
    bare = PaymentProvider(meshes[1], str(tmp_path / "e2.json"), unsafe_dev_mock_facilitator=True)
    with pytest.raises(ValueError) as e:
        bare.read_billing()
    assert str(e.value) == "no billing log configured \u2014 construct PaymentProvider with billing_log_path"
    (tmp_path / "billing.log").write_text("\n\nnot a record\n")
    with pytest.raises(RuntimeError) as e:
        mock_provider.read_billing()
    assert str(e.value).startswith(f"read billing log: billing log at {tmp_path / 'billing.log'} holds an invalid "
                                   "record (line 3): ")


def test_relative_state_and_billing_paths_stay_the_files_they_named_at_construction(meshes, tmp_path, monkeypatch):
    # The engine reopens both files by path for every payment and read: after the host changed directory, relative
    # paths named an empty log and an empty engine state elsewhere, the billing record read back as nothing.
    here, elsewhere = tmp_path / "here", tmp_path / "elsewhere"
    here.mkdir()
    elsewhere.mkdir()
    (here / "billing.log").write_text("not a record\n")
    monkeypatch.chdir(here)
    provider = PaymentProvider(meshes[0], "engine.json", billing_log_path="billing.log",
                               unsafe_dev_mock_facilitator=True)
    monkeypatch.chdir(elsewhere)
    with pytest.raises(RuntimeError) as e:
        provider.read_billing()
    assert str(e.value).startswith(f"read billing log: billing log at {here / 'billing.log'} holds an invalid "
                                   "record (line 1): ")


OFFER = {"revision": "r1", "bounds": {"max_prompt_bytes": 400, "max_context_refs": 4, "max_tags": 4,
                                      "max_tag_bytes": 32, "max_in_flight": 8},
         "reservation_ttl_secs": 600, "reservation_retention_secs": 3600, "retention_secs": 3600}


async def never_ends(task_id, prompt, context_refs, tags, *, service, revision):
    await asyncio.Event().wait()


def bounded(**changes):
    offer = json.loads(json.dumps(OFFER))
    for k, v in changes.items():
        if k in offer["bounds"] or v == "drop-bound":
            if v == "drop-bound":
                del offer["bounds"][k]
            else:
                offer["bounds"][k] = v
        elif v is None and k in offer:
            del offer[k]
        else:
            offer[k] = v
    return offer


@pytest.mark.parametrize("services, message", [
    ({}, "serve_a2a_configured needs at least one service \u2014 an empty catalog refuses every brief"),
    ({"s": []}, 'services["s"] must be a dict of {revision, pricing_terms, bounds, reservation_ttl_secs, '
                "reservation_retention_secs, retention_secs, description}"),
    ({1: OFFER}, "services keys must be service-id strings: TypeError: "),
    ({"s": bounded(revision=None)}, 'services["s"] is missing required key "revision"'),
    ({"s": bounded(revision=1)}, 'services["s"]["revision"] must be a str: TypeError: '),
    ({"s": bounded(description=5)}, 'services["s"]["description"] must be a str or None: TypeError: '),
    ({"s": bounded(bounds=None)}, 'services["s"] is missing required key "bounds"'),
    ({"s": bounded(bounds=[])}, 'services["s"]["bounds"] must be a dict of {max_prompt_bytes, max_context_refs, '
                                "max_tags, max_tag_bytes, max_in_flight}"),
    ({"s": bounded(max_tags="drop-bound")}, 'services["s"] is missing required key "max_tags"'),
    ({"s": bounded(max_tags=-1)}, 'services["s"]["max_tags"] must be a non-negative int: OverflowError: '),
    ({"s": bounded(retention_secs=None)}, 'services["s"] is missing required key "retention_secs"'),
])
def test_configured_serving_refusals(mock_provider, tmp_path, services, message):
    with pytest.raises(ValueError) as e:
        mock_provider.serve_a2a_configured(never_ends, services, str(tmp_path / "j.json"))
    assert str(e.value).startswith(message), str(e.value)
    assert not (tmp_path / "j.json").exists()


def test_configured_serving_ignores_keys_it_does_not_read(mock_provider, tmp_path):
    offer = json.loads(json.dumps(OFFER))
    offer["bounds"]["max_tokens"] = "not read"
    offer["note"] = [1, 2]
    handle = mock_provider.serve_a2a_configured(never_ends, {"s": offer}, str(tmp_path / "j.json"))
    try:
        assert handle.serving
    finally:
        handle.stop()


def test_configured_serving_principal_and_types(mock_provider, tmp_path):
    with pytest.raises(ValueError) as e:
        mock_provider.serve_a2a_configured(never_ends, {"s": OFFER, "t": {"revision": 1}}, str(tmp_path / "j.json"),
                                           principal="Session_Peer")
    assert str(e.value).startswith('services["t"]')
    with pytest.raises(ValueError) as e:
        mock_provider.serve_a2a_configured(never_ends, {"s": OFFER}, str(tmp_path / "j.json"), principal="Session_Peer")
    assert str(e.value).startswith('principal "Session_Peer" is not one of "session_peer"')
    with pytest.raises(TypeError):
        mock_provider.serve_a2a_configured(never_ends, {"s": OFFER}, str(tmp_path / "j.json"), principal=None)
    with pytest.raises(TypeError):
        mock_provider.serve_a2a_configured(never_ends, {"s": OFFER}, tmp_path / "j.json")
    for verb, args in (("a2a_unresolved", ()), ("a2a_resolve", ('{"kind":"local"}', "t", "nope"))):
        with pytest.raises(ValueError) as e:
            getattr(mock_provider, verb)(*args)
        assert str(e.value) == NO_JOURNAL, verb


def test_an_unresolved_paid_admission_is_resolved_by_the_operator(meshes, tmp_path, mock_provider):
    provider_mesh, payer_mesh = meshes
    terms = mock_provider.pricing_terms(f"{provider_mesh.node_id}/orv.a2a.task/summarise", json.dumps([MOCK]))
    handle = mock_provider.serve_a2a_configured(never_ends, {"summarise": dict(OFFER, pricing_terms=terms)},
                                                str(tmp_path / "journal.json"))
    assert json.loads(mock_provider.a2a_unresolved()) == []
    gw = CapabilityGateway(payer_mesh, payment_policy_path=str(tmp_path / "spend.json"), payment_profile="dev_test",
                           a2a_purchase_path=str(tmp_path / "purchases.json"))
    prepared = json.loads(gw.prepare_task(provider_mesh.node_id, "summarise", "forever", task_id="stuck"))
    assert prepared["status"] == "ok", prepared
    text = json.dumps(prepared["prepared"])
    assert json.loads(gw.purchase_task(text))["status"] == "paid"
    assert json.loads(gw.submit_task(text)) == {"status": "accepted", "task_id": "stuck"}
    assert eventually(lambda: len(json.loads(mock_provider.a2a_unresolved())) == 1, timeout=30)
    row = json.loads(mock_provider.a2a_unresolved())[0]
    assert list(row)[:3] == ["owner", "task_id", "service_id"] and row["paid"] is True
    owner = json.dumps(row["owner"])
    assert row["owner"]["kind"] == "peer" and list(row["owner"]) == ["kind", "node"]

    refusals = [
        ("{", "t", '{"state":"completed","result_ref":"x"}', "owner_json is not JSON: "),
        ('{"kind":"Local"}', "t", "{}", 'owner_json kind "Local" is not one of local / peer / entity'),
        ('{"kind":"peer","node":"7"}', "t", "{}", 'owner_json kind=peer needs a numeric "node"'),
        ('{"kind":"peer","node":-1}', "t", "{}", 'owner_json kind=peer needs a numeric "node"'),
        ('{"kind":"entity","entity":"' + "a" * 63 + '"}', "t", "{}", "owner_json entity is not hex: Odd number of digits"),
        ('{"kind":"entity","entity":"' + "a" * 62 + '"}', "t", "{}", "owner_json entity must be 32 hex-encoded bytes"),
        # A bad digit is named as one byte read as a character, escaped as a character literal.
        (json.dumps({"kind": "entity", "entity": "\u00e9" + "a" * 62}), "t", "{}",
         "owner_json entity is not hex: Invalid character '\u00c3' at position 0"),
        (json.dumps({"kind": "entity", "entity": "a\n" + "a" * 62}), "t", "{}",
         "owner_json entity is not hex: Invalid character '\\n' at position 1"),
        (json.dumps({"kind": "entity", "entity": "a'" + "a" * 62}), "t", "{}",
         "owner_json entity is not hex: Invalid character '\\'' at position 1"),
        (owner, "stuck", '"completed"', "state_json is not a TaskState document (e.g. "),
        (owner, "stuck", '{"state":"completed"}', "state_json is not a TaskState document (e.g. "),
        (owner, "stuck", '{"state":"running"}', "state_json names `running`, which is not how a task ends"),
    ]
    for o, task, state, message in refusals:
        with pytest.raises(ValueError) as e:
            mock_provider.a2a_resolve(o, task, state)
        assert str(e.value).startswith(message), (o, state, str(e.value))
    with pytest.raises(ValueError) as e:
        mock_provider.a2a_resolve(owner, "stuck", '{"state":"failed","error":"x"}', generation=row["generation"] + 5)
    assert str(e.value).startswith('no unresolved admission of task "stuck" has generation ')
    assert mock_provider.a2a_resolve(owner, "stuck", '{"state":"completed","result_ref":"blob://x"}',
                                     generation=row["generation"]) is None
    assert json.loads(mock_provider.a2a_unresolved()) == []
    with pytest.raises(RuntimeError) as e:
        mock_provider.a2a_resolve(owner, "stuck", '{"state":"completed","result_ref":"blob://x"}')
    assert str(e.value) == ('a2a admission journal: admission conflict: task "stuck" is terminal, which is not an '
                            "unresolved financial record")
    # The resolution recorded an outcome; the task itself still runs until
    # cancelled.
    payer_mesh.cancel_task(provider_mesh.node_id, "stuck")
    handle.stop()


def test_the_journal_is_owned_while_served_and_released_after(mock_provider, tmp_path):
    from orv._orv import JournalOwnedElsewhere

    journal = str(tmp_path / "j.json")
    handle = mock_provider.serve_a2a_configured(never_ends, {"free": OFFER}, journal)
    assert json.loads(mock_provider.a2a_unresolved()) == []
    with pytest.raises(JournalOwnedElsewhere) as e:
        mock_provider.serve_a2a_configured(never_ends, {"free": OFFER}, journal)
    assert str(e.value) == f"admission journal at {journal} is owned by another live holder"
    assert json.loads(mock_provider.a2a_unresolved()) == []
    handle.stop()
    del handle

    def released():
        try:
            mock_provider.a2a_unresolved()
        except ValueError as e:
            return str(e) == NO_JOURNAL
        return False

    assert eventually(released, timeout=30)
    # The same path opens again once it was let go.
    again = mock_provider.serve_a2a_configured(never_ends, {"free": OFFER}, journal)
    assert again.serving and again.services == 5
    again.stop()


def test_the_preflight_sees_the_owner_offer_and_brief_and_refuses_on_any_fault(meshes, tmp_path, mock_provider):
    provider_mesh, payer_mesh = meshes
    seen = []

    async def check(owner_json, offer_json, brief_json):
        seen.append((owner_json, offer_json, brief_json))
        prompt = json.loads(brief_json)["prompt"]
        if prompt == "hat":
            return "no hats"
        if prompt == "odd":
            return True
        if prompt == "raise":
            raise KeyError("k")
        if prompt == "cancel":
            raise asyncio.CancelledError()
        return None

    terms = mock_provider.pricing_terms(f"{provider_mesh.node_id}/orv.a2a.task/summarise", json.dumps([MOCK]))
    handle = mock_provider.serve_a2a_configured(never_ends, {"summarise": dict(OFFER, pricing_terms=terms)},
                                                str(tmp_path / "journal.json"), preflight=check)
    gw = CapabilityGateway(payer_mesh, payment_policy_path=str(tmp_path / "spend.json"), payment_profile="dev_test",
                           a2a_purchase_path=str(tmp_path / "purchases.json"))
    answers = {p: json.loads(gw.prepare_task(provider_mesh.node_id, "summarise", p)) for p in ("fine", "hat", "odd",
                                                                                              "raise", "cancel")}
    assert answers["fine"]["status"] == "ok", answers["fine"]
    assert answers["hat"] == {"message": "provider rejected the brief: no hats", "retryable": False,
                              "status": "rejected"}
    assert answers["odd"]["message"] == ("provider rejected the brief: preflight refused: the preflight must return "
                                         "None (admit) or a str reason (refuse)")
    assert answers["raise"]["message"] == "provider rejected the brief: preflight refused: the preflight raised: KeyError: 'k'"
    # A coroutine that ends cancelled reports the bridge's own error.
    assert answers["cancel"]["message"] == ("provider rejected the brief: preflight refused: the preflight raised: "
                                            "RuntimeError: async handler coroutine was cancelled")
    owner, offer, brief = seen[0]
    # The owner is the session's peer by its node id, not by its origin hash.
    assert list(json.loads(owner)) == ["kind", "node"]
    assert json.loads(owner) == {"kind": "peer", "node": payer_mesh.node_id}
    assert list(json.loads(offer)) == ["service_id", "revision", "pricing_terms", "bounds", "reservation_ttl_secs",
                                       "reservation_retention_secs", "retention_secs"]
    assert json.loads(offer)["pricing_terms"] == terms
    assert list(json.loads(brief)) == ["task_id", "prompt", "context_refs", "tags", "service", "revision"]
    handle.stop()
