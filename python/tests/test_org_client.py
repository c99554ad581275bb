"""Org clients from Python: credential sets and their refusals, binding to a
mesh, and protected calls of the four shapes against a core provider in a
process of its own (tests/org_serve_peer.cpp), which also writes the org
credentials the callers here bind with."""

import asyncio
import os
import re
import shutil
import subprocess
import threading
import time

import pytest

import orv
from orv import (
    AsyncOrgClient,
    AsyncOrvMesh,
    OrgAdmissionDeniedError,
    OrgClient,
    OrgCredentials,
    OrgCredentialsError,
    OrgDiscoveryError,
    OrgError,
    OrvMesh,
)
from c_mesh_node import LineChild, child_path
from mesh_helpers import eventually

PSK = "5e" * 32
CLOSED = "org:credentials:closed: this OrgClient has been closed"
CONSUMED = ("org:credentials:already_consumed: these OrgCredentials were already bound; construct a new set to "
            "bind again")
DENIED = "org:admission_denied:denied"
HAS_AUTHORITY = hasattr(orv, "install_org_authority")
needs_authority = pytest.mark.skipif(not HAS_AUTHORITY, reason="install_org_authority is not in this build")


def short(b):
    return b[:8].hex() + "..."


def entity(b):
    return f"EntityId({short(b)})"


class Provider(LineChild):
    """The provider program; `second` makes it a further provider of the
    first one's org A (see the program for what each serves)."""

    def __init__(self, workdir, second=False):
        path = child_path().with_name("orv_org_serve_peer")
        assert path.exists(), f"{path} is not built"
        self.dir = workdir
        args = [str(path), PSK, str(workdir)] + (["second"] if second else [])
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.entity = bytes.fromhex(ready[4])
        if not second:
            self.member_seed, self.foreign_seed = bytes.fromhex(ready[5]), bytes.fromhex(ready[6])
        self.addr = f"127.0.0.1:{self.port}"

    def seen(self):
        """(calls its handlers took, entity hex of the last caller)."""
        words = self.ask("seen").split()
        return int(words[1]), words[2]

    def read(self, name):
        return (self.dir / name).read_bytes()

    def creds(self, who="member", membership=None, dispatcher=None, grants=(), secrets=()):
        return OrgCredentials(membership or self.read(f"{who}.membership"),
                              dispatcher or self.read(f"{who}.dispatcher"), list(grants), list(secrets))


@pytest.fixture(scope="module")
def provider(tmp_path_factory):
    p = Provider(tmp_path_factory.mktemp("org"))
    yield p
    p.quit()


# ---- credential sets ----


def test_a_verified_set_is_unbound_until_bound(provider):
    creds = provider.creds()
    assert repr(creds) == "OrgCredentials(unbound)"
    assert repr(provider.creds(grants=[provider.read("member.grant")])) == "OrgCredentials(unbound)"
    # An empty bytes object counts as an empty list.
    assert repr(OrgCredentials(provider.read("member.membership"), provider.read("member.dispatcher"), b"", [])) \
        == "OrgCredentials(unbound)"
    with pytest.raises(TypeError):
        AsyncOrgClient()


