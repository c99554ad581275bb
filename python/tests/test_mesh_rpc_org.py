"""Org-protected services served from Python, called from separate processes.

This process's OrvMesh is the provider: it installs its adopted node
authority and its grant audiences, and serves every call shape with access
"same_org" and "granted". Core children (tests/org_call_peer.cpp) are
members of the provider's org, of an org holding its grants, and of a
foreign org; they call through their bound org clients, whose proofs the
provider's admission checks. The same program provisions the authority
directories and signs the grants and the provider's subnet gateway
credentials: the provider also serves one subnet-exported service."""

import asyncio
import os
import subprocess
import threading
import time

import pytest

from orv import (
    OrgServeHandle,
    OrvMesh,
    SubnetProvisionError,
    declare_subnet_boundaries,
    install_org_authority,
    install_subnet_gateway_credentials,
    install_provider_grant_audience,
    serve_org,
    serve_org_client_stream,
    serve_org_duplex,
    serve_org_streaming,
    serve_subnet_exported,
)
from c_mesh_node import LineChild
from build_tree import built

PSK = "5e" * 32
PROVIDER_ORG = "01" * 32
GRANTEE_ORG = "02" * 32
FOREIGN_ORG = "03" * 32
PROVIDER_SEED = "a1" * 32
DENIED = "error org:admission_denied:denied: org admission denied by provider: Denied"
GRANTED_SERVICES = ("gsvc", "gdown", "gup", "gboth")
UNAVAILABLE = "error org:admission_denied:unavailable: org admission denied by provider: Unavailable"
SUBNET_ROOT = "c1" * 32
SUBNET_AUTHORITY = "5a" * 32
EXPORT_LEVELS = [3, 7]
EXPORT_PATH = "3.7"


def peer_path():
    return built("tests", "orv_org_call_peer")


def peer_run(*args):
    """One run of the program's provisioning forms; its output lines."""
    out = subprocess.run([str(peer_path()), *map(str, args)], capture_output=True, text=True, timeout=60, check=True)
    return out.stdout.split("\n")[:-1]


def provision(directory, org_seed, identity_seed, *skew):
    """An authority directory; (entity hex, org hex)."""
    words = peer_run("provision", directory, org_seed, identity_seed, *skew)[0].split()
    assert words[0] == "provisioned", words
    return words[1], words[2]


def grants(**kv):
    """Signed grants' wire bytes (see the program for the keys)."""
    lines = peer_run("grant", *(f"{k}={v}" for k, v in kv.items()))
    assert lines and all(line.startswith("grant ") for line in lines), lines
    return [bytes.fromhex(line.split()[1]) for line in lines]


def subnet_set(subject_hex, path=EXPORT_PATH, rights=4, epoch=0):
    """A gateway credential set of the test's subnet authority for the
    subject; (root public key hex, set bytes)."""
    root, cred = peer_run("subnet", f"root={SUBNET_ROOT}", f"authority={SUBNET_AUTHORITY}",
                          f"subject={subject_hex}", f"path={path}", f"rights={rights}", f"epoch={epoch}")
    assert root.startswith("root ") and cred.startswith("set "), (root, cred)
    return root.split()[1], bytes.fromhex(cred.split()[1])


def exporting_mesh(identity_seed_hex, access="same_org"):
    """A mesh with the test's subnet authority and one export, "exp", of the
    path 3.7 in topology epoch 0; the authority's root key as well."""
    root, _ = subnet_set("00" * 32)
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=bytes.fromhex(identity_seed_hex),
                   subnet_authorities=[{"authority_hex": SUBNET_AUTHORITY, "root_hexes": [root],
                                        "maximum_grant_lifetime_secs": 2592000}],
                   subnet_exports=[{"name": "exp", "access": access,
                                    "binding": {"subnet": {"authority_hex": SUBNET_AUTHORITY,
                                                           "path": {"levels": EXPORT_LEVELS}},
                                                "topology_epoch": 0}}])
    return mesh


def cover_export(mesh, entity_hex, boundaries=(EXPORT_LEVELS,), rights=4):
    """Declares the protected boundaries and installs a credential set of the
    export's path for the node."""
    declare_subnet_boundaries(mesh, {"authority_hex": SUBNET_AUTHORITY, "topology_epoch": 0,
                                     "boundaries": [list(b) for b in boundaries]})
    install_subnet_gateway_credentials(mesh, [subnet_set(entity_hex, rights=rights)[1]])


