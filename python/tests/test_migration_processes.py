"""Live migration while serving, across three node processes: A hosts a
Python daemon whose state folds BLAKE3 over the payloads it applies, B
expects it, C (or A, or B) orchestrates, and this process is a client that
sends events to the hosting node's RPC service at about 1,000 a second,
moving to the other node whenever it hears "daemon not found". The
daemon's final state must fold every acknowledged event exactly once, in
order. Also through a lossy, reordering relay between A and B, with large
states, and with A or B killed at a random moment of the migration.

ORV_FULL_SIZE_TESTS=1 runs the 50 MiB state and 30 kills of each node;
by default a 4 MiB state and two kills of each keep the suite quick."""

import os
import pathlib
import random
import signal
import struct
import subprocess
import sys
import threading
import time

import pytest

from orv import MeshRpc, OrvMesh, RpcError
from c_mesh_node import LineChild
from daemon_support import blake3, fold, fold_all
from udp_relay import LossPlan, LossyRelay

HERE = pathlib.Path(__file__).resolve().parent
PSK = "4f" * 32
FULL = os.environ.get("ORV_FULL_SIZE_TESTS") == "1"
KILL_ROUNDS = 30 if FULL else 2
BIG_STATE = (50 << 20) if FULL else (4 << 20)
TIMEOUT_MS = 1500
# A state whose snapshot takes longer to cross than the tests wait before
# stopping the target, so it stops in the middle of the transfer: 8 MiB
# crossed within their 50 ms here, and the target stopped after the source
# had handed the daemon over.
LARGE_STATE = 32 << 20


class Node(LineChild):
    def __init__(self, timeout_ms=TIMEOUT_MS):
        self.proc = subprocess.Popen([sys.executable, str(HERE / "migration_child.py"), PSK, str(timeout_ms)],
                                     stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     env=dict(os.environ, PYTHONPATH=os.pathsep.join(
                                         [str(HERE)] + os.environ.get("PYTHONPATH", "").split(os.pathsep))))
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.public_key, self.port = int(ready[1]), ready[2], int(ready[3])
        self.addr = "127.0.0.1:%d" % self.port

    def state(self, origin):
        words = self.ask("state %d" % origin).split()
        return None if words[0] == "none" else (int(words[1]), bytes.fromhex(words[2]))

    def count(self):
        return int(self.ask("count").split()[1])


def dial(dialer, acceptor, addr=None):
    acceptor.send("accept %d" % dialer.node_id)
    assert dialer.ask("connect %s %s %d" % (addr or acceptor.addr, acceptor.public_key, acceptor.node_id)) == "connected"
    assert acceptor.answer() == "accepted"


class TenPercent(LossPlan):
    """Loses 10% of the datagrams and holds another 10% back behind the next."""

    def apply(self, data):
        roll = self.rng.random()
        if roll < 0.10:
            return []
        if roll > 0.90 and self.held is None:
            self.held = data
            return []
        out = [data]
        if self.held is not None:
            out.append(self.held)
            self.held = None
        return out