def test_refused_sets_name_their_fault(provider, tmp_path):
    m, d = provider.read("member.membership"), provider.read("member.dispatcher")
    grant, other_grant = provider.read("member.grant"), provider.read("other.grant")
    other_d, b_d = provider.read("other.dispatcher"), provider.read("member.b_dispatcher")
    bad_sig = bytearray(m)
    bad_sig[100] ^= 1
    bad_scope = bytearray(d)
    bad_scope[64] = 2
    bad_scope[65] = 1
    org_a, org_b = m[:32], b_d[:32]
    wire = "org:credentials:signature_invalid: org credentials: {} signature is invalid: invalid wire format"
    cases = [
        ((m[:155], d, [], []), wire.format("membership")),
        ((m + b"\0", d, [], []), wire.format("membership")),
        ((m, d[:184], [], []), wire.format("dispatcher grant")),
        ((m, bytes(bad_scope), [], []), wire.format("dispatcher grant")),
        ((m, d, [grant, grant, b"x"], []), wire.format("capability grant #2")),
        ((bytes(bad_sig), d, [], []),
         "org:credentials:signature_invalid: org credentials: membership signature is invalid: invalid signature"),
        ((m, other_d, [], []),
         f"org:credentials:dispatcher_binding_mismatch: org credentials: dispatcher grant empowers "
         f"{entity(other_d[32:64])} but the membership names {entity(m[32:64])}"),
        ((m, b_d, [], []),
         f"org:credentials:acting_org_mismatch: org credentials: membership org {short(org_a)} and dispatcher grant "
         f"org {short(org_b)} disagree"),
        ((m, d, [grant, grant], []),
         "org:credentials:duplicate_grant: org credentials: duplicate capability grant id " + "5a" * 32),
        ((m, d, [], [str(provider.dir / "stray.secret")]),
         "org:credentials:audience_secret_mismatch: org credentials: audience secret for grant " + "5a" * 32
         + " matches no held grant"),
    ]
    for args, text in cases:
        with pytest.raises(OrgCredentialsError) as e:
            OrgCredentials(*args)
        assert str(e.value) == text
        assert type(e.value) is OrgCredentialsError and isinstance(e.value, OrgError)

    with pytest.raises(OrgCredentialsError, match=r"^org:credentials:grant_not_for_acting_org: org credentials: "
                       r"capability grant (5a){32} is issued to [0-9a-f]{16}\.\.\., not the acting org$"):
        OrgCredentials(m, d, [other_grant], [])

    # Secret files are judged on the open file: a group-readable copy, a
    # link to a good one, a directory and a missing file are refused.
    group = tmp_path / "group.secret"
    shutil.copyfile(provider.dir / "stray.secret", group)
    os.chmod(group, 0o640)
    link = tmp_path / "link.secret"
    link.symlink_to(provider.dir / "stray.secret")
    for path in (group, link, tmp_path, tmp_path / "missing.secret"):
        with pytest.raises(OrgCredentialsError) as e:
            OrgCredentials(m, d, [], [str(path)])
        prefix = f"org:credentials:audience_secret_file: org credentials: audience secret file {path} was refused: "
        assert str(e.value).startswith(prefix), str(e.value)


def test_credential_arguments_keep_their_conversion_errors(provider):
    m, d, g = provider.read("member.membership"), provider.read("member.dispatcher"), provider.read("member.grant")
    cases = [
        ((bytearray(m), d, [], []), TypeError, "membership"),
        ((m, bytearray(d), [], []), TypeError, "dispatcher"),
        ((m, d, g, []), TypeError, "grants"),  # its items are ints, not byte strings
        ((m, d, "abc", []), TypeError, "grants"),
        ((m, d, [[1, 256]], []), OverflowError, "grants"),
        ((m, d, [], "path"), TypeError, "audience_secret_paths"),
        ((m, d, [], [provider.dir / "stray.secret"]), TypeError, "audience_secret_paths"),
    ]
    for args, exc, name in cases:
        with pytest.raises(exc) as e:
            OrgCredentials(*args)
        assert f"while processing '{name}'" in getattr(e.value, "__notes__", []), (name, e.value)
    # A grant as a list of ints or a bytearray is taken.
    assert repr(OrgCredentials(m, d, [bytearray(g)], [])) == "OrgCredentials(unbound)"
    assert repr(OrgCredentials(m, d, [list(g)], [])) == "OrgCredentials(unbound)"


# ---- binding ----