class Caller(LineChild):
    """A core node of one org with a bound org client."""

    def __init__(self, org_seed, identity_seed, directory):
        self.proc = subprocess.Popen([str(peer_path()), PSK, org_seed, identity_seed, str(directory)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.entity = bytes.fromhex(ready[4])


def dial(mesh, child):
    """The child dials this process's mesh, which accepts."""
    t = threading.Thread(target=mesh.accept, args=(child.node_id,))
    t.start()
    time.sleep(0.05)
    assert child.ask(f"connect {mesh.local_addr} {mesh.public_key} {mesh.node_id}") == "connected"
    t.join(30)


class Seen:
    """What the handlers were given, per service."""

    def __init__(self):
        self.lock = threading.Lock()
        self.callers = {}
        self.streams = []

    def saw(self, service, caller):
        with self.lock:
            self.callers.setdefault(service, []).append(caller)

    def of(self, service):
        with self.lock:
            return list(self.callers.get(service, []))


def serve_all(mesh, seen):
    """One service of each shape and access, `def` and `async def`."""

    def unary(service):
        def handler(caller, request):
            seen.saw(service, caller)
            return b"ok:" + request
        return handler

    def down(service):
        def handler(caller, request, sink):
            seen.saw(service, caller)
            for i in range(3):
                sink.send(request + str(i).encode())
        return handler

    def up(service):
        def handler(caller, stream):
            seen.saw(service, caller)
            seen.streams.append((stream.caller_origin, stream.call_id, stream.deadline_ns, stream.headers))
            return b"+".join(stream)
        return handler

    def both(service):
        def handler(caller, stream, sink):
            seen.saw(service, caller)
            for item in stream:
                sink.send(item.upper())
        return handler

    async def adown(caller, request, sink):
        seen.saw("adown", caller)
        for i in range(2):
            await asyncio.sleep(0)
            sink.send(b"a" + request + str(i).encode())

    async def aup(caller, stream):
        seen.saw("aup", caller)
        items = []
        while (item := await asyncio.to_thread(next, stream, None)) is not None:
            items.append(item)
        return b"a" + b"+".join(items)

    handles = []
    for access, names in (("same_org", ("svc", "down", "up", "both")), ("granted", GRANTED_SERVICES)):
        svc, dn, u, b = names
        handles += [serve_org(mesh, svc, access, unary(svc)),
                    serve_org_streaming(mesh, dn, access, down(dn)),
                    serve_org_client_stream(mesh, u, access, up(u)),
                    serve_org_duplex(mesh, b, access, both(b))]
    handles += [serve_org_streaming(mesh, "adown", "SameOrg", adown),
                serve_org_client_stream(mesh, "aup", "same_org", aup)]
    return handles


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    """The provider (this process) with its services, and three callers:
    a member of its org, a member of the grantee org bound with the
    provider's grants, and a foreign org's member."""
    tmp = tmp_path_factory.mktemp("org")
    provider_entity, provider_org = provision(tmp / "provider", PROVIDER_ORG, PROVIDER_SEED)
    mesh = exporting_mesh(PROVIDER_SEED)
    callers = {}
    handles = []
    try:
        install_org_authority(mesh, str(tmp / "provider"))
        cover_export(mesh, provider_entity)
        granted = {}
        for i, service in enumerate(GRANTED_SERVICES):
            secret = tmp / f"{service}.secret"
            (grant,) = grants(issuer=PROVIDER_ORG, grantee=GRANTEE_ORG, service=service, id=0x11 + i, secret=secret)
            install_provider_grant_audience(mesh, grant, str(secret))
            granted[service] = grant
        for name, org, seed in (("member", PROVIDER_ORG, "b1" * 32), ("grantee", GRANTEE_ORG, "b2" * 32),
                                ("foreign", FOREIGN_ORG, "b3" * 32)):
            callers[name] = Caller(org, seed, tmp / name)
            dial(mesh, callers[name])
        mesh.start()
        for c in callers.values():
            assert c.ask("start") == "started"
        seen = Seen()
        handles = serve_all(mesh, seen)

        def exported(caller, request):
            seen.saw("xsvc", caller)
            return b"x:" + request
        handles.append(serve_subnet_exported(mesh, "xsvc", "exp", exported))
        handles.append(serve_subnet_exported(mesh, "xtext", "exp", lambda caller, request: "text"))
        handles.append(serve_subnet_exported(mesh, "xslow", "exp", lambda caller, request: time.sleep(1) or b"late",
                                             handler_timeout_ms=200))
        handles.append(serve_subnet_exported(mesh, "xraise", "exp", lambda caller, request: int("boom")))
        assert callers["member"].ask(f"bind {provider_entity} {provider_org}") == "bound"
        grant_words = " ".join(g.hex() for g in granted.values())
        assert callers["grantee"].ask(f"bind {provider_entity} {provider_org} {grant_words}") == "bound"
        # The foreign member's discovery wrongly lists the provider as its
        # own org's: its proofs claim its own org.
        assert callers["foreign"].ask(f"bind {provider_entity} {provider_org}") == "bound"
        yield {"mesh": mesh, "seen": seen, "callers": callers, "tmp": tmp, "provider_entity_hex": provider_entity,
               "provider_entity": bytes.fromhex(provider_entity), "provider_org": bytes.fromhex(provider_org)}
    finally:
        for c in callers.values():
            c.kill()
        for h in handles:
            h.close()
        mesh.shutdown()


def check_callers(world, service, calls, entity, acting_org, same_org):
    got = world["seen"].of(service)
    assert len(got) == calls, (service, got)
    for caller in got:
        assert list(caller) == ["entity", "acting_org", "provider_org", "provider", "capability", "is_same_org"]
        assert caller["entity"] == entity
        assert caller["acting_org"] == acting_org
        assert caller["provider_org"] == world["provider_org"]
        assert caller["provider"] == world["provider_entity"]
        assert isinstance(caller["capability"], bytes) and len(caller["capability"]) == 32
        assert caller["is_same_org"] is same_org
    return {c["capability"] for c in got}


@pytest.mark.parametrize("who,names", [("member", ("svc", "down", "up", "both")), ("grantee", GRANTED_SERVICES)])
def test_admitted_callers_reach_every_shape(world, who, names):
    c = world["callers"][who]
    svc, down, up, both = names
    assert c.ask(f"call {svc} hello") == "ok ok:hello"
    assert c.ask(f"call {svc} -") == "ok ok:"
    assert c.ask(f"stream {down} ab") == "ok ab0|ab1|ab2"
    assert c.ask(f"upload {up} x,yz,-,w") == "ok x+yz++w"
    assert c.ask(f"duplex {both} q,rs") == "ok Q|RS"

    acting = world["provider_org"] if who == "member" else grants_org(world, GRANTEE_ORG)
    capabilities = set()
    for name in names:
        capabilities |= check_callers(world, name, 2 if name == svc else 1, c.entity, acting, who == "member")
    assert len(capabilities) == 4, "each service is its own capability"
    # The upload's stream tells nothing of the transport.
    assert (0, 0, 0, []) in world["seen"].streams


def grants_org(world, org_seed):
    """The org id of an org seed, as the program provisions it."""
    _, org = provision(world["tmp"] / f"probe-{org_seed[:2]}", org_seed, "c0" * 32)
    return bytes.fromhex(org)


def test_async_handlers_are_admitted(world):
    c = world["callers"]["member"]
    assert c.ask("stream adown q") == "ok aq0|aq1"
    assert c.ask("upload aup m,n") == "ok am+n"
    check_callers(world, "adown", 1, c.entity, world["provider_org"], True)


def test_callers_outside_the_access_are_refused(world):
    foreign = world["callers"]["foreign"]
    before = {s: len(world["seen"].of(s)) for s in ("svc", "gsvc", "both", "up", "down")}
    for service in ("svc", "gsvc"):
        assert foreign.ask(f"call {service} x") == DENIED
    assert foreign.ask("duplex both q") == DENIED
    assert foreign.ask("upload up q") == DENIED
    assert foreign.ask("stream down q") == DENIED
    # A member of the provider's org calling a granted service: same-org
    # proofs do not open it.
    assert world["callers"]["member"].ask("call gsvc x") == DENIED
    # A plain call carries no proof at all.
    mesh = world["mesh"]
    assert world["callers"]["member"].ask(f"plain {mesh.node_id} svc x") == DENIED
    assert {s: len(world["seen"].of(s)) for s in before} == before


def test_handler_failures_reach_the_caller_as_their_own_errors(world):
    mesh, member = world["mesh"], world["callers"]["member"]
    release = threading.Event()

    def stuck(caller, request):
        release.wait(60)
        return b"late"

    def raises(caller, request):
        raise ValueError("bad input")

    class Unprintable(Exception):
        def __str__(self):
            raise RuntimeError("no")

    def raises_unprintable(caller, request):
        raise Unprintable()

    async def async_raises(caller, request, sink):
        raise ValueError("streamed badly")

    def gives_str(caller, stream):
        return "text"

    handles = [serve_org(mesh, "stuck", "same_org", stuck, handler_timeout_ms=1500),
               serve_org(mesh, "raises", "same_org", raises),
               serve_org(mesh, "unprintable", "same_org", raises_unprintable),
               serve_org(mesh, "gives_str", "same_org", lambda c, r: "text"),
               serve_org(mesh, "gives_list", "same_org", lambda c, r: [104, 105]),
               serve_org(mesh, "gives_256", "same_org", lambda c, r: [256]),
               serve_org(mesh, "arity", "same_org", lambda c: b""),
               serve_org_streaming(mesh, "araises", "same_org", async_raises),
               serve_org_client_stream(mesh, "upstr", "same_org", gives_str),
               serve_org_client_stream(mesh, "upbytes", "same_org", lambda c, s: bytearray(b"ok"))]
    try:
        assert member.ask("call stuck x") == "error org:rpc: status 6 org handler did not respond within 1500 ms"
        assert member.ask("call raises x") == "error org:rpc: status 32769 org handler raised: ValueError: bad input"
        assert member.ask("call unprintable x") == (
            "error org:rpc: status 32769 org handler raised: "
            "test_handler_failures_reach_the_caller_as_their_own_errors.<locals>.Unprintable: "
            "<exception str() failed>")
        assert member.ask("call gives_str x").startswith(
            "error org:rpc: status 6 org handler must return bytes: TypeError: ")
        assert member.ask("call gives_list x") == "ok hi"
        assert member.ask("call gives_256 x").startswith("error org:rpc: status 6 org handler must return bytes: ")
        assert member.ask("call arity x").startswith("error org:rpc: status 32769 org handler raised: TypeError: ")
        assert member.ask("stream araises x") == (
            "error org:rpc: status 32769 org streaming handler raised: ValueError: streamed badly")
        assert member.ask("upload upstr a").startswith(
            "error org:rpc: status 6 org client-stream handler must return bytes: TypeError: ")
        assert member.ask("upload upbytes a") == "ok ok"
    finally:
        release.set()
        for h in handles:
            h.close()


def test_a_response_stream_that_outruns_its_queue_ends_unavailable_never_short(world):
    """An org caller sets no window, so a handler may send faster than the
    pump drains: the chunk that finds the queue full ends the call as over
    budget, and the caller never sees a clean end with chunks missing."""
    mesh, member = world["mesh"], world["callers"]["member"]
    total = 5000
    accepted = {}

    def flood(name):
        def send_all(sink):
            taken = 0
            for i in range(total):
                taken += bool(sink.send(b"%d" % i))
            accepted[name] = taken
        return send_all

    down, both = flood("fdown"), flood("fboth")

    def echo_then_flood(caller, stream, sink):
        for item in stream:  # the caller waits for each item's echo
            sink.send(item)
        both(sink)

    handles = [serve_org_streaming(mesh, "fdown", "same_org", lambda caller, request, sink: down(sink)),
               serve_org_duplex(mesh, "fboth", "same_org", echo_then_flood)]
    try:
        for name, verb, echoed in (("fdown", "stream", []), ("fboth", "duplex", ["x"])):
            for _ in range(3):
                answer = member.ask(f"{verb} {name} x")
                if answer.startswith("ok "):
                    assert answer[3:].split("|") == echoed + [str(i) for i in range(total)], (name, len(answer))
                else:
                    assert answer == UNAVAILABLE, (name, answer[:200])
                    assert accepted[name] < total, name
    finally:
        for h in handles:
            h.close()


def test_timed_out_handlers_hold_their_threads_and_later_calls_still_run(world):
    """Each timed-out `def` handler keeps its thread until it returns; however
    many do, a later call still runs its handler and gets its answer."""
    mesh, member = world["mesh"], world["callers"]["member"]
    release = threading.Event()
    entered = []

    def held(caller, request):
        entered.append(request)
        if request == b"x":
            release.wait(120)
        return b"done"

    with serve_org(mesh, "held", "same_org", held, handler_timeout_ms=1) as h:
        try:
            for _ in range(20):
                assert member.ask("call held x") == "error org:rpc: status 6 org handler did not respond within 1 ms"
            # 1 ms may pass before the handler returns, but it runs all the same.
            assert member.ask("call held y") in ("ok done", "error org:rpc: status 6 org handler did not respond within 1 ms")
            deadline = time.monotonic() + 20
            while b"y" not in entered:
                assert time.monotonic() < deadline, "the call after the held ones never ran its handler"
                time.sleep(0.05)
        finally:
            release.set()
    assert h.is_closed


def test_a_withdrawn_unary_call_gives_its_count_back_while_its_handler_runs(world):
    """Closing a unary service answers its running calls at once with status
    6, and their admission counts go back then, not when their `def`
    handlers (which cannot be stopped) return: with all 64 of a caller's
    calls stuck in the old handlers, the service served again admits that
    caller, and what the old handlers return goes nowhere."""
    mesh, member = world["mesh"], world["callers"]["member"]
    release = threading.Event()
    entered = []

    def stuck(caller, request):
        entered.append(request)
        release.wait(120)
        return b"late"

    withdrawn = "error org:rpc: status 6 service withdrawn while the call was running"
    # Run alone, this test may come before the provider has the member's
    # announcement, without which the replies' subscriptions are refused.
    deadline = time.monotonic() + 60
    while (answer := member.ask("call svc warm")) != "ok ok:warm":
        assert time.monotonic() < deadline, answer
        time.sleep(0.1)
    try:
        h = serve_org(mesh, "stuck", "same_org", stuck)
        assert member.ask("spawn stuck 64") == "spawned 64"
        deadline = time.monotonic() + 60
        while len(entered) < 64:
            assert time.monotonic() < deadline, f"only {len(entered)} calls reached the handler"
            time.sleep(0.01)
        h.close()
        assert member.ask("gather") == "gathered " + "|".join([withdrawn] * 64)
        with serve_org(mesh, "stuck", "same_org", lambda caller, request: b"again:" + request):
            assert member.ask("call stuck x") == "ok again:x"
    finally:
        release.set()


def test_a_cancelled_unary_call_gives_its_count_back_while_its_handler_runs(world):
    """A unary call its caller cancels gives its admission count back when
    the provider takes the CANCEL, not when its `def` handler (which cannot
    be stopped) returns: with all 64 of a caller's calls cancelled while
    they are stuck in the handler, the caller's next call is admitted."""
    mesh, member = world["mesh"], world["callers"]["member"]
    release = threading.Event()
    entered = []

    def stuck(caller, request):
        entered.append(request)
        if request == b"s":
            release.wait(120)
        return b"got:" + request

    deadline = time.monotonic() + 60
    while (answer := member.ask("call svc warm")) != "ok ok:warm":
        assert time.monotonic() < deadline, answer
        time.sleep(0.1)
    with serve_org(mesh, "stuck", "same_org", stuck, handler_timeout_ms=0):
        try:
            assert member.ask("spawn stuck 64") == "spawned 64"
            deadline = time.monotonic() + 60
            while len(entered) < 64:
                assert time.monotonic() < deadline, f"only {len(entered)} calls reached the handler"
                time.sleep(0.01)
            assert member.ask("call stuck x") == UNAVAILABLE
            assert member.ask("abandon") == "abandoning"
            assert member.ask("gather") == "gathered " + "|".join(["abandoned"] * 64)
            # The CANCELs reach the provider in their own time.
            deadline = time.monotonic() + 30
            while (answer := member.ask("call stuck y")) != "ok got:y":
                assert answer == UNAVAILABLE, answer
                assert time.monotonic() < deadline, "the cancelled calls kept their counts"
                time.sleep(0.05)
            assert entered.count(b"s") == 64
        finally:
            release.set()


# ---- registration and installation, no callers needed ----


@pytest.fixture
def provider(tmp_path):
    _, org = provision(tmp_path / "authority", PROVIDER_ORG, "d1" * 32)
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=bytes.fromhex("d1" * 32))
    try:
        yield mesh, tmp_path
    finally:
        mesh.shutdown()


SERVES = [(serve_org, "serve_org handler must be callable: handler(caller: dict, request: bytes) -> bytes"),
          (serve_org_streaming, "serve_org_streaming handler must be callable"),
          (serve_org_client_stream, "serve_org_client_stream handler must be callable"),
          (serve_org_duplex, "serve_org_duplex handler must be callable")]
NO_AUTHORITY = ("org serve registration failed: protected service `s` requires an installed node authority; adopt "
                "one before serving")


@pytest.mark.parametrize("serve,not_callable", SERVES)
def test_serve_registration_refusals(provider, serve, not_callable):
    mesh, tmp = provider
    handler = lambda *a: b""  # noqa: E731
    with pytest.raises(RuntimeError) as e:
        serve(mesh, "s", "same_org", handler)
    assert str(e.value) == NO_AUTHORITY
    with pytest.raises(RuntimeError) as e:
        serve(mesh, "s", "granted", handler)
    assert str(e.value) == NO_AUTHORITY
    install_org_authority(mesh, str(tmp / "authority"))

    with pytest.raises(TypeError) as e:
        serve(mesh, "s", "same_org", 42)
    assert str(e.value) == not_callable
    for bad in ("same-org", "SAME_ORG", "sameOrg", " same_org", "granted ", "", "Same_org", "gr\"a\\n\tt\x01\x85é"):
        with pytest.raises(ValueError) as e:
            serve(mesh, "s", bad, handler)
        assert str(e.value).startswith("access must be 'same_org' or 'granted', got \"")
    with pytest.raises(ValueError) as e:
        serve(mesh, "s", "gr\"a\\n\tt\x01\x85é", handler)
    assert str(e.value) == "access must be 'same_org' or 'granted', got \"gr\\\"a\\\\n\\tt\\u{1}\\u{85}é\""
    for bad_timeout in (-1, 1.5, "1", 2**64):
        with pytest.raises((TypeError, OverflowError)):
            serve(mesh, "s", "same_org", handler, handler_timeout_ms=bad_timeout)
    with pytest.raises(TypeError):
        serve("not a mesh", "s", "same_org", handler)
    with pytest.raises(TypeError):
        serve(mesh, b"s", "same_org", handler)

    for access in ("same_org", "SameOrg", "granted", "Granted"):
        h = serve(mesh, f"s-{access.lower()}", access, handler, handler_timeout_ms=0)
        assert isinstance(h, OrgServeHandle) and not h.is_closed
        with pytest.raises(RuntimeError) as e:
            serve(mesh, f"s-{access.lower()}", "same_org", handler)
        assert str(e.value) == f"org serve registration failed: already serving service `s-{access.lower()}` on this node"
        assert h.close() is None and h.close() is None
        assert h.is_closed
    # Once closed, the name is free again; the handle works as a context.
    with serve(mesh, "s-same_org", "same_org", handler) as h:
        assert not h.is_closed
    assert h.is_closed
    with pytest.raises(KeyError):
        with serve(mesh, "s-same_org", "same_org", handler) as h:
            raise KeyError("propagates")
    assert h.is_closed
    # A dropped handle unregisters its service.
    serve(mesh, "dropped", "same_org", handler)
    serve(mesh, "dropped", "same_org", handler).close()

    mesh.shutdown()
    with pytest.raises(RuntimeError) as e:
        serve(mesh, "s", "same_org", handler)
    assert str(e.value) == "MeshNode has been shut down"
    # The handler is checked first, then the node, then the access.
    with pytest.raises(TypeError):
        serve(mesh, "s", "nope", 42)
    with pytest.raises(RuntimeError):
        serve(mesh, "s", "nope", handler)


def test_org_serve_handle_is_made_only_by_serving():
    with pytest.raises(TypeError):
        OrgServeHandle()
    assert OrgServeHandle.__doc__ == "Handle for a served organization service. `close()` unregisters."
    for f in (serve_org, serve_org_streaming, serve_org_client_stream, serve_org_duplex):
        assert f.__text_signature__ == "(mesh, service, access, handler, handler_timeout_ms=None)"
        assert f.__doc__.rstrip().endswith("Requires an installed node authority.")


def reason(text):
    return f"provider audience install: {text}"


def test_install_org_authority_refusals(provider):
    mesh, tmp = provider
    with pytest.raises(TypeError):
        install_org_authority(mesh, tmp / "authority")
    with pytest.raises(TypeError):
        install_org_authority("mesh", str(tmp / "authority"))
    with pytest.raises(RuntimeError) as e:
        install_org_authority(mesh, str(tmp / "missing"))
    assert str(e.value).startswith("install_org_authority: ")
    # Another node's authority names another entity.
    provision(tmp / "other", PROVIDER_ORG, "d2" * 32)
    with pytest.raises(RuntimeError) as e:
        install_org_authority(mesh, str(tmp / "other"))
    assert str(e.value).startswith("install_org_authority: owner certificate names ")
    install_org_authority(mesh, str(tmp / "authority"))
    install_org_authority(mesh, str(tmp / "authority"))  # the same org again
    # One node, one owner.
    provision(tmp / "foreign", FOREIGN_ORG, "d1" * 32)
    with pytest.raises(RuntimeError) as e:
        install_org_authority(mesh, str(tmp / "foreign"))
    assert str(e.value).startswith("install_org_authority: node already owned by org ")
    mesh.shutdown()
    with pytest.raises(RuntimeError) as e:
        install_org_authority(mesh, str(tmp / "authority"))
    assert str(e.value) == "MeshNode has been shut down"


def test_install_provider_grant_audience_reasons(provider):
    mesh, tmp = provider
    secret = tmp / "g.secret"
    (grant,) = grants(issuer=PROVIDER_ORG, grantee=GRANTEE_ORG, service="gsvc", id=1, secret=secret)

    with pytest.raises(TypeError):
        install_provider_grant_audience(mesh, bytearray(grant), str(secret))
    with pytest.raises(TypeError):
        install_provider_grant_audience(mesh, grant, secret)
    with pytest.raises(RuntimeError) as e:
        install_provider_grant_audience(mesh, grant[:317], str(secret))
    assert str(e.value).startswith("provider grant did not decode: ")
    with pytest.raises(RuntimeError) as e:
        install_provider_grant_audience(mesh, grant, str(tmp / "missing.secret"))
    assert str(e.value).startswith("provider audience secret: ")
    with pytest.raises(RuntimeError) as e:
        install_provider_grant_audience(mesh, grant, str(secret))
    assert str(e.value) == reason("no node authority installed")

    install_org_authority(mesh, str(tmp / "authority"))
    install_provider_grant_audience(mesh, grant, str(secret))
    install_provider_grant_audience(mesh, grant, str(secret))  # identical: nothing changes

    def refused(text, **kv):
        path = tmp / f"r{len(os.listdir(tmp))}.secret"
        (g,) = grants(**{"issuer": PROVIDER_ORG, "grantee": GRANTEE_ORG, "service": "gsvc", "id": 2, "secret": path,
                         **kv})
        with pytest.raises(RuntimeError) as e:
            install_provider_grant_audience(mesh, g, str(path))
        assert str(e.value) == reason(text), kv

    broken = bytearray(grant)
    broken[-1] ^= 1
    with pytest.raises(RuntimeError) as e:
        install_provider_grant_audience(mesh, bytes(broken), str(secret))
    assert str(e.value) == reason("grant signature or structure invalid")
    refused("grant expired or not yet valid", until=-1000)
    refused("grant lacks DISCOVER rights", rights=2, binding=0)
    # DISCOVER without a binding does not even decode.
    g, path = grant_and_path(tmp, id=2, binding=0)
    with pytest.raises(RuntimeError) as e:
        install_provider_grant_audience(mesh, g, path)
    assert str(e.value).startswith("provider grant did not decode: ")
    refused("audience secret does not match the grant", wrongkey=0x34)
    refused("grant issuer org is not this provider's owner org", issuer=FOREIGN_ORG)
    refused("grant target scope does not cover this provider", target="node:" + "ab" * 32)
    refused("a different grant is already installed under this grant id", id=1, service="other")
    refused("grant expired or not yet valid", id=3, until=-200)


def test_the_authoritys_skew_widens_the_grant_window(tmp_path):
    provision(tmp_path / "authority", PROVIDER_ORG, "d3" * 32, 300)
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=bytes.fromhex("d3" * 32))
    try:
        install_org_authority(mesh, str(tmp_path / "authority"))
        install_provider_grant_audience(mesh, *grant_and_path(tmp_path, id=3, until=-200))
        with pytest.raises(RuntimeError) as e:
            install_provider_grant_audience(mesh, *grant_and_path(tmp_path, id=4, until=-400))
        assert str(e.value) == reason("grant expired or not yet valid")
    finally:
        mesh.shutdown()


