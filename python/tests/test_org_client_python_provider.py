"""Org clients from Python against org services served from Python in
another process (org_provider_child.py): a member of the provider's org
reaches its same-org services of every shape, a member of an org holding the
provider's grants (with their audience secrets) reaches the granted ones,
from OrgClient and AsyncOrgClient alike, and each handler sees the caller's
entity. The authority directories, credentials and grants come from the core
provisioning program (tests/orv_org_call_peer)."""

import asyncio
import pathlib
import subprocess
import sys
import threading
import time

import pytest

import orv
from orv import AsyncOrgClient, MeshRpc, OrgClient, OrgCredentials, OrgDiscoveryError, OrvMesh
from c_mesh_node import LineChild
from mesh_helpers import eventually
from build_tree import built

PSK = "6d" * 32
PROVIDER_ORG = "11" * 32
GRANTEE_ORG = "12" * 32
PROVIDER_SEED = "c1" * 32
MEMBER_SEED = "c2" * 32
GRANTEE_SEED = "c3" * 32
GRANTED = ("gsvc", "gdown", "gup", "gboth")
needs_authority = pytest.mark.skipif(not hasattr(orv, "install_org_authority"),
                                     reason="install_org_authority is not in this build")


def peer_path():
    return built("tests", "orv_org_call_peer")


def peer_run(*args):
    out = subprocess.run([str(peer_path()), *map(str, args)], capture_output=True, text=True, timeout=60, check=True)
    return out.stdout.split("\n")[:-1]


class PythonProvider(LineChild):
    def __init__(self, authority, grants):
        child = pathlib.Path(__file__).with_name("org_provider_child.py")
        args = [sys.executable, str(child), PSK, PROVIDER_SEED, str(authority)]
        args += [f"{g.hex()}={s}" for g, s in grants]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.entity = bytes.fromhex(ready[4])

    def seen(self, service):
        words = self.ask(f"seen {service}").split()
        return int(words[1]), words[2]


def adopted(tmp, name, org, seed):
    """A mesh of that identity with its node authority, and its org
    credentials' (membership, dispatcher) bytes."""
    words = peer_run("provision", tmp / name, org, seed)[0].split()
    assert words[0] == "provisioned", words
    assert peer_run("credentials", tmp / name, org, seed)[0].split()[0] == "credentials"
    mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=bytes.fromhex(seed))
    orv.install_org_authority(mesh, str(tmp / name))
    return mesh, (tmp / f"{name}.membership").read_bytes(), (tmp / f"{name}.dispatcher").read_bytes()


@pytest.fixture(scope="module")
def world(tmp_path_factory):
    tmp = tmp_path_factory.mktemp("pyorg")
    assert peer_run("provision", tmp / "provider", PROVIDER_ORG, PROVIDER_SEED)[0].startswith("provisioned ")
    granted = []
    for i, service in enumerate(GRANTED):
        secret = tmp / f"{service}.secret"
        (line,) = peer_run("grant", f"issuer={PROVIDER_ORG}", f"grantee={GRANTEE_ORG}", f"service={service}",
                           f"id={0x21 + i}", f"secret={secret}")
        granted.append((bytes.fromhex(line.split()[1]), secret))
    provider = PythonProvider(tmp / "provider", granted)
    meshes = []
    hellos = []
    try:
        member = adopted(tmp, "member", PROVIDER_ORG, MEMBER_SEED)
        meshes.append(member[0])
        grantee = adopted(tmp, "grantee", GRANTEE_ORG, GRANTEE_SEED)
        meshes.append(grantee[0])
        for mesh in meshes:
            t = threading.Thread(target=mesh.accept, args=(provider.node_id,))
            t.start()
            time.sleep(0.05)
            assert provider.ask(f"connect {mesh.local_addr} {mesh.public_key} {mesh.node_id}") == "connected"
            t.join(30)
            mesh.start()
            hellos.append(MeshRpc(mesh).serve("hello", lambda request: b"hello"))
        assert provider.ask("start") == "started"
        # Each member pins the provider's entity when the provider proves it
        # on calling the member.
        for mesh in meshes:
            assert provider.ask(f"prove {mesh.node_id}") == "proved"
        assert provider.ask("announce") == "announced"
        yield {"provider": provider, "member": member, "grantee": grantee, "granted": granted}
    finally:
        for h in hellos:
            h.close()
        for mesh in meshes:
            mesh.shutdown()
        provider.quit()