def test_binding_refusals_before_any_authority(provider):
    generated = OrvMesh("127.0.0.1:0", PSK)
    seeded = OrvMesh("127.0.0.1:0", PSK, identity_seed=provider.member_seed)
    try:
        for cls in (OrgClient, AsyncOrgClient):
            creds = provider.creds()
            with pytest.raises(OrgCredentialsError) as e:
                cls.bind(generated, creds)
            assert str(e.value).startswith("org:credentials:persistent_identity_required: org credentials: the mesh "
                                           "has no configured durable identity")
            assert repr(creds) == "OrgCredentials(consumed)"
            with pytest.raises(OrgCredentialsError) as e:
                cls.bind(seeded, creds)
            assert str(e.value) == CONSUMED

            creds = provider.creds()
            with pytest.raises(OrgCredentialsError) as e:
                cls.bind(seeded, creds)
            assert str(e.value) == ("org:credentials:node_authority_required: org credentials: no node authority is "
                                    "installed \u2014 adopt this node before binding org credentials")
            with pytest.raises(OrgCredentialsError, match="already_consumed"):
                cls.bind(seeded, creds)

            with pytest.raises(TypeError) as e:
                cls.bind(seeded, "creds")
            assert "while processing 'credentials'" in e.value.__notes__
            with pytest.raises(TypeError) as e:
                cls.bind(AsyncOrvMesh(seeded), provider.creds())
            assert "while processing 'mesh'" in e.value.__notes__
    finally:
        generated.shutdown()
        seeded.shutdown()

    # A mesh that is gone leaves the set untouched.
    creds = provider.creds()
    for cls in (OrgClient, AsyncOrgClient):
        with pytest.raises(RuntimeError, match="^MeshNode has been shut down$"):
            cls.bind(seeded, creds)
    assert repr(creds) == "OrgCredentials(unbound)"


@needs_authority
def test_binding_checks_the_identity_relation(provider):
    # A node of org B.
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=provider.foreign_seed)
    try:
        orv.install_org_authority(mesh, str(provider.dir / "foreign"))
        cases = [
            ("foreign.a_membership", "foreign.a_dispatcher",
             "org:credentials:node_authority_org_mismatch: org credentials: node authority owner org "),
            ("member.b_membership", "member.b_dispatcher",
             "org:credentials:member_binding_mismatch: org credentials: membership names "),
        ]
        for membership, dispatcher, prefix in cases:
            for cls in (OrgClient, AsyncOrgClient):
                creds = provider.creds(membership=provider.read(membership), dispatcher=provider.read(dispatcher))
                with pytest.raises(OrgCredentialsError) as e:
                    cls.bind(mesh, creds)
                assert str(e.value).startswith(prefix), str(e.value)
                assert repr(creds) == "OrgCredentials(consumed)"
        # Two clients on one node; each closes on its own.
        with OrgClient.bind(mesh, provider.creds("foreign")) as one, \
                AsyncOrgClient.bind(mesh, provider.creds("foreign")) as two:
            assert one.caller == two.caller == mesh.entity_id
            assert one.acting_org == two.acting_org == provider.read("foreign.membership")[:32]
            one.close()
            assert one.is_closed and not two.is_closed
        assert two.is_closed
    finally:
        mesh.shutdown()


# ---- calls against the provider ----


@pytest.fixture(scope="module")
def member(provider):
    """A mesh node of the provider's org: adopted, paired with the provider,
    started, holding the provider's entity pinned, and told of its
    services. The tests share it; the revocation test comes last."""
    me = OrvMesh("127.0.0.1:0", PSK, identity_seed=provider.member_seed)
    try:
        orv.install_org_authority(me, str(provider.dir / "member"))
        t = threading.Thread(target=me.accept, args=(provider.node_id,))
        t.start()
        time.sleep(0.05)
        assert provider.ask(f"connect {me.local_addr} {me.public_key} {me.node_id}") == "connected"
        t.join(30)
        me.start()
        assert provider.ask("start") == "started"
        assert provider.ask(f"prove {me.node_id}") == "proved"
        assert provider.ask("announce") == "announced"
        yield me
    finally:
        me.shutdown()


def bound(cls, mesh, provider, **kw):
    """A client once the provider's services are listed for it."""
    client = cls.bind(mesh, provider.creds(**kw))
    if cls is OrgClient:
        assert eventually(lambda: _listed(client), timeout=30)
    return client


def _listed(client):
    try:
        client.call("echo", b"")
        return True
    except OrgDiscoveryError:
        return False


