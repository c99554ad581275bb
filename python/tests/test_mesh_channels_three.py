"""Three processes on 127.0.0.1: a C publisher (tests/c/mesh_peer_c11.c), a
Python subscriber in this process and one in a child process
(mesh_child.py). A channel with token roots refuses a subscriber without a
token and one whose token comes from another root, accepts chains from the
listed root, and the publish report counts both subscribers. Queue groups
across processes under a C and a Python publisher, joined by core nodes
(tests/channel_member_peer.cpp; neither face joins one): the members of a
group share the events, a plain subscriber gets them all."""

import base64
import json
import os
import pathlib
import subprocess
import sys
import threading
import time

import pytest

from orv import AsyncOrvMesh, ChannelAuthError, ChannelError, Identity, OrvMesh
from test_mesh_channels import _events
from build_tree import built
from c_mesh_node import LineChild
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


def _shared_between(local, child, want, wait=15.0):
    """What a local node and the child process receive until `want` events
    arrived between them, then a short quiet spell for any extra copy."""
    here, there = [], []
    deadline = time.monotonic() + wait
    while len(here) + len(there) < want and time.monotonic() < deadline:
        here += _events(local, want, wait=0.1)
        there += json.loads(child.ask("events 1000 0.1").split(" ", 1)[1])
    here += _events(local, want, wait=0.3)
    there += json.loads(child.ask("events 1000 0.3").split(" ", 1)[1])
    return here, there


def _c_received(c, want, wait):
    """The payloads a C node took from its shards until `want` arrived."""
    return sorted(base64.b64decode(e["payload_b64"]) for e in c.received(want, wait))


class GroupMember(LineChild):
    """A core node in a process of its own (tests/channel_member_peer.cpp)
    that joins a queue group: neither face does."""

    def __init__(self):
        self.proc = subprocess.Popen([str(built("tests", "orv_channel_member_peer")), PSK], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True, bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key = int(ready[1]), ready[2]
        self.addr = f"127.0.0.1:{ready[3]}"

    def received(self, wait_ms):
        return self.ask(f"received {wait_ms}").split()[1:]


def _members_received(members, want, wait=15.0):
    """What the members of a group receive until `want` events arrived
    between them, then a short quiet spell for any extra copy."""
    got = [[] for _ in members]
    deadline = time.monotonic() + wait
    while sum(map(len, got)) < want and time.monotonic() < deadline:
        got = [g + m.received(100) for g, m in zip(got, members)]
    return [g + m.received(300) for g, m in zip(got, members)]


def test_c_publisher_queue_group_across_processes(three):
    """Two members of one queue group, each in a process of its own, get
    each event of a C publisher exactly once between them; the Python
    subscribers here and in the child get them all. Python's subscribe names
    no queue group."""
    c, local, child = three
    members = [GroupMember(), GroupMember()]
    try:
        for m in members:
            c.send(f"accept {m.node_id}")
            assert m.ask(f"connect {c.addr} {c.public_key} {c.node_id}") == "connected"
            assert c.answer().startswith("accepted ")
        c.send(f"accept {local.node_id}")
        local.connect(c.addr, c.public_key, c.node_id)
        assert c.answer().startswith("accepted ")
        local.start()
        c.send(f"accept {child.node_id}")
        assert child.ask(f"connect {c.addr} {c.public_key} {c.node_id}") == "connected"
        assert c.answer().startswith("accepted ")
        assert child.ask("start") == "started"
        for m in members:
            assert m.ask("start") == "started"
        assert c.ask("start") == "started 0"
        assert c.ask('register {"name":"jobs"}') == "registered 0"

        with pytest.raises(TypeError, match="queue_group"):
            local.subscribe_channel(c.node_id, "jobs", queue_group="workers")
        for m in members:
            assert m.ask(f"subscribe {c.node_id} jobs workers") == "subscribed"
        local.subscribe_channel(c.node_id, "jobs")
        assert child.ask(f"subscribe {c.node_id} jobs") == "subscribed"

        sent = [f"e{i}" for i in range(20)]
        for text in sent:
            report = json.loads(c.ask(f"publish jobs {text}").split(" ", 1)[1])
            assert report == {"attempted": 3, "delivered": 3, "errors": []}
        assert sorted(_events(local, 20, wait=15)) == sorted(sent)
        there = []
        deadline = time.monotonic() + 15
        while len(there) < 20 and time.monotonic() < deadline:
            there += json.loads(child.ask("events 1000 0.1").split(" ", 1)[1])
        assert sorted(there) == sorted(sent)
        got = _members_received(members, 20)
        assert sorted(got[0] + got[1]) == sorted(sent)
        assert got[0] and got[1]  # the publisher takes the members in turn
    finally:
        for m in members:
            m.kill()


def test_python_publisher_queue_group_across_processes():
    """The reverse: a Python publisher, two member processes in one queue
    group and a C process subscribed plainly; neither Python face joins a
    group."""
    members = [GroupMember(), GroupMember()]
    plain = CNode()
    py = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    extra = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=30000)
    try:
        for n in members + [plain]:
            n.send(f"accept {py.node_id}")
            py.connect(n.addr, n.public_key, n.node_id)
            assert n.answer().startswith("accepted")
        got = {}
        t = threading.Thread(target=lambda: got.setdefault("a", py.accept(extra.node_id)))
        t.start()
        time.sleep(0.05)
        extra.connect(py.local_addr, py.public_key, py.node_id)
        t.join(30)
        py.start()
        extra.start()
        for m in members:
            assert m.ask("start") == "started"
        assert plain.ask("start") == "started 0"
        py.register_channel("jobs")
        for m in members:
            assert m.ask(f"subscribe {py.node_id} jobs workers") == "subscribed"
        assert plain.ask(f"subscribe {py.node_id} jobs") == "subscribed 0"

        sent = [f"e{i}" for i in range(20)]
        for text in sent:
            assert py.publish("jobs", text.encode()) == {"attempted": 2, "delivered": 2, "errors": []}

        assert _c_received(plain, 20, 15) == sorted(t.encode() for t in sent)
        shared = _members_received(members, 20)
        assert sorted(shared[0] + shared[1]) == sorted(sent)
        assert shared[0] and shared[1]

        # Neither Python face names a queue group.
        with pytest.raises(TypeError, match="queue_group"):
            AsyncOrvMesh(extra).subscribe_channel(py.node_id, "jobs", queue_group="workers")
        # A registry without the name: UnknownChannel, not an authorization error.
        with pytest.raises(ChannelError, match="^channel: unknown channel$") as unknown:
            extra.subscribe_channel(py.node_id, "nothing")
        assert not isinstance(unknown.value, ChannelAuthError)
        assert py.publish("jobs", b"x") == {"attempted": 2, "delivered": 2, "errors": []}
    finally:
        for n in (extra, py):
            n.shutdown()
        for n in members + [plain]:
            n.kill()


