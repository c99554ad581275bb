"""A Python operator (OperatorEnrollment + OrvMesh.serve_enrollment_auto)
enrolls two Python devices and a core device process (tests/enroll_device.cpp);
approve and handle_join_request answer with the operator's codes."""

import subprocess
import struct

import pytest

from orv import OrvMesh
from orv._orv import (DelegationChain, EnrollmentServeHandle, Identity, InviteToken, JoinOutcome, JoinRequest,
                      OperatorEnrollment, RevocationRegistry, fingerprint)
from c_mesh_node import child_path

PSK = "4e" * 32


def locator(mesh):
    return f"{mesh.local_addr}|{mesh.public_key}|{mesh.node_id}"


@pytest.fixture
def operator(tmp_path):
    root = Identity.generate()
    op = OperatorEnrollment(root, str(tmp_path / "devices.json"), str(tmp_path / "revocations.json"))
    mesh = OrvMesh("127.0.0.1:0", PSK, permissive_channels=True)
    mesh.start()
    handle = mesh.serve_enrollment_auto(op, 3600)
    try:
        yield root, op, mesh, handle
    finally:
        handle.stop()
        mesh.shutdown()


def test_operator_enrolls_python_and_core_devices(operator):
    root, op, mesh, handle = operator
    assert isinstance(handle, EnrollmentServeHandle) and handle.serving
    assert repr(handle) == "EnrollmentServeHandle(serving=true)"
    assert op.root_id == root.entity_id and op.root_fingerprint() == fingerprint(root.entity_id)
    devices = []
    for i in range(2):
        node = OrvMesh("127.0.0.1:0", PSK, permissive_channels=True)
        node.start()
        try:
            dev = Identity.generate()
            invite = op.invite(locator(mesh), 600)
            assert InviteToken.decode(invite.encode()).root_fingerprint() == op.root_fingerprint()
            chain = node.join(dev, invite.encode(), f"py-{i}", ["python"])
            assert chain.verify(dev.entity_id, root.entity_id, RevocationRegistry())
            devices.append(dev.entity_id)
        finally:
            node.shutdown()
    core = child_path().with_name("orv_enroll_device")
    assert core.exists(), f"{core} is not built"
    out = subprocess.run([str(core), PSK, op.invite(locator(mesh), 600).encode()], capture_output=True, text=True,
                         timeout=120).stdout.split()
    assert out[0] == "ok" and out[1] == op.root_fingerprint(), out
    assert op.pending_invites(0) == []
    records = op.devices()
    assert [r.device for r in records] == sorted(devices + [bytes.fromhex(out[2])])
    for r in records:
        assert r.revoked_at is None and not r.is_revoked and r.enrolled_at > 0
        assert repr(r) == f'DeviceRecord(name="{r.name}", device=0x{r.device.hex()}, revoked=false)'
        tags = r.tags
        tags.append("x")
        assert r.tags == (["core"] if r.name == "proc" else ["python"])
    handle.stop()
    assert not handle.serving and repr(handle) == "EnrollmentServeHandle(serving=false)"
    handle.stop()


def test_approve_and_handle_join_request(operator):
    root, op, mesh, _ = operator
    dev = Identity.generate()
    invite = op.invite("rv", 600)
    assert [i.to_bytes() for i in op.pending_invites(0)] == [invite.to_bytes()]
    req = JoinRequest.create(dev, "n", [], invite)
    chain = op.approve(req, 600)
    assert isinstance(chain, DelegationChain) and chain.leaf == dev.entity_id
    with pytest.raises(RuntimeError) as e:
        op.approve(req, 600)
    assert str(e.value) == "no outstanding invite matches this request"
    out = JoinOutcome.from_bytes(op.handle_join_request(req.to_bytes(), 600))
    assert (out.reject_code, out.reject_message) == (2, "no outstanding invite matches this request")
    out = JoinOutcome.from_bytes(op.handle_join_request(b"", 600))
    assert (out.reject_code, out.reject_message) == (1, "malformed join request: truncated")
    fresh = JoinRequest.create(dev, "n", [], op.invite("rv", 600))
    out = JoinOutcome.from_bytes(op.handle_join_request(fresh.to_bytes(), 0))
    assert (out.reject_code, out.reject_message) == (6, "token TTL must be > 0 seconds")
    # A grant the issuer refuses leaves the invite redeemable.
    assert isinstance(op.approve(fresh, 600), DelegationChain)
    other = JoinRequest.create(dev, "n", [], op.invite("rv", 600))
    with pytest.raises(RuntimeError) as e:
        op.approve(other, 31_536_001)
    assert str(e.value) == "token TTL exceeds the maximum of 31536000 seconds"
    # An invite is gone in the second it names, for good.
    zero = op.invite("rv", 0)
    assert zero.to_bytes() in [i.to_bytes() for i in op.pending_invites(0)]
    assert zero.to_bytes() not in [i.to_bytes() for i in op.pending_invites(zero.expires_at)]
    assert zero.to_bytes() not in [i.to_bytes() for i in op.pending_invites(0)]
    with pytest.raises(TypeError):
        op.approve(b"not a request", 600)