@needs_authority
def test_calls_of_every_shape(provider, member):
    with bound(OrgClient, member, provider) as client:
        assert client.caller == member.entity_id
        assert client.acting_org == provider.read("member.membership")[:32]
        assert client.call("echo", b"hi") == b"ok:hi"
        assert client.call("echo", b"") == b"ok:"
        assert provider.ask("seen").split()[2] == client.caller.hex()

        stream = client.call_streaming("down", b"x")
        assert not stream.flow_controlled()
        assert list(stream) == [b"x", b"x", b"x"]
        stream.close()
        up = client.call_client_stream("up")
        up.send(b"a")
        up.send(b"bc")
        assert up.finish() == b"abc"
        assert client.call_client_stream("up").finish() == b""
        with client.call_duplex("both") as duplex:
            duplex.send(b"one")
            assert next(duplex) == b"one"
            duplex.send(b"two")
            duplex.finish_sending()
            assert list(duplex) == [b"two"]

        # A protected call always has a deadline: 0 is the 300 s default.
        left = int(client.call("when", b""))
        assert 250_000 < left <= 300_000, left

        with pytest.raises(OrgDiscoveryError) as e:
            client.call("nobody", b"")
        assert re.fullmatch(r"org:discovery:no_authorized_provider: org discovery: no authorized provider for "
                            r"capability [0-9a-f]{64} \(0 private candidate\(s\) considered\)", str(e.value))


@needs_authority
def test_refusals_take_their_org_form(provider, member):
    client = bound(OrgClient, member, provider)
    cases = [
        (b"\x01", OrgAdmissionDeniedError, "org:admission_denied:not_supported"),
        (b"\x02", OrgAdmissionDeniedError, "org:admission_denied:unavailable"),
        (b"\x00", OrgAdmissionDeniedError, DENIED),
        (b"\x03", OrgAdmissionDeniedError, DENIED),
        (b"", OrgAdmissionDeniedError, DENIED),
        (b"ab", OrgAdmissionDeniedError, DENIED),
    ]
    for request, exc, text in cases:
        with pytest.raises(exc) as e:
            client.call("refuse", request)
        assert str(e.value) == text, request
    with pytest.raises(OrgError) as e:
        client.call("refuse", b"s8")
    assert str(e.value).startswith("org:rpc:capability_denied: rpc: ")
    with pytest.raises(OrgError) as e:
        client.call("refuse", b"s10")
    assert type(e.value) is OrgError
    assert str(e.value).startswith("org:rpc:server_error: rpc: ")
    client.close()


@needs_authority
def test_async_calls_of_every_shape(provider, member):
    client = bound(OrgClient, member, provider)
    client.close()

    async def main():
        with AsyncOrgClient.bind(member, provider.creds()) as c:
            stream = await c.call_streaming("down", b"y")
            assert [x async for x in stream] == [b"y", b"y", b"y"]
            up = await c.call_client_stream("up")
            await up.send(b"p")
            await up.send(b"q")
            assert await up.finish() == b"pq"
            duplex = await c.call_duplex("both", deadline_ms=60_000)
            await duplex.send(b"z")
            assert await duplex.__anext__() == b"z"
            await duplex.finish_sending()
            assert [x async for x in duplex] == []
            with pytest.raises(OrgDiscoveryError, match="no_authorized_provider"):
                await c.call_streaming("nobody", b"")
            with pytest.raises(TypeError) as e:
                c.call_streaming("down", bytearray(b"x"))
            assert "while processing 'request'" in e.value.__notes__
            with pytest.raises(OverflowError) as e:
                c.call_duplex("both", deadline_ms=-1)
            assert "while processing 'deadline_ms'" in e.value.__notes__
        assert c.is_closed
        with pytest.raises(OrgCredentialsError) as e:
            c.call_duplex("both")
        assert str(e.value) == CLOSED

    asyncio.run(main())

    # Outside a running loop the verb is refused by asyncio, after its token
    # was drawn from the one counter the sync client reserves from too.
    sync = OrgClient.bind(member, provider.creds())
    c = AsyncOrgClient.bind(member, provider.creds())
    before = sync.reserve_cancel_token()
    with pytest.raises(RuntimeError):
        c.call_duplex("both")
    assert sync.reserve_cancel_token() == before + 2
    c.close()
    sync.close()


