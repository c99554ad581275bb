"""A Python device joins a core operator running as its own process
(tests/enroll_operator.cpp): the chain verifies under the root, both sides
show one fingerprint, the operator lists the device, and a used invite is
refused with the operator's reason."""

import subprocess

import pytest

from orv import OrvMesh
from orv._orv import DelegationChain, Identity, RevocationRegistry, fingerprint
from c_mesh_node import child_path

PSK = "3d" * 32


class Operator:
    def __init__(self, state_dir):
        path = child_path().with_name("orv_enroll_operator")
        assert path.exists(), f"{path} is not built"
        self.proc = subprocess.Popen([str(path), PSK, str(state_dir)], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.fingerprint = ready[1]

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        return self.proc.stdout.readline().rstrip("\n")

    def close(self):
        self.proc.stdin.close()
        self.proc.wait(60)


@pytest.fixture
def operator(tmp_path):
    op = Operator(tmp_path)
    yield op
    op.close()


def test_python_device_joins_a_core_operator(operator):
    mesh = OrvMesh("127.0.0.1:0", PSK, permissive_channels=True)
    mesh.start()
    try:
        device = Identity.generate()
        invite = operator.ask("invite").split(" ", 1)[1]
        chain = mesh.join(device, invite, "py-device", ["python"])
        assert isinstance(chain, DelegationChain) and chain.leaf == device.entity_id
        assert fingerprint(chain.root) == operator.fingerprint
        assert chain.verify(device.entity_id, chain.root, RevocationRegistry())
        listed = operator.ask("devices").split()
        assert listed[1] == "1" and listed[2] == device.entity_id.hex()
        with pytest.raises(RuntimeError) as e:
            mesh.join(Identity.generate(), invite, "again", [])
        assert str(e.value) == "enrollment rejected (code 2): no outstanding invite matches this request"
        with pytest.raises(RuntimeError) as e:
            mesh.join(device, "orv-invite:", "x", [])
        assert str(e.value) == "invalid invite string: malformed invite token: truncated"
        with pytest.raises(TypeError):
            mesh.join(device, invite, "x", "tags")
    finally:
        mesh.shutdown()