def test_c_publisher_report_per_failure_policy(three):
    """The report of a C publisher to two Python subscribers (this process and
    the child) under each failure policy, for a payload that fits one packet
    and for one that is a byte too large for every subscriber."""
    c, local, child = three
    c.send(f"accept {local.node_id}")
    local.connect(c.addr, c.public_key, c.node_id)
    assert c.answer().startswith("accepted ")
    c.send(f"accept {child.node_id}")
    assert child.ask(f"connect {c.addr} {c.public_key} {c.node_id}") == "connected"
    assert c.answer().startswith("accepted ")
    local.start()
    assert child.ask("start") == "started"
    assert c.ask("start") == "started 0"
    assert c.ask('register {"name":"news"}') == "registered 0"
    local.subscribe_channel(c.node_id, "news")
    assert child.ask(f"subscribe {c.node_id} news") == "subscribed"

    def report(size, policy):
        options = "" if policy is None else " " + json.dumps({"on_failure": policy}, separators=(",", ":"))
        answer = c.ask(f"publish_size news {size}{options}")
        return json.loads(answer.split(" ", 1)[1]) if answer.startswith("report ") else answer

    for policy in (None, "best_effort", "fail_fast", "collect"):
        assert report(8104, policy) == {"attempted": 2, "delivered": 2, "errors": []}, policy
    here = _events(local, 4, wait=10)
    there = json.loads(child.ask("events 4 10").split(" ", 1)[1])
    assert len(here) == len(there) == 4

    too_large = ("connection error: publish payload of 8109 bytes exceeds the 8108-byte single-packet limit; "
                 "nothing was sent")
    collected = report(8105, "collect")
    assert (collected["attempted"], collected["delivered"]) == (2, 0)
    assert sorted(e["node_id"] for e in collected["errors"]) == sorted([local.node_id, child.node_id])
    assert [e["message"] for e in collected["errors"]] == [too_large, too_large]
    fast = report(8105, "fail_fast")
    assert (fast["attempted"], fast["delivered"], len(fast["errors"])) == (2, 0, 1)
    assert fast["errors"][0] == collected["errors"][0]  # the first in subscriber order
    for policy in (None, "best_effort"):
        assert report(8105, policy) == "error -115", policy
    # Nothing of the refused payloads arrived.
    assert _events(local, 1, wait=0.3) == []
    assert json.loads(child.ask("events 1 0.3").split(" ", 1)[1]) == []