@needs_authority
def test_closing_and_arguments(provider, member):
    client = bound(OrgClient, member, provider)
    for call, exc, name in [
        (lambda: client.call("echo", bytearray(b"x")), TypeError, "request"),
        (lambda: client.call("echo", "x"), TypeError, "request"),
        (lambda: client.call(1, b"x"), TypeError, "service"),
        (lambda: client.call_streaming("down", b"x", deadline_ms=-1), OverflowError, "deadline_ms"),
        (lambda: client.call_duplex("both", cancel_token=2**64), OverflowError, "cancel_token"),
        (lambda: client.cancel(-1), OverflowError, "token"),
    ]:
        with pytest.raises(exc) as e:
            call()
        assert f"while processing '{name}'" in e.value.__notes__

    first = client.reserve_cancel_token()
    assert client.reserve_cancel_token() > first >= 1
    assert client.cancel(0) is None

    # A call open when the client closes goes on; later calls are refused.
    duplex = client.call_duplex("both")
    client.close()
    assert client.is_closed
    assert client.close() is None
    duplex.send(b"still")
    assert next(duplex) == b"still"
    duplex.close()
    for use in (lambda: client.call("echo", b""), lambda: client.call_streaming("down", b""),
                lambda: client.caller, lambda: client.acting_org, client.reserve_cancel_token,
                lambda: client.cancel(5)):
        with pytest.raises(OrgCredentialsError) as e:
            use()
        assert str(e.value) == CLOSED
    with pytest.raises(TypeError):
        client.call("echo", bytearray())  # arguments are checked before the closed state
    with client as same:
        assert same is client


@needs_authority
def test_waits_release_the_interpreter_lock_and_deadlines_stay_in_range(provider, member):
    client = bound(OrgClient, member, provider)
    sink, stream = client.call_duplex("both").into_split()
    got = []
    t = threading.Thread(target=lambda: got.append(next(stream)))
    t.start()
    # While the other thread waits for an item, this one runs Python and
    # sends the item it waits for.
    counted = sum(1 for _ in range(200000))
    assert counted == 200000 and t.is_alive()
    sink.send(b"x")
    t.join(30)
    assert got == [b"x"]
    sink.close()
    stream.close()
    # A lifetime past the clock's range is refused before anything is sent.
    with pytest.raises(OrgError) as e:
        client.call_streaming("down", b"x", deadline_ms=2**64 - 1)
    assert str(e.value) == ("org:rpc:codec_encode: rpc: codec (Encode): deadline_ms 18446744073709551615 is "
                            "past the range of the clock")
    client.close()


def ends_cancelled(duplex):
    """Echoes on `duplex` until its call ends as cancelled. The cancel
    reaches the call from the token's watcher: an echo already on its way may
    still come back first."""
    with pytest.raises(OrgError) as e:
        for _ in range(500):
            duplex.send(b"b")
            next(duplex)
            time.sleep(0.01)
    assert str(e.value).startswith("org:rpc:cancelled: ")


@needs_authority
def test_a_cancelled_token_ends_its_call(provider, member):
    client = bound(OrgClient, member, provider)
    token = client.reserve_cancel_token()
    duplex = client.call_duplex("both", cancel_token=token)
    duplex.send(b"a")
    assert next(duplex) == b"a"
    client.cancel(token)
    ends_cancelled(duplex)
    client.close()


@needs_authority
def test_a_token_fired_before_its_call_opens_ends_the_call(provider, member):
    client = bound(OrgClient, member, provider)
    token = client.reserve_cancel_token()
    client.cancel(token)
    # The open still returns a handle; the call is torn down once it opened.
    duplex = client.call_duplex("both", cancel_token=token)
    ends_cancelled(duplex)
    duplex.close()
    # The client itself goes on calling.
    assert client.call("echo", b"x") == b"ok:x"
    client.close()


def link(mesh, peer):
    """Connects a Python mesh and a provider process, starts both and has
    them pin each other's entity; the provider then announces."""
    t = threading.Thread(target=mesh.accept, args=(peer.node_id,))
    t.start()
    time.sleep(0.05)
    assert peer.ask(f"connect {mesh.local_addr} {mesh.public_key} {mesh.node_id}") == "connected"
    t.join(30)
    mesh.start()
    assert peer.ask("start") == "started"
    assert peer.ask(f"prove {mesh.node_id}") == "proved"
    assert peer.ask("announce") == "announced"