def test_devices_errors(tmp_path):
    op = OperatorEnrollment(Identity.generate(), str(tmp_path / "devices.json"), str(tmp_path / "r.json"))
    assert op.devices() == [] and not (tmp_path / "devices.json").exists()
    (tmp_path / "devices.json").write_text("[")
    with pytest.raises(RuntimeError) as e:
        op.devices()
    assert str(e.value).startswith(f"device registry at {tmp_path / 'devices.json'} is corrupt: ")


def test_revoke_and_forget_save_the_registry_also_when_nothing_changes(tmp_path):
    registry = tmp_path / "inventory" / "devices.json"
    op = OperatorEnrollment(Identity.generate(), str(registry), str(tmp_path / "r.json"))
    stranger = Identity.generate().entity_id
    assert op.forget(stranger) is False
    assert registry.exists() and op.devices() == []
    registry.unlink()
    op.revoke(stranger)
    assert registry.exists() and op.devices() == []
    assert (tmp_path / "r.json").exists()


def test_revoke_cuts_a_device_off_and_forget_prunes(tmp_path, operator):
    root, op, mesh, _ = operator
    dev = Identity.generate()
    node = OrvMesh("127.0.0.1:0", PSK, permissive_channels=True)
    node.start()
    try:
        chain = node.join(dev, op.invite(locator(mesh), 600).encode(), "d", [])
        before = op.devices()[0]
        op.revoke(dev.entity_id)
        after = op.devices()[0]
        assert after.is_revoked and isinstance(after.revoked_at, int) and repr(after).endswith("revoked=true)")
        assert not before.is_revoked
        # Verifiers loading the store refuse the grant at once.
        reg = RevocationRegistry()
        reg.load_from_store(str(tmp_path / "revocations.json"))
        assert not chain.verify(dev.entity_id, root.entity_id, reg)
        # A new invite does not bring the revoked device back.
        with pytest.raises(RuntimeError) as e:
            node.join(dev, op.invite(locator(mesh), 600).encode(), "d", [])
        assert str(e.value) == "enrollment rejected (code 7): enrollment denied by the operator"
    finally:
        node.shutdown()
    assert op.forget(dev.entity_id) is True and op.forget(dev.entity_id) is False and op.devices() == []
    with pytest.raises(TypeError):
        op.revoke("00" * 32)


def test_relative_stores_stay_the_files_named_at_construction(tmp_path, monkeypatch):
    # The stores are reopened by path on every call: after the host changed
    # directory a revoked device must not be admitted from an empty store
    # elsewhere, nor its record be lost.
    (tmp_path / "served").mkdir()
    (tmp_path / "elsewhere").mkdir()
    monkeypatch.chdir(tmp_path / "served")
    op = OperatorEnrollment(Identity.generate(), "devices.json", "revocations.json")
    dev = Identity.generate()
    op.approve(JoinRequest.create(dev, "d", [], op.invite("rv", 600)), 600)
    op.revoke(dev.entity_id)
    monkeypatch.chdir(tmp_path / "elsewhere")
    assert [(r.device, r.is_revoked) for r in op.devices()] == [(dev.entity_id, True)]
    with pytest.raises(RuntimeError) as e:
        op.approve(JoinRequest.create(dev, "d", [], op.invite("rv", 600)), 600)
    assert str(e.value) == "enrollment denied by the operator"
    assert op.forget(dev.entity_id) is True and op.devices() == []
    assert list((tmp_path / "elsewhere").iterdir()) == []
    assert (tmp_path / "served" / "revocations.json").exists()