def grant_and_path(tmp, **kv):
    path = tmp / f"p{len(os.listdir(tmp))}.secret"
    (g,) = grants(**{"issuer": PROVIDER_ORG, "grantee": GRANTEE_ORG, "service": "gsvc", "secret": path, **kv})
    return g, str(path)


def test_grant_audience_registry_holds_256(provider):
    mesh, tmp = provider
    install_org_authority(mesh, str(tmp / "authority"))
    live = grants(issuer=PROVIDER_ORG, grantee=GRANTEE_ORG, service="gsvc", id=0x40, count=256,
                  secret=tmp / "live")
    for i, g in enumerate(live):
        install_provider_grant_audience(mesh, g, str(tmp / f"live.{i}"))
    more, path = grant_and_path(tmp, id=0x42)
    with pytest.raises(RuntimeError) as e:
        install_provider_grant_audience(mesh, more, path)
    assert str(e.value) == reason("grant-audience registry at capacity")
    # One already there is still installed again at capacity.
    install_provider_grant_audience(mesh, live[0], str(tmp / "live.0"))


def test_a_started_node_takes_its_authority_and_serves(tmp_path):
    """The authority installed into a node that already runs brings its org
    routing with it: provider audiences install, and org services serve."""
    provision(tmp_path / "authority", PROVIDER_ORG, "d4" * 32)
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=bytes.fromhex("d4" * 32))
    try:
        mesh.start()
        with pytest.raises(RuntimeError) as e:
            install_provider_grant_audience(mesh, *grant_and_path(tmp_path, id=5))
        assert str(e.value) == reason("no node authority installed")
        install_org_authority(mesh, str(tmp_path / "authority"))
        install_provider_grant_audience(mesh, *grant_and_path(tmp_path, id=5))
        with serve_org(mesh, "late", "granted", lambda c, r: r) as h:
            assert not h.is_closed
    finally:
        mesh.shutdown()
    # Closing after the mesh went is harmless.
    h.close()