def first_call(world, client, service, request):
    """The first call's reply once discovery lists the provider."""
    out = []

    def once():
        try:
            out.append(client.call(service, request))
            return True
        except OrgDiscoveryError:
            return False
    assert eventually(once, timeout=30, step=0.2), f"{service} never discovered"
    return out[0]


@needs_authority
def test_a_member_reaches_every_same_org_shape_of_a_python_provider(world):
    provider = world["provider"]
    mesh, membership, dispatcher = world["member"]
    with OrgClient.bind(mesh, OrgCredentials(membership, dispatcher, [], [])) as client:
        assert first_call(world, client, "svc", b"hi") == b"ok:hi"
        assert provider.seen("svc")[1] == mesh.entity_id.hex()
        stream = client.call_streaming("down", b"x")
        assert list(stream) == [b"x0", b"x1", b"x2"]
        stream.close()
        up = client.call_client_stream("up")
        up.send(b"a")
        up.send(b"b")
        assert up.finish() == b"a+b"
        with client.call_duplex("both") as duplex:
            duplex.send(b"one")
            assert next(duplex) == b"ONE"
            duplex.send(b"two")
            duplex.finish_sending()
            assert list(duplex) == [b"TWO"]
        assert list(client.call_streaming("adown", b"q")) == [b"aq0", b"aq1"]
        for service in ("down", "up", "both", "adown"):
            assert provider.seen(service) == (1, mesh.entity_id.hex()), service
        # The granted services are not this org's to call.
        with pytest.raises(OrgDiscoveryError, match="no_authorized_provider"):
            client.call("gsvc", b"")

    async def main():
        with AsyncOrgClient.bind(mesh, OrgCredentials(membership, dispatcher, [], [])) as c:
            stream = await c.call_streaming("down", b"y")
            assert [x async for x in stream] == [b"y0", b"y1", b"y2"]
            up = await c.call_client_stream("up")
            await up.send(b"p")
            await up.send(b"q")
            assert await up.finish() == b"p+q"
            duplex = await c.call_duplex("both")
            await duplex.send(b"z")
            assert await duplex.__anext__() == b"Z"
            await duplex.finish_sending()
            assert [x async for x in duplex] == []
    asyncio.run(main())
    assert provider.seen("both") == (2, mesh.entity_id.hex())


@needs_authority
def test_a_granted_orgs_member_reaches_the_granted_shapes_only(world):
    provider = world["provider"]
    mesh, membership, dispatcher = world["grantee"]
    grants = [g for g, _ in world["granted"]]
    secrets = [str(s) for _, s in world["granted"]]
    with OrgClient.bind(mesh, OrgCredentials(membership, dispatcher, grants, secrets)) as client:
        # The provider's records for a grant's audience are opened by a node
        # holding it: the provider announces again once the binding
        # installed the audiences.
        assert provider.ask("announce") == "announced"
        assert first_call(world, client, "gsvc", b"hi") == b"g:hi"
        assert provider.seen("gsvc")[1] == mesh.entity_id.hex()
        assert list(client.call_streaming("gdown", b"x")) == [b"x0", b"x1", b"x2"]
        up = client.call_client_stream("gup")
        up.send(b"c")
        up.send(b"d")
        assert up.finish() == b"c+d"
        with client.call_duplex("gboth") as duplex:
            duplex.send(b"one")
            assert next(duplex) == b"ONE"
            duplex.finish_sending()
            assert list(duplex) == []
        for service in ("gdown", "gup", "gboth"):
            assert provider.seen(service)[1] == mesh.entity_id.hex(), service
        with pytest.raises(OrgDiscoveryError, match="no_authorized_provider"):
            client.call("svc", b"")

        # A second binding of the same grants, while the first holds their
        # audiences, finds the provider under them at once.
        async def main():
            with AsyncOrgClient.bind(mesh, OrgCredentials(membership, dispatcher, grants, secrets)) as c:
                duplex = await c.call_duplex("gboth")
                await duplex.send(b"async")
                assert await duplex.__anext__() == b"ASYNC"
                await duplex.finish_sending()
                assert [x async for x in duplex] == []
                up = await c.call_client_stream("gup")
                await up.send(b"e")
                assert await up.finish() == b"e"
        asyncio.run(main())

    # Without the grants the provider is no candidate at all.
    with OrgClient.bind(mesh, OrgCredentials(membership, dispatcher, [], [])) as client:
        with pytest.raises(OrgDiscoveryError) as e:
            client.call("gsvc", b"")
        assert str(e.value).endswith("(0 private candidate(s) considered)")