class Cluster:
    """A, B and C each in its own process, this process's client mesh, and
    one daemon on A that B expects."""

    def __init__(self, orchestrator="c", pad=0, lossy=False, timeout_ms=TIMEOUT_MS):
        self.a, self.b, self.c = Node(timeout_ms), Node(timeout_ms), Node(timeout_ms)
        self.relay = None
        if lossy:
            self.relay = LossyRelay(self.b.port, seed=11)
            self.relay.plan = TenPercent(11)
        # A dials B (so A can seal the identity for B) and C; B dials C.
        dial(self.a, self.b, self.relay.addr if self.relay else None)
        dial(self.a, self.c)
        dial(self.b, self.c)
        self.client = OrvMesh("127.0.0.1:0", PSK, heartbeat_interval_ms=max(50, timeout_ms // 6),
                              session_timeout_ms=timeout_ms)
        for n in (self.a, self.b):
            t = threading.Thread(target=self.client.accept, args=(n.node_id,))
            t.start()
            time.sleep(0.05)
            assert n.ask("connect %s %s %d" % (self.client.local_addr, self.client.public_key,
                                               self.client.node_id)) == "connected"
            t.join(30)
        self.client.start()
        self.rpc = MeshRpc(self.client)
        orch = {"a": self.a, "b": self.b, "c": self.c}[orchestrator]
        self.orchestrator = orch
        self.a.ask("start %d %d" % (self.b.node_id, self.c.node_id))
        self.b.ask("start")
        self.c.ask("start")
        for n in (self.a, self.b, self.c):
            assert n.ask("pad %d" % pad) == "ok"
        self.origin = int(self.a.ask("spawn " + os.urandom(32).hex()).split()[1])
        expect = "expect %d %d" % (self.origin, self.a.node_id)
        if orch is self.c:
            expect += " %d" % self.c.node_id
        assert self.b.ask(expect) == "expected"
        self.events = []  # (payload, "acked" | "unknown" | "dead"), in the order sent
        self.stop = threading.Event()
        self.host = self.a
        self.thread = None

    def close(self):
        self.stop.set()
        if self.thread:
            self.thread.join(60)
        for n in (self.a, self.b, self.c):
            n.kill()
        if self.relay:
            self.relay.close()
        self.client.shutdown()

    # ---- the client ----

    def send(self, payload, deadline):
        """One event until a node applies it (True), a node's answer is
        unknown (None), or no node takes it before the deadline (False).
        A node killed before the call applies nothing: a call to it that
        fails is "dead", not unknown."""
        request = struct.pack("<Q", self.origin) + payload
        while time.monotonic() < deadline and not self.stop.is_set():
            node = self.host
            dead = node.proc.poll() is not None
            try:
                reply = self.rpc.call(node.node_id, "fold.deliver", request, {"deadline_ms": 2000})
            except RpcError:
                self.host = self.b if node is self.a else self.a
                return "dead" if dead else None
            if reply.startswith(b"ok "):
                return True
            # Gone from this node: moved on, or unregistered while the call
            # waited for it (its event did not land).
            assert b"daemon not found" in reply or b"mutation did not land" in reply, reply
            self.host = self.b if node is self.a else self.a
            time.sleep(0.001)
        return False

    def run_client(self, rate=1000):
        seq = 0
        start = time.monotonic()
        while not self.stop.is_set():
            seq += 1
            payload = struct.pack("<Q", seq) + b"event"
            got = self.send(payload, time.monotonic() + 30)
            if got is False:
                return
            self.events.append((payload, "dead" if got == "dead" else "acked" if got else "unknown"))
            lag = start + seq / rate - time.monotonic()
            if lag > 0:
                time.sleep(lag)

    def start_client(self):
        self.thread = threading.Thread(target=self.run_client, daemon=True)
        self.thread.start()

    def stop_client(self):
        self.stop.set()
        self.thread.join(60)
        self.stop.clear()

    def acked(self):
        return [p for p, s in self.events if s == "acked"]

    def folds(self):
        """Every (count, digest) the daemon may hold: each event whose
        answer was lost either applied or not."""
        unknown = [i for i, (_, s) in enumerate(self.events) if s == "unknown"]
        assert len(unknown) <= 3, unknown
        out = set()
        for mask in range(1 << len(unknown)):
            chosen = {unknown[j] for j in range(len(unknown)) if mask >> j & 1}
            applied = [p for i, (p, s) in enumerate(self.events) if s == "acked" or i in chosen]
            out.add((len(applied), fold_all(applied)))
        return out

    def migrate_and_pause(self, node, seconds):
        """Starts the client and the move A -> B, then stops `node` just
        after the start for `seconds`."""
        self.start_client()
        time.sleep(0.2)
        assert self.orchestrator.ask("migrate %d %d %d" % (self.origin, self.a.node_id, self.b.node_id)) == "migrating"
        time.sleep(0.05)
        node.proc.send_signal(signal.SIGSTOP)
        time.sleep(seconds)
        node.proc.send_signal(signal.SIGCONT)

    def settled_counts(self, timeout=30, steady=1.0):
        """Waits (up to `timeout`) for the daemon to run on exactly one of A
        and B for `steady` seconds on end, stops the client, and gives how
        many each runs. A copy the orchestrator's late relay restores on the
        target after the move ended there lives until the orchestrator's own
        notice, just behind it: one look could fall between the two."""
        end = time.monotonic() + timeout
        since = None
        while time.monotonic() < end:
            if self.a.count() + self.b.count() != 1:
                since = None
            elif since is None:
                since = time.monotonic()
            elif time.monotonic() - since >= steady:
                break
            time.sleep(0.05)
        self.stop_client()
        return (self.a.count(), self.b.count())

    def result(self, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            r = self.orchestrator.ask("result")
            if r != "pending":
                return r
            time.sleep(0.02)
        return "pending"


def test_pure_python_blake3_matches_b3sum():
    for data in (b"", b"abc", bytes(range(64)), bytes(range(200)) * 5):
        out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
        assert blake3(data).hex() == out.stdout.decode().strip()
    assert fold(bytes(32), b"x") == blake3(bytes(32) + b"x")


ARRANGEMENTS = [("c", 0, False), ("a", 0, False), ("b", 0, False), ("c", 7001, False), ("c", BIG_STATE, False),
                ("c", 0, True)]


@pytest.mark.parametrize("orchestrator,pad,lossy", ARRANGEMENTS,
                         ids=["%s-orchestrates-%d-bytes%s" % (o, p, "-lossy" if l else "") for o, p, l in ARRANGEMENTS])
def test_live_migration_while_serving(orchestrator, pad, lossy):
    cl = Cluster(orchestrator, pad, lossy)
    try:
        cl.start_client()
        time.sleep(0.3)
        assert cl.orchestrator.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        r = cl.result(120)
        assert r.startswith("ok "), r
        order = ["snapshot", "transfer", "restore", "replay", "cutover", "complete"]
        # The phases seen are the ones the handle was polled in: a migration
        # that ends before the first poll shows none, which is no fault.
        seen = r.split()[1].split(",") if len(r.split()) > 1 else []
        assert [order.index(p) for p in seen] == sorted(set(order.index(p) for p in seen)), r
        # The chain goes on on B: a few more answered there, and over a
        # hundred in all, however slowly this machine serves them.
        served = len(cl.acked())
        end = time.monotonic() + 60
        while len(cl.acked()) <= max(100, served + 10) and time.monotonic() < end:
            time.sleep(0.02)
        cl.stop_client()
        assert cl.a.count() == 0 and cl.b.count() == 1
        acked = cl.acked()
        assert len(acked) > 100
        assert [s for _, s in cl.events].count("unknown") == 0
        assert cl.b.state(cl.origin) == (len(acked), fold_all(acked))
    finally:
        cl.close()


def kill_round(victim, rng):
    # An 8 MiB state takes a few hundred milliseconds to move: the kill falls
    # in every phase, and now and then after the end.
    cl = Cluster("c", 8 << 20)
    try:
        cl.start_client()
        time.sleep(0.2)
        assert cl.orchestrator.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        time.sleep(rng.uniform(0, 0.6))
        done_before = cl.orchestrator.ask("result")
        killed = cl.b if victim == "b" else cl.a
        killed.kill()
        t0 = time.monotonic()
        r = cl.result(30)
        waited = time.monotonic() - t0
        assert r != "pending"
        if not done_before.startswith("ok "):
            # The wait ends within a second of the node's declaring the peer
            # failed (three session timeouts of silence), with room for a
            # loaded machine.
            assert r.startswith("ok ") or waited < 3 * TIMEOUT_MS / 1000 + 1 + 2, (r, waited)
        survivor = cl.a if victim == "b" else cl.b
        time.sleep(0.2)
        cl.stop_client()
        hosts = survivor.count()
        if hosts == 1:
            # Every acknowledged event once, in order, on the one node left.
            assert survivor.state(cl.origin) in cl.folds(), (victim, r, len(cl.events))
            return "served"
        if victim == "a":
            # B dropped its copy (or never made one): the wait said so.
            assert r.startswith("error "), r
            return "dropped"
        # B had taken the daemon up, and A had heard so, when B died: gone
        # with B, whether or not B's word reached the orchestrator.
        return "handed over" if r.startswith("ok ") else "taken up, then lost"
    finally:
        cl.close()


@pytest.mark.parametrize("victim", ["b", "a"])
def test_a_node_killed_at_a_random_moment(victim):
    rng = random.Random(int.from_bytes(os.urandom(4), "little"))
    outcomes = [kill_round(victim, rng) for _ in range(KILL_ROUNDS)]
    print(victim, "killed:", {o: outcomes.count(o) for o in set(outcomes)})



# How B stops answering, and whether before the start or just after it.
TROUBLES = [("paused", "before"), ("paused", "after"), ("killed", "after")]


@pytest.mark.parametrize("trouble,when", TROUBLES, ids=["%s-%s-the-start" % t for t in TROUBLES])
def test_target_stops_answering_early_in_a_large_transfer(trouble, when):
    """A, the source, orchestrates a snapshot larger than a peer's send
    queue; B stops answering (paused for over three session timeouts, or
    killed) before the start or just after it. The start returns its handle
    at once, and the wait ends with an error soon after A declares B failed,
    the daemon serving on at A. A B that was only paused keeps no copy, and
    a second migration moves the daemon with every event acknowledged on A,
    or fails saying so."""
    cl = Cluster("a", LARGE_STATE)

    def stop_b():
        if trouble == "paused":
            cl.b.proc.send_signal(signal.SIGSTOP)
        else:
            cl.b.kill()

    try:
        cl.start_client()
        time.sleep(0.2)
        if when == "before":
            stop_b()
        assert cl.a.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        if when == "after":
            time.sleep(0.05)
            stop_b()
        # Three session timeouts of silence, then a second, with room for a
        # loaded machine.
        r = cl.result(3 * TIMEOUT_MS / 1000 + 1 + 2)
        assert r != "pending" and cl.a.ask("started") == "yes", r
        if trouble == "paused":
            # Past A's verdict: B comes back to a session that outlived it.
            time.sleep(TIMEOUT_MS / 1000)
            cl.b.proc.send_signal(signal.SIGCONT)
        if r.startswith("ok "):
            # All of it was over before B stopped.
            return
        assert r.startswith("error "), r
        assert cl.a.count() == 1, (r, cl.a.ask("started"))
        if trouble == "killed":
            return
        end = time.monotonic() + 30
        while cl.b.count() != 0 and time.monotonic() < end:
            time.sleep(0.1)
        assert cl.b.count() == 0
        time.sleep(0.5)
        assert cl.a.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        again = cl.result(60)
        assert again.startswith("ok ") or again.startswith("error "), again
        time.sleep(0.3)
        cl.stop_client()
        holder = cl.b if again.startswith("ok ") else cl.a
        assert (cl.a.count(), cl.b.count()) == ((0, 1) if holder is cl.b else (1, 0)), again
        assert holder.state(cl.origin) in cl.folds(), again
    finally:
        if cl.b.proc.poll() is None:
            cl.b.proc.send_signal(signal.SIGCONT)
        cl.close()


def test_a_target_silent_for_seconds_but_not_declared_failed_ends_the_move():
    """A, the source, orchestrates a large snapshot; B is paused just after
    the start for longer than A's stream resends to it, but well within
    the session's lifetime, so nobody declares B failed. The wait (which
    has no deadline) ends with the messages A gave up, the daemon serves
    on at A, B resumed keeps no copy, and a second migration moves the
    daemon with every event acknowledged on A."""
    cl = Cluster("a", LARGE_STATE, timeout_ms=30000)
    try:
        cl.migrate_and_pause(cl.b, 8)
        r = cl.result(20)
        if r.startswith("ok "):
            return  # all of it was over before B stopped
        assert r.startswith("error ") and "given up" in r, r
        assert cl.a.count() == 1, r
        end = time.monotonic() + 30
        while cl.b.count() != 0 and time.monotonic() < end:
            time.sleep(0.1)
        assert cl.b.count() == 0
        assert cl.a.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        again = cl.result(60)
        assert again.startswith("ok "), again
        time.sleep(0.3)
        cl.stop_client()
        assert (cl.a.count(), cl.b.count()) == (0, 1)
        assert cl.b.state(cl.origin) in cl.folds()
    finally:
        if cl.b.proc.poll() is None:
            cl.b.proc.send_signal(signal.SIGCONT)
        cl.close()


def test_a_third_node_orchestrator_silent_for_seconds_still_hears_the_move_end():
    """C orchestrates A -> B with a large snapshot and is paused just after
    the start for longer than A and B resend to it, but well within the
    session's lifetime: what they sent it is given up, and their parts of
    the move end. Resumed, C hears of it (from their notices, or from the
    holes they closed in their streams) and its wait, which has no
    deadline, ends; the daemon ends on one node with every acknowledged
    event."""
    cl = Cluster("c", LARGE_STATE, timeout_ms=30000)
    try:
        cl.migrate_and_pause(cl.c, 8)
        r = cl.result(20)
        assert r != "pending", "the wait did not end"
        counts = cl.settled_counts()
        assert sum(counts) == 1, (r, counts)
        holder = cl.b if counts == (0, 1) else cl.a
        assert holder.state(cl.origin) in cl.folds(), r
    finally:
        if cl.c.proc.poll() is None:
            cl.c.proc.send_signal(signal.SIGCONT)
        cl.close()


def test_a_cancel_returns_while_the_target_has_stopped_taking_the_snapshot():
    """A, the source, orchestrates a snapshot larger than a peer's send
    queue; B is paused just after the start, so the queue to it stays full.
    A's cancel ends the migration at once (it does not wait for room in
    that queue until B is declared failed), the wait ends with the cancel,
    the daemon serves on at A, and B, resumed within its session, hears
    that the migration ended and drops its copy."""
    cl = Cluster("a", LARGE_STATE)
    try:
        cl.start_client()
        time.sleep(0.2)
        assert cl.a.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        time.sleep(0.05)
        cl.b.proc.send_signal(signal.SIGSTOP)
        time.sleep(1.0)
        if cl.a.ask("result").startswith("ok "):
            return  # all of it was over before B stopped
        took = cl.a.ask("cancel")
        assert took.startswith("cancelled "), took
        # B is declared failed only after three session timeouts of silence.
        assert float(took.split()[1]) < TIMEOUT_MS / 1000, took
        r = cl.result(10)
        assert r.startswith("error "), r
        assert cl.a.count() == 1, (r, cl.a.ask("started"))
        cl.b.proc.send_signal(signal.SIGCONT)
        end = time.monotonic() + 30
        while cl.b.count() != 0 and time.monotonic() < end:
            time.sleep(0.1)
        assert cl.b.count() == 0
        cl.stop_client()
        assert cl.a.state(cl.origin) in cl.folds()
    finally:
        if cl.b.proc.poll() is None:
            cl.b.proc.send_signal(signal.SIGCONT)
        cl.close()


# Who orchestrates the move A -> B, how large the state is (large enough
# that the snapshot is still on its way when the orchestrator stops), and
# when it stops: while the snapshot travels, or once B has restored it.
PAUSED_ORCHESTRATORS = [("c", BIG_STATE, "transfer"), ("c", BIG_STATE, "restored"), ("b", LARGE_STATE, "transfer")]


@pytest.mark.parametrize("orchestrator,state,stop_at", PAUSED_ORCHESTRATORS,
                         ids=["%s-orchestrates-stopped-%s" % (o, at) for o, _, at in PAUSED_ORCHESTRATORS])
def test_an_orchestrator_stopped_while_the_snapshot_travels_leaves_one_copy(orchestrator, state, stop_at):
    """The orchestrator (C, or B the target) is stopped while the snapshot
    travels, or once B has restored it, past the point where A and B
    declare it failed, then resumed. A ends its part in the move and serves
    on; B drops its copy; both tell the orchestrator. Back, it hears of it
    (or asks A for the cutover, which A refuses): the wait ends with an
    error, never pending for good, and the daemon runs on A alone with
    every event acknowledged there. (Answered as a done cutover, the move
    ended "ok" and B took the daemon up from the snapshot, beside A's copy;
    told nothing, the orchestrator waited for good.)"""
    cl = Cluster(orchestrator, state)
    try:
        cl.start_client()
        time.sleep(0.3)
        assert cl.orchestrator.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        end = time.monotonic() + 30
        if stop_at == "transfer":
            while cl.orchestrator.ask("phase %d" % cl.origin) != "transfer" and time.monotonic() < end:
                time.sleep(0.001)
        else:
            while cl.b.count() != 1 and time.monotonic() < end:
                time.sleep(0.001)
        cl.orchestrator.proc.send_signal(signal.SIGSTOP)
        # Three session timeouts of silence, and a second more.
        time.sleep(3 * TIMEOUT_MS / 1000 + 1.5)
        cl.orchestrator.proc.send_signal(signal.SIGCONT)
        r = cl.result(40)
        assert r != "pending", r
        counts = cl.settled_counts()
        assert sum(counts) == 1, (r, counts)
        holder = cl.b if r.startswith("ok ") else cl.a
        assert counts == ((0, 1) if holder is cl.b else (1, 0)), (r, counts)
        assert holder.state(cl.origin) in cl.folds(), r
    finally:
        if cl.orchestrator.proc.poll() is None:
            cl.orchestrator.proc.send_signal(signal.SIGCONT)
        cl.close()


# How B, the target, ends after the handover: killed, or stopped for longer
# than A and C wait, then resumed; and who orchestrates.
AFTER_HANDOVER = [("killed", "a"), ("paused", "a"), ("killed", "c"), ("paused", "c")]


@pytest.mark.parametrize("trouble,orchestrator", AFTER_HANDOVER,
                         ids=["%s-%s-orchestrates" % t for t in AFTER_HANDOVER])
def test_a_target_gone_between_the_handover_and_taking_the_daemon_up(trouble, orchestrator):
    """B stops in the first event it replays, the first of A's cutover
    batch: A has handed the daemon over and B has not taken it up. Then B
    is killed, or stopped past the point where A declares it failed and
    then resumed. The wait ends with an error, and the daemon runs on A
    again with every event acknowledged there. A B that was only stopped
    takes the daemon up late or not at all, and drops it once it hears that
    A runs it: the daemon ends on one node only."""
    cl = Cluster(orchestrator, BIG_STATE)
    try:
        assert cl.b.ask("hold") == "ok"
        cl.start_client()
        time.sleep(0.2)
        assert cl.orchestrator.ask("migrate %d %d %d" % (cl.origin, cl.a.node_id, cl.b.node_id)) == "migrating"
        end = time.monotonic() + 60
        while cl.b.ask("held") == "held 0" and time.monotonic() < end:
            assert cl.orchestrator.ask("result") == "pending", "the move ended before the handover"
            time.sleep(0.02)
        assert cl.b.ask("held") != "held 0", "B replayed nothing of A's batch"
        cl.stop_client()
        assert cl.a.count() == 0, "A has not handed the daemon over"
        if trouble == "paused":
            cl.b.proc.send_signal(signal.SIGSTOP)
        else:
            cl.b.kill()
        # Three session timeouts of silence, then a second, with room for a
        # loaded machine.
        r = cl.result(3 * TIMEOUT_MS / 1000 + 1 + 5)
        assert r.startswith("error "), r
        # A third node may end its wait first, on the messages to B it gave
        # up; A takes the daemon back once it declares B failed.
        end = time.monotonic() + 3 * TIMEOUT_MS / 1000 + 5
        while cl.a.count() != 1 and time.monotonic() < end:
            time.sleep(0.05)
        assert cl.a.count() == 1, "the daemon runs nowhere"
        assert cl.a.state(cl.origin) in cl.folds()
        if trouble == "paused":
            time.sleep(TIMEOUT_MS / 1000)
            cl.b.proc.send_signal(signal.SIGCONT)
            assert cl.b.ask("release") == "ok"
            end = time.monotonic() + 30
            while cl.b.count() != 0 and time.monotonic() < end:
                time.sleep(0.1)
            assert cl.b.count() == 0, "the daemon runs on A and on B"
        # A serves it on.
        cl.events.clear()
        cl.host = cl.a
        cl.start_client()
        end = time.monotonic() + 30
        while len(cl.acked()) < 20 and time.monotonic() < end:
            time.sleep(0.02)
        cl.stop_client()
        assert len(cl.acked()) >= 20
        assert cl.a.count() == 1
    finally:
        if cl.b.proc.poll() is None:
            cl.b.proc.send_signal(signal.SIGCONT)
        cl.close()