def test_a_callers_65th_concurrent_call_is_refused_until_one_ends(world):
    """The provider admits 64 calls of one caller at a time: the 65th, and
    any other call of that caller, is refused as unavailable until the held
    calls end; then the caller is admitted again."""
    mesh, member = world["mesh"], world["callers"]["member"]
    release = threading.Event()

    async def hold(caller, request, sink):
        sink.send(b"h")
        while not release.is_set():
            await asyncio.sleep(0.01)

    unavailable = "error org:admission_denied:unavailable: org admission denied by provider: Unavailable"
    with serve_org_streaming(mesh, "hold", "same_org", hold, handler_timeout_ms=0):
        try:
            assert member.ask("hold hold 65") == f"held 64 {unavailable}"
            assert member.ask("call svc x") == unavailable
            # Another caller is not affected.
            assert world["callers"]["grantee"].ask("call gsvc y") == "ok ok:y"
        finally:
            release.set()
            assert member.ask("drop") == "dropped"
        deadline = time.monotonic() + 60
        while (answer := member.ask("call svc z")) != "ok ok:z":
            assert answer == unavailable, answer
            assert time.monotonic() < deadline, "the held calls were never released"
            time.sleep(0.1)


# ---- the subnet-exported service ----


def test_a_subnet_exported_service_admits_by_org_and_rechecks_the_export(world):
    """The exported service admits members of the provider's org with their
    verified ids and refuses a foreign member; without gateway credentials
    covering the export every call is unavailable, and the service answers
    again once they are back."""
    mesh, member, foreign = world["mesh"], world["callers"]["member"], world["callers"]["foreign"]
    before = len(world["seen"].of("xsvc"))
    assert member.ask("call xsvc hello") == "ok x:hello"
    check_callers(world, "xsvc", before + 1, member.entity, world["provider_org"], True)
    assert foreign.ask("call xsvc x") == DENIED
    # A call with no proof at all.
    assert member.ask(f"plain {mesh.node_id} xsvc x") == DENIED
    try:
        install_subnet_gateway_credentials(mesh, [])
        assert member.ask("call xsvc again") == UNAVAILABLE
        # Credentials that lack the servable right do not cover it either.
        install_subnet_gateway_credentials(mesh, [subnet_set(world["provider_entity_hex"], rights=2)[1]])
        assert member.ask("call xsvc again") == UNAVAILABLE
        # Nor do boundaries that leave its path out.
        cover_export(mesh, world["provider_entity_hex"], boundaries=([3, 8],))
        assert member.ask("call xsvc again") == UNAVAILABLE
    finally:
        cover_export(mesh, world["provider_entity_hex"])
    assert member.ask("call xsvc back") == "ok x:back"
    assert len(world["seen"].of("xsvc")) == before + 2