def dial(mesh, peer):
    """A running Python mesh dials a fresh provider process, which then
    starts, pins the mesh's entity and announces."""
    answers = {}
    t = threading.Thread(target=lambda: answers.setdefault("a", peer.ask(f"accept {mesh.node_id}")))
    t.start()
    time.sleep(0.05)
    mesh.connect(peer.addr, peer.public_key, peer.node_id)
    t.join(30)
    assert answers["a"] == "accepted"
    assert peer.ask("start") == "started"
    assert peer.ask(f"prove {mesh.node_id}") == "proved"
    assert peer.ask("announce") == "announced"


def link_providers(first, second):
    """Connects a running provider process to a fresh one (which accepts)
    and starts the fresh one; it then announces."""
    answers = {}
    t = threading.Thread(target=lambda: answers.setdefault("a", second.ask(f"accept {first.node_id}")))
    t.start()
    time.sleep(0.05)
    assert first.ask(f"connect 127.0.0.1:{second.port} {second.public_key} {second.node_id}") == "connected"
    t.join(30)
    assert answers["a"] == "accepted"
    assert second.ask("start") == "started"
    assert second.ask("announce") == "announced"


@pytest.fixture(scope="module")
def foreign(provider):
    """A mesh node of org B, linked to the provider like the member."""
    me = OrvMesh("127.0.0.1:0", PSK, identity_seed=provider.foreign_seed)
    try:
        orv.install_org_authority(me, str(provider.dir / "foreign"))
        link(me, provider)
        yield me
    finally:
        me.shutdown()


def foreign_creds(provider, *services, secrets=True):
    grants = [provider.read(f"foreign.{s}.grant") for s in services]
    paths = [str(provider.dir / f"foreign.{s}.secret") for s in services if secrets and s != "xgsvc"]
    return provider.creds("foreign", grants=grants, secrets=paths)


def listed(client, service, request=b""):
    """Calls `service` once its provider is discovered; the reply."""
    out = []

    def once():
        try:
            out.append(client.call(service, request))
            return True
        except OrgDiscoveryError:
            return False
    assert eventually(once, timeout=30), f"{service} never discovered"
    return out[0]


@needs_authority
def test_granted_calls_between_processes(provider, foreign):
    """A member of org B holding org A's grants (and their audience secrets)
    finds the provider under each grant and is admitted by it."""
    with OrgClient.bind(foreign, foreign_creds(provider, "gsvc", "gboth")) as client:
        # The provider's records for a grant's audience are opened by a node
        # that holds it: the provider announces again once the binding
        # installed it.
        assert provider.ask("announce") == "announced"
        assert listed(client, "gsvc", b"hi") == b"g:hi"
        assert provider.seen()[1] == foreign.entity_id.hex()
        with client.call_duplex("gboth") as duplex:
            duplex.send(b"one")
            assert next(duplex) == b"one"
            duplex.finish_sending()
            assert list(duplex) == []
        # Same-org services are not the grant's: nothing is found for them.
        with pytest.raises(OrgDiscoveryError, match="no_authorized_provider"):
            client.call("echo", b"")

        # A second binding of the same grants joins the installs.
        async def main():
            with AsyncOrgClient.bind(foreign, foreign_creds(provider, "gsvc", "gboth")) as c:
                duplex = await c.call_duplex("gboth")
                await duplex.send(b"async")
                assert await duplex.__anext__() == b"async"
                await duplex.finish_sending()
                assert [x async for x in duplex] == []
        asyncio.run(main())

    # Without the grants the provider is not found at all.
    with OrgClient.bind(foreign, provider.creds("foreign")) as client:
        with pytest.raises(OrgDiscoveryError) as e:
            client.call("gsvc", b"")
        assert str(e.value).endswith("(0 private candidate(s) considered)")


