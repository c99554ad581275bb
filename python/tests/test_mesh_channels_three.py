"""Three processes on 127.0.0.1: a C publisher (tests/c/mesh_peer_c11.c), a
Python subscriber in this process and one in a child process
(mesh_child.py). A channel with token roots refuses a subscriber without a
token and one whose token comes from another root, accepts chains from the
listed root, and the publish report counts both subscribers."""

import json
import os
import pathlib
import subprocess
import sys

import pytest

from orv import ChannelAuthError, Identity, OrvMesh
from test_mesh_channels import _events
from test_mesh_processes import PSK, CNode

CHILD = pathlib.Path(__file__).with_name("mesh_child.py")


class PyChild:
    def __init__(self):
        env = dict(os.environ)
        env["PYTHONPATH"] = os.pathsep.join(p for p in sys.path if p)
        self.proc = subprocess.Popen([sys.executable, str(CHILD), PSK], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1, env=env)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.entity_id = int(ready[1]), ready[2], bytes.fromhex(ready[3])

    def ask(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.proc.stdout.readline().rstrip("\n")

    def close(self):
        if self.proc.poll() is None:
            self.proc.stdin.write("quit\n")
            self.proc.stdin.flush()
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()


@pytest.fixture
def three():
    c = CNode()
    local = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    child = PyChild()
    yield c, local, child
    child.close()
    local.shutdown()
    c.kill()


def test_c_publisher_python_subscribers_in_two_processes(three):
    c, local, child = three
    root = Identity.from_seed(bytes(range(32)))
    stranger = Identity.from_seed(bytes(range(50, 82)))
    c.send(f"accept {local.node_id}")
    local.connect(c.addr, c.public_key, c.node_id)
    assert c.answer().startswith("accepted ")
    c.send(f"accept {child.node_id}")
    assert child.ask(f"connect {c.addr} {c.public_key} {c.node_id}") == "connected"
    assert c.answer().startswith("accepted ")
    local.start()
    assert child.ask("start") == "started"
    assert c.ask("start") == "started 0"

    doc = json.dumps({"name": "vault", "token_roots": [root.entity_id.hex()]}, separators=(",", ":"))
    assert c.ask(f"register {doc}") == "registered 0"
    with pytest.raises(ChannelAuthError, match="^channel: unauthorized$"):
        local.subscribe_channel(c.node_id, "vault")
    assert child.ask(f"subscribe {c.node_id} vault") == "refused ChannelAuthError channel: unauthorized"
    foreign = stranger.issue_token(child.entity_id, ["subscribe"], "vault", 60)
    assert child.ask(f"subscribe {c.node_id} vault {foreign.hex()}") == \
        "refused ChannelAuthError channel: unauthorized"

    local.subscribe_channel(c.node_id, "vault", root.issue_token(local.entity_id, ["subscribe"], "vault", 60))
    good = root.issue_token(child.entity_id, ["subscribe"], "vault", 60)
    assert child.ask(f"subscribe {c.node_id} vault {good.hex()}") == "subscribed"
    assert child.ask(f"subscribe {c.node_id} vault {good.hex()}") == "subscribed"  # again, no second proof

    open_doc = json.dumps({"name": "news"}, separators=(",", ":"))
    assert c.ask(f"register {open_doc}") == "registered 0"
    local.subscribe_channel(c.node_id, "news")
    assert child.ask(f"subscribe {c.node_id} news") == "subscribed"
    report = json.loads(c.ask("publish news hello").split(" ", 1)[1])
    assert report == {"attempted": 2, "delivered": 2, "errors": []}
    assert _events(local, 1) == ["hello"]
    assert json.loads(child.ask("events 1 5").split(" ", 1)[1]) == ["hello"]
    # Nothing else arrives: each subscriber got the event once.
    assert _events(local, 1, wait=0.3) == []
    assert json.loads(child.ask("events 1 0.3").split(" ", 1)[1]) == []