@pytest.mark.parametrize("service,answer", [
    ("xtext", "error org:rpc: status 32769 org handler must return bytes: TypeError: "),
    ("xslow", "error org:rpc: status 32769 org handler did not respond within 200 ms"),
    ("xraise", "error org:rpc: status 32769 org handler raised: ValueError: "),
])
def test_a_subnet_exported_service_answers_every_failure_as_its_handlers(world, service, answer):
    """Whatever went wrong in the handler, the caller of an exported
    service gets the org handler's application status, not an internal
    error."""
    assert world["callers"]["member"].ask(f"call {service} x").startswith(answer)


EXPORTED_FAILED = "subnet-exported serve registration failed: "


def test_serve_subnet_exported_registration_refusals(tmp_path):
    entity, _ = provision(tmp_path / "authority", PROVIDER_ORG, "d5" * 32)
    mesh = exporting_mesh("d5" * 32)
    handler = lambda caller, request: request  # noqa: E731
    try:
        with pytest.raises(TypeError) as e:
            serve_subnet_exported(mesh, "s", "exp", 42)
        assert str(e.value) == ("serve_subnet_exported handler must be callable: handler(caller: dict, request: "
                                "bytes) -> bytes")
        for bad in ((object(), "s", "exp", handler), (mesh, b"s", "exp", handler), (mesh, "s", 1, handler)):
            with pytest.raises(TypeError):
                serve_subnet_exported(*bad)
        for bad_timeout in (-1, 2**64):
            with pytest.raises(OverflowError):
                serve_subnet_exported(mesh, "s", "exp", handler, handler_timeout_ms=bad_timeout)
        # The timeout is converted before the handler is looked at.
        with pytest.raises(TypeError) as e:
            serve_subnet_exported(mesh, "s", "exp", 42, handler_timeout_ms="1")
        assert "handler must be callable" not in str(e.value)

        # An unknown export is named before anything else of the node is.
        with pytest.raises(SubnetProvisionError) as e:
            serve_subnet_exported(mesh, "s", "nope", handler)
        assert str(e.value) == (EXPORTED_FAILED + "invalid protected registration: subnet:unknown_export_name: "
                                "no configured subnet export named nope")
        assert e.value.kind == "unknown_export_name"
        with pytest.raises(SubnetProvisionError) as e:
            serve_subnet_exported(mesh, "s", "exp", handler)
        assert str(e.value) == (EXPORTED_FAILED + "protected service `s` requires an installed node authority; "
                                "adopt one before serving")
        assert not hasattr(e.value, "kind")

        install_org_authority(mesh, str(tmp_path / "authority"))
        not_authorized = EXPORTED_FAILED + "subnet export not authorized: s: ProviderAuthorityUnavailable"
        # Neither boundaries nor credentials; then each alone.
        for setup in (lambda: None,
                      lambda: declare_subnet_boundaries(mesh, {"authority_hex": SUBNET_AUTHORITY,
                                                               "topology_epoch": 0, "boundaries": [EXPORT_LEVELS]})):
            setup()
            with pytest.raises(SubnetProvisionError) as e:
                serve_subnet_exported(mesh, "s", "exp", handler)
            assert str(e.value) == not_authorized
            assert not hasattr(e.value, "kind")
        cover_export(mesh, entity, boundaries=())
        with pytest.raises(SubnetProvisionError) as e:
            serve_subnet_exported(mesh, "s", "exp", handler)
        assert str(e.value) == not_authorized
        cover_export(mesh, entity, rights=2)
        with pytest.raises(SubnetProvisionError) as e:
            serve_subnet_exported(mesh, "s", "exp", handler)
        assert str(e.value) == not_authorized

        cover_export(mesh, entity)
        # The export gate comes before the service name's own checks.
        with pytest.raises(SubnetProvisionError) as e:
            serve_subnet_exported(mesh, "/bad", "exp", handler)
        assert str(e.value).startswith(EXPORTED_FAILED + "invalid service name: ")
        for timeout in (None, 0, 1500):
            with serve_subnet_exported(mesh, "s", "exp", handler, handler_timeout_ms=timeout) as h:
                assert isinstance(h, OrgServeHandle) and not h.is_closed
                with pytest.raises(SubnetProvisionError) as e:
                    serve_subnet_exported(mesh, "s", "exp", handler)
                assert str(e.value) == EXPORTED_FAILED + "already serving service `s` on this node"
                assert not hasattr(e.value, "kind")
            assert h.is_closed
        mesh.shutdown()
        with pytest.raises(RuntimeError) as e:
            serve_subnet_exported(mesh, "s", "exp", handler)
        assert str(e.value) == "MeshNode has been shut down"
    finally:
        mesh.shutdown()
    assert serve_subnet_exported.__text_signature__ == "(mesh, service, export_name, handler, handler_timeout_ms=None)"
    assert serve_subnet_exported.__doc__.rstrip().endswith("Requires an installed node authority.")