@needs_authority
def test_call_exported_reaches_the_subnet_exported_provider(provider, member, foreign):
    """The exported services are found on the public plane and trusted
    through the provider's verified owner org: its own org needs no grant,
    another org needs one grant of the provider's org."""
    with OrgClient.bind(member, provider.creds()) as client:
        assert eventually(lambda: _exported(client, "xsvc", b"hi") == b"x:hi", timeout=30)
        before = provider.seen()[0]
        assert client.call_exported("xsvc", b"") == b"x:"
        assert provider.seen() == (before + 1, client.caller.hex())
        with pytest.raises(OrgDiscoveryError) as e:
            client.call_exported("nobody", b"")
        assert re.fullmatch(r"org:discovery:no_authorized_provider: org discovery: no authorized provider for "
                            r"capability [0-9a-f]{64} \(0 private candidate\(s\) considered\)", str(e.value))
        # Exported services are not privately listed.
        with pytest.raises(OrgDiscoveryError):
            client.call("xsvc", b"")
        for bad, name in ((bytearray(b"x"), "request"), ("x", "request")):
            with pytest.raises(TypeError) as e:
                client.call_exported("xsvc", bad)
            assert f"while processing '{name}'" in e.value.__notes__
    with pytest.raises(OrgCredentialsError) as e:
        client.call_exported("xsvc", b"")
    assert str(e.value) == CLOSED

    with OrgClient.bind(foreign, foreign_creds(provider, "xgsvc")) as client:
        assert eventually(lambda: _exported(client, "xgsvc", b"q") == b"xg:q", timeout=30)
        assert provider.seen()[1] == foreign.entity_id.hex()
        # The same-org export: the provider is a candidate, but no grant
        # authorizes it.
        with pytest.raises(OrgDiscoveryError) as e:
            client.call_exported("xsvc", b"")
        assert str(e.value).endswith("(1 private candidate(s) considered)")
    with OrgClient.bind(foreign, provider.creds("foreign")) as client:
        with pytest.raises(OrgDiscoveryError) as e:
            client.call_exported("xgsvc", b"")
        assert str(e.value).endswith("(1 private candidate(s) considered)")


def _exported(client, service, request):
    try:
        return client.call_exported(service, request)
    except OrgDiscoveryError:
        return None


@needs_authority
def test_call_exported_skips_a_provider_announced_by_an_unpinned_entity(provider, member, tmp_path):
    """A second provider of the org, linked only to the first: its verified
    announcement reaches the member relayed, but no session pins its entity,
    so it is no candidate; the first provider stays the one reached."""
    second = Provider(provider.dir, second=True)
    try:
        link_providers(provider, second)
        assert eventually(lambda: second.node_id in member.find_nodes({"require_tags": ["orvrpc:ysvc"]}),
                          timeout=30), "the relayed announcement never reached the member"
        with OrgClient.bind(member, provider.creds()) as client:
            with pytest.raises(OrgDiscoveryError) as e:
                client.call_exported("ysvc", b"")
            assert str(e.value).endswith("(0 private candidate(s) considered)")
            assert client.call_exported("xsvc", b"a") == b"x:a"
        assert second.seen()[0] == 0
    finally:
        second.quit()


@needs_authority
def test_an_unsensed_call_reaches_the_lower_entity_once_per_call(provider, member):
    """Two providers of "pick", both linked to the member: each call goes to
    the lower entity id, and exactly one request leaves per call."""
    third = Provider(provider.dir, second=True)
    try:
        dial(member, third)
        lower = min(provider.entity, third.entity)
        with OrgClient.bind(member, provider.creds()) as client:
            assert eventually(lambda: _picked(client) == lower.hex(), timeout=30)
            before = provider.seen()[0] + third.seen()[0]
            for i in range(5):
                assert client.call("pick", str(i).encode()) == (lower.hex() + str(i)).encode()
            assert provider.seen()[0] + third.seen()[0] == before + 5
    finally:
        third.quit()


def _picked(client):
    try:
        return client.call("pick", b"").decode()
    except OrgDiscoveryError:
        return None


@needs_authority
def test_a_revoked_member_is_refused_mid_call_and_after(provider, member):
    client = bound(OrgClient, member, provider)
    duplex = client.call_duplex("both")
    duplex.send(b"before")
    assert next(duplex) == b"before"
    assert provider.ask(f"revoke {client.caller.hex()}") == "revoked"
    with pytest.raises(OrgAdmissionDeniedError) as e:
        duplex.send(b"after")
        next(duplex)
    assert str(e.value) == DENIED
    with pytest.raises(OrgAdmissionDeniedError) as e:
        client.call("echo", b"x")
    assert str(e.value) == DENIED
    client.close()
