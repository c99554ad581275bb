"""Replication across three processes, both faces: a C node
(tests/c/redex_repl_peer_c11.c) and two Python nodes (redex_repl_child.py),
pinned [A, B, C] on a persistent channel, every datagram between them through
a lossy UDP proxy of this test (20% dropped, 5% duplicated, some reordered;
handshakes pass untouched). One leader emerges and its appends reach both
replicas byte for byte; a replica killed mid-stream and restarted converges;
with writes stopped, a killed leader is replaced by a survivor holding every
acknowledged event, writes resume there, and the old leader rejoins as a
replica and converges. A replica whose files lost events in a crash takes
them back from the leader. Only the leader its group confirms takes appends, so
the driver makes an append refused while the lead is confirmed again (or
moves) once more where the lead is."""

import glob
import os
import random
import secrets
import selectors
import socket
import subprocess
import sys
import threading
import time

import pytest

import c_mesh_node
from restart_ports import restartable_udp_port
from build_tree import built

HERE = os.path.dirname(os.path.abspath(__file__))
PSK = "3c" * 32
MESH_HEARTBEAT_MS = 100
SESSION_TIMEOUT_MS = 5000
REPLICATION_HEARTBEAT_MS = 500
# Events of 0 B to 64 KiB (32 KiB on average); enough for the kills to land
# mid-stream while a loaded two-core machine still finishes in minutes.
EVENTS = int(os.environ.get("ORV_REPL_PROCESS_EVENTS", "400"))
WAIT_S = 240
DROP, DUPLICATE, HOLD = 0.20, 0.05, 0.10


def c_program():
    return str(built("tests", "orv_c11_redex_repl_peer"))


class LossyPair:
    """Stands between nodes x and y: x talks to `for_x` as if it were y, y to
    `for_y` as if it were x. Every datagram but a handshake's may be dropped,
    duplicated or held back behind the next one."""

    def __init__(self, x_port, y_port, rng, lossy=True):
        self.rng = rng
        self.lossy = lossy
        self.for_x = self._socket()
        self.for_y = self._socket()
        # What arrives on one socket leaves from the other, to that side's node.
        self.route = {self.for_x: (self.for_y, ("127.0.0.1", y_port)),
                      self.for_y: (self.for_x, ("127.0.0.1", x_port))}
        self.held = {}
        self.forwarded = 0
        self.dropped = 0

    @staticmethod
    def _socket():
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        s.setblocking(False)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        return s

    def addr_for_x(self):
        return "127.0.0.1:%d" % self.for_x.getsockname()[1]

    def addr_for_y(self):
        return "127.0.0.1:%d" % self.for_y.getsockname()[1]

    def _send(self, out, to, data):
        try:
            out.sendto(data, to)
        except OSError:
            pass  # the node is down (killed); its datagrams are lost as on a real link

    def pump(self, sock):
        out, to = self.route[sock]
        for _ in range(256):
            try:
                data = sock.recv(65536)
            except (BlockingIOError, OSError):
                return
            handshake = len(data) > 3 and data[3] & 0x10 or not self.lossy
            if not handshake:
                r = self.rng.random()
                if r < DROP:
                    self.dropped += 1
                    continue
                if r < DROP + HOLD and sock not in self.held:
                    self.held[sock] = data
                    continue
            self._send(out, to, data)
            self.forwarded += 1
            if not handshake and self.rng.random() < DUPLICATE:
                self._send(out, to, data)
            late = self.held.pop(sock, None)
            if late is not None:
                self._send(out, to, late)

    def flush(self):
        for sock, data in list(self.held.items()):
            out, to = self.route[sock]
            self._send(out, to, data)
        self.held.clear()


class Proxies:
    def __init__(self, ports, lossy=True):
        self.rng = random.Random(2814)
        self.pairs = {}
        for i in range(len(ports)):
            for j in range(i + 1, len(ports)):
                self.pairs[(i, j)] = LossyPair(ports[i], ports[j], self.rng, lossy)
        self.sel = selectors.DefaultSelector()
        for pair in self.pairs.values():
            self.sel.register(pair.for_x, selectors.EVENT_READ, pair)
            self.sel.register(pair.for_y, selectors.EVENT_READ, pair)
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.stop.is_set():
            ready = self.sel.select(0.02)
            for key, _ in ready:
                key.data.pump(key.fileobj)
            if not ready:
                for pair in self.pairs.values():
                    pair.flush()

    def addr_of(self, seen_by, node):
        """The address at which node `seen_by` reaches node `node`."""
        i, j = min(seen_by, node), max(seen_by, node)
        pair = self.pairs[(i, j)]
        return pair.addr_for_x() if seen_by == i else pair.addr_for_y()

    def close(self):
        self.stop.set()
        self.thread.join(10)
        for pair in self.pairs.values():
            pair.for_x.close()
            pair.for_y.close()


class Node(c_mesh_node.LineChild):
    """One node process; `argv` starts it again after a kill, with the same
    port, identity and directory."""

    def __init__(self, name, argv):
        self.name, self.argv = name, argv
        self.proc = None
        self.start_process()

    def start_process(self):
        self.proc = subprocess.Popen(self.argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True,
                                     bufsize=1)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", (self.name, ready)
        self.node_id, self.public_key = int(ready[1]), ready[2]

    def answer(self):
        line = super().answer()
        assert line, f"node {self.name} exited ({self.proc.poll()})"
        return line


def eventually(cond, limit=WAIT_S):
    end = time.monotonic() + limit
    while time.monotonic() < end:
        if cond():
            return True
        time.sleep(0.2)
    return cond()


class Cluster:
    def __init__(self, tmp_path, lossy=True):
        ports = [restartable_udp_port() for _ in range(3)]
        seeds = [secrets.token_hex(32) for _ in range(3)]
        self.dirs = dirs = [str(tmp_path / n) for n in "abc"]
        for d in dirs:
            os.makedirs(d)
        doc = ('{"bind_addr":"127.0.0.1:%d","psk_hex":"%s","heartbeat_ms":%d,"session_timeout_ms":%d,'
               '"num_shards":2,"identity_seed_hex":"%s"}')
        self.nodes = []
        for i in range(3):
            if i == 0:
                argv = [c_program(), doc % (ports[i], PSK, MESH_HEARTBEAT_MS, SESSION_TIMEOUT_MS, seeds[i]), dirs[i]]
            else:
                argv = [sys.executable, os.path.join(HERE, "redex_repl_child.py"), str(ports[i]), PSK, seeds[i],
                        str(MESH_HEARTBEAT_MS), str(SESSION_TIMEOUT_MS), dirs[i]]
            self.nodes.append(Node("ABC"[i], argv))
        self.proxies = Proxies(ports, lossy)
        self.pinned = ",".join(str(n.node_id) for n in self.nodes)

    def pair(self, acceptor, dialers):
        """`acceptor` takes each dialer in turn, through the proxies."""
        a = self.nodes[acceptor]
        for d in dialers:
            a.send(f"accept {self.nodes[d].node_id}")
            time.sleep(0.05)
            node = self.nodes[d]
            assert node.ask(f"connect {self.proxies.addr_of(d, acceptor)} {a.public_key} {a.node_id}") == "connected"
            assert a.answer() == f"accepted {self.proxies.addr_of(acceptor, d)}"

    def join(self, i):
        node = self.nodes[i]
        assert node.ask("start") == "started 0"
        assert node.ask(f"open {REPLICATION_HEARTBEAT_MS} {self.pinned}") == "opened 0"

    def restart(self, i):
        self.nodes[i].start_process()
        self.pair(i, [j for j in range(3) if j != i])
        self.join(i)

    def roles(self, among=(0, 1, 2)):
        return {i: self.nodes[i].ask("role").split()[1] for i in among}

    def one_leader(self, among=(0, 1, 2)):
        """The single leader among `among` once the others are replicas."""
        roles = self.roles(among)
        leaders = [i for i, r in roles.items() if r == "leader"]
        if len(leaders) == 1 and all(r == "replica" for i, r in roles.items() if i != leaders[0]):
            return leaders[0]
        return None

    def length(self, i):
        return int(self.nodes[i].ask("len").split()[1])

    def append(self, leader, target, batch=25, among=(0, 1, 2)):
        """Appends until the leader's log holds `target` events; returns the
        node that leads then. Only the leader its group confirms takes
        appends; one refused while the lead is confirmed again (heartbeats
        lost on these links) or moves is made again there. The total is
        absolute: a node that led once may since lag behind the one leading
        now, and a count on top of its length would stop short."""
        end = time.monotonic() + WAIT_S
        while time.monotonic() < end:
            at = self.length(leader)
            if at >= target:
                return leader
            answer = self.nodes[leader].ask(f"append {min(batch, target - at)}").split()
            if answer[0] == "appended":
                continue
            assert answer[0] == "error", answer
            time.sleep(0.2)
            alive = tuple(i for i in among if self.nodes[i].proc.poll() is None)
            leader = self.one_leader(alive)
            while leader is None and time.monotonic() < end:
                time.sleep(0.2)
                leader = self.one_leader(alive)
        raise AssertionError(f"the log did not reach {target} events")

    def converged(self, total, among=(0, 1, 2)):
        return all(self.length(i) == total for i in among)

    def verify(self, total, among=(0, 1, 2)):
        for i in among:
            assert self.nodes[i].ask("verify") == f"verified {total}", self.nodes[i].name

    def live_dat(self, i):
        """The "dat" file of node i's live generation of the channel."""
        generations = [g for g in glob.glob(os.path.join(self.dirs[i], "acc", "v*")) if "+" not in os.path.basename(g)]
        return os.path.join(max(generations), "dat")

    def close(self):
        for node in self.nodes:
            node.quit()
        self.proxies.close()


@pytest.fixture
def cluster(tmp_path):
    c = Cluster(tmp_path)
    yield c
    c.close()


def test_three_processes_through_a_lossy_proxy(cluster):
    cluster.pair(1, [0])
    cluster.pair(2, [0, 1])
    for i in range(3):
        cluster.join(i)
    leader = None
    assert eventually(lambda: cluster.one_leader() is not None)
    leader = cluster.one_leader()
    replicas = [i for i in range(3) if i != leader]

    # A replica killed mid-stream comes back from its own files and catches up.
    half = EVENTS // 2
    leader = cluster.append(leader, half)
    victim = [i for i in range(3) if i != leader][0]
    cluster.nodes[victim].kill()
    cluster.append(leader, EVENTS)
    cluster.restart(victim)
    assert eventually(lambda: cluster.converged(EVENTS)), [cluster.length(i) for i in range(3)]
    cluster.verify(EVENTS)
    # One leader, not necessarily the same: the restarted replica may hear no
    # leader for a leader timeout (heartbeats lost on its links) and stand,
    # as the old leader may below.
    assert eventually(lambda: cluster.one_leader() is not None), cluster.roles()
    leader = cluster.one_leader()
    replicas = [i for i in range(3) if i != leader]

    # Writes stopped and every event on every node: a survivor takes over the
    # lead holding all of them, and takes writes.
    cluster.nodes[leader].kill()
    survivors = tuple(replicas)
    assert eventually(lambda: cluster.one_leader(survivors) is not None)
    new_leader = cluster.one_leader(survivors)
    assert cluster.length(new_leader) == EVENTS
    more = 100
    cluster.append(new_leader, EVENTS + more, among=survivors)
    assert eventually(lambda: cluster.converged(EVENTS + more, survivors))

    # The old leader rejoins and converges. One leader remains; it need not
    # be the survivor: a rejoiner that hears no leader for a leader timeout
    # (heartbeats lost on this link) stands, and of two leaders with equal
    # tails the lower node id keeps the lead.
    cluster.restart(leader)
    assert eventually(lambda: cluster.converged(EVENTS + more))
    assert eventually(lambda: cluster.one_leader() is not None), cluster.roles()
    cluster.verify(EVENTS + more)
    dropped = sum(p.dropped for p in cluster.proxies.pairs.values())
    assert dropped > 0


def test_appends_before_the_group_forms_are_refused_not_cut_later(tmp_path):
    """Three processes (the C node and two Python ones) open the channel at
    once and every one appends from the moment its open returns. Only a
    leader its group confirms acknowledges, so no acknowledged append is
    later cut to take another node's log: after the group settles, every
    seq a node was told it got holds that node's event on every node."""
    cluster = Cluster(tmp_path, lossy=False)
    try:
        cluster.pair(1, [0])
        cluster.pair(2, [0, 1])
        for node in cluster.nodes:
            assert node.ask("start") == "started 0"
        for node in cluster.nodes:
            node.send(f"open {REPLICATION_HEARTBEAT_MS} {cluster.pinned}")
        for node in cluster.nodes:
            node.send("put 3 n" + node.name)
        for node in cluster.nodes:
            assert node.answer() == "opened 0", node.name
        acked = {}  # seq -> the tag of the node that acknowledged it
        firsts, answers = [], []
        for node in cluster.nodes:
            answers.append(node.answer())
            got, nxt, _ = (int(w) for w in answers[-1].split()[1:])
            firsts.append(got)
            for seq in range(nxt - got, nxt):
                assert acked.setdefault(seq, "n" + node.name) == "n" + node.name, (seq, acked[seq], node.name, answers)
        # Right after the opens no node leads under a confirmed lease yet.
        assert firsts == [0, 0, 0], answers
        end = time.monotonic() + 4
        while time.monotonic() < end:
            for node in cluster.nodes:
                answer = node.ask("put 1 n" + node.name)
                got, nxt, _ = (int(w) for w in answer.split()[1:])
                if got:
                    answers.append(node.name + " " + answer)
                    seq = nxt - 1
                    assert acked.setdefault(seq, "n" + node.name) == "n" + node.name, (seq, acked[seq], node.name)
            time.sleep(0.02)
        assert acked, "no node ever took an append"
        total = max(acked) + 1
        assert eventually(lambda: all(cluster.length(i) >= total for i in range(3)), 60)
        assert eventually(lambda: len({cluster.length(i) for i in range(3)}) == 1, 60)
        for node in cluster.nodes:
            for seq, tag in sorted(acked.items()):
                assert node.ask(f"tagof {seq}") == f"tag {tag}", (node.name, seq, tag)
            status = node.ask("status")
            assert status.split()[2] == "0", (node.name, status, answers[:12])  # nothing was cut
    finally:
        cluster.close()


def cut_tail(path, length):
    """What a crash does to a tail not yet flushed."""
    os.truncate(path, os.path.getsize(path) - length)


# Cut from the end of a replica's files: the events whose payloads "dat" no
# longer reaches, or whose index records are gone or cut in two.
DAMAGE = [("dat's tail cut", "dat", 200_000), ("idx's tail cut", "idx", 130)]


def three_nodes(tmp_path):
    cluster = Cluster(tmp_path, lossy=False)
    cluster.pair(1, [0])
    cluster.pair(2, [0, 1])
    for i in range(3):
        cluster.join(i)
    assert eventually(lambda: cluster.one_leader() is not None), cluster.roles()
    return cluster


def holding(cluster, total):
    """Appends until every node holds the same `total` events; returns the
    node that leads then."""
    leader = cluster.append(cluster.one_leader(), total)
    assert eventually(lambda: cluster.converged(total)), [cluster.length(i) for i in range(3)]
    cluster.verify(total)
    return leader


def live_file(cluster, i, name):
    return os.path.join(os.path.dirname(cluster.live_dat(i)), name)


@pytest.mark.parametrize("name,length", [pytest.param(n, k, id=w) for w, n, k in DAMAGE])
def test_a_replica_whose_files_lost_events_takes_them_back_from_its_leader(tmp_path, name, length):
    """Three processes hold the same log; a replica is killed, the tail of
    one of its files cut, and it is started again. Its open names the events
    lost; it gets them back from the leader, the same events at the same
    seqs, and holds the whole log. With the leader killed then, the
    survivors elect one of them and both hold every event: none the group
    acknowledged is given up for the damaged log."""
    cluster = three_nodes(tmp_path)
    try:
        total = 200
        leader = holding(cluster, total)

        victim = next(i for i in range(3) if i != leader)
        cluster.nodes[victim].kill()
        cut_tail(live_file(cluster, victim, name), length)
        cluster.restart(victim)
        node = cluster.nodes[victim]
        assert eventually(lambda: node.ask("verify") == f"verified {total}", 60), (node.ask("verify"), node.ask("len"))
        assert int(node.ask("status").split()[2]) >= 1, "the repair from the leader is not counted"

        cluster.nodes[leader].kill()
        survivors = tuple(i for i in range(3) if i != leader)
        assert eventually(lambda: cluster.one_leader(survivors) is not None), cluster.roles(survivors)
        cluster.verify(total, survivors)
    finally:
        cluster.close()


def put_until(cluster, held, among=(0, 1, 2)):
    """Appends 1 KiB "put" events on the leader until it holds `held`; each
    takes the next seq. Returns the leader."""
    end = time.monotonic() + WAIT_S
    while time.monotonic() < end:
        leader = cluster.one_leader(among)
        if leader is None:
            time.sleep(0.2)
            continue
        at = cluster.length(leader)
        if at >= held:
            return leader
        answer = cluster.nodes[leader].ask(f"put {min(64, held - at)} n").split()
        assert answer[0] == "put", answer
        if answer[3] != "0":
            time.sleep(0.2)
    raise AssertionError(f"the log did not reach {held} events")


def restart_all(cluster):
    for node in cluster.nodes:
        node.start_process()
    cluster.pair(1, [0])
    cluster.pair(2, [0, 1])
    for i in range(3):
        cluster.join(i)


# The last five "put" payloads, and part of a sixth.
GROUP_CUT = 5 * 1024 + 100


def lose_the_last_events_everywhere(cluster):
    """The group holds 1,024 events; all stop, every node's "dat" loses the
    same last payloads, and all come back. Returns the seqs lost."""
    put_until(cluster, 1024)
    assert eventually(lambda: cluster.converged(1024)), [cluster.length(i) for i in range(3)]
    for node in cluster.nodes:
        node.kill()
    for i in range(3):
        cut_tail(cluster.live_dat(i), GROUP_CUT)
    restart_all(cluster)
    assert eventually(lambda: cluster.one_leader() is not None), cluster.roles()
    return range(1018, 1024)


def test_a_replica_that_loses_more_than_its_group_lost_takes_those_back(tmp_path):
    """The whole group lost the last events of its first 1,024 (every node's
    "dat" cut the same way while all were down), and goes on to 2,048 seqs.
    Then one replica loses the tail of those too, events in a block of the
    log that node had summed before the crash: the group's earlier loss does not
    hide the new one, and the replica takes back exactly what it lost while
    the seqs the group lost stay lost on every node."""
    cut = GROUP_CUT
    cluster = three_nodes(tmp_path)
    try:
        group_lost = lose_the_last_events_everywhere(cluster)
        assert [cluster.length(i) for i in range(3)] == [1024 - len(group_lost)] * 3

        held = 2048 - len(group_lost)
        leader = put_until(cluster, held)
        assert eventually(lambda: cluster.converged(held)), [cluster.length(i) for i in range(3)]
        time.sleep(2)  # for the replicas to sum the second block
        victim = next(i for i in range(3) if i != leader)
        cluster.nodes[victim].kill()
        cut_tail(cluster.live_dat(victim), cut)
        cluster.restart(victim)
        node = cluster.nodes[victim]
        assert eventually(lambda: cluster.length(victim) == held, 60), cluster.length(victim)
        for seq in range(2042, 2048):
            assert node.ask(f"tagof {seq}") == "tag n", seq
        for i in range(3):
            for seq in group_lost:
                assert cluster.nodes[i].ask(f"tagof {seq}") == "tag -", (i, seq)
    finally:
        cluster.close()


def test_a_gap_the_whole_group_lost_long_ago_does_not_decide_an_election(tmp_path):
    """Every node's files name the same seqs lost far back in the log (the
    whole group lost them once). One node falls behind and the group
    stops; all three come back. The old gap says nothing of how long each
    log is: the node behind, which would win a tie, does not lead, and no
    event the others hold is cut to match it."""
    cluster = three_nodes(tmp_path)
    try:
        lost = len(lose_the_last_events_everywhere(cluster))
        put_until(cluster, 1500 - lost)
        assert eventually(lambda: cluster.converged(1500 - lost)), [cluster.length(i) for i in range(3)]
        behind = min(range(3), key=lambda i: cluster.nodes[i].node_id)
        cluster.nodes[behind].kill()
        others = tuple(i for i in range(3) if i != behind)
        held = 2048 - lost
        put_until(cluster, held, among=others)
        assert eventually(lambda: cluster.converged(held, others)), [cluster.length(i) for i in others]
        for i in others:
            cluster.nodes[i].kill()
        restart_all(cluster)
        assert eventually(lambda: cluster.one_leader() is not None), cluster.roles()
        assert cluster.one_leader() != behind, cluster.roles()
        assert eventually(lambda: cluster.converged(held), 60), [cluster.length(i) for i in range(3)]
        for i in range(3):
            assert cluster.nodes[i].ask("tagof 2047") == "tag n", i
    finally:
        cluster.close()


@pytest.mark.parametrize("damaged_first", [pytest.param(False, id="together"), pytest.param(True, id="damaged-first")])
def test_a_node_whose_files_lost_events_does_not_lead_the_node_holding_them(tmp_path, damaged_first):
    """The whole group stops; one node's unflushed "dat" tail is cut, and it
    comes back with one other, the former leader staying down: both at
    once, or the damaged one first, standing alone a while. The damaged
    node's log still counts the seqs it lost, as long as the other's: were
    it elected on that count (or left leading once the other is heard), the
    other would follow a leader lacking events only it still holds, and
    give them up once it checks against it. The node holding them leads,
    and the damaged one takes them back."""
    cluster = three_nodes(tmp_path)
    try:
        total = 200
        leader = holding(cluster, total)
        for node in cluster.nodes:
            node.kill()
        survivors = [i for i in range(3) if i != leader]
        # Of two equal logs the lower node id keeps the lead: the damaged
        # node is the one that would win a tie.
        victim = min(survivors, key=lambda i: cluster.nodes[i].node_id)
        other = next(i for i in survivors if i != victim)
        cut_tail(cluster.live_dat(victim), 200_000)
        if damaged_first:
            cluster.nodes[victim].start_process()
            cluster.join(victim)
            time.sleep(3)
            cluster.nodes[other].start_process()
            cluster.pair(other, [victim])
            cluster.join(other)
        else:
            for i in survivors:
                cluster.nodes[i].start_process()
            cluster.pair(other, [victim])
            for i in survivors:
                cluster.join(i)
        assert eventually(lambda: cluster.one_leader(survivors) == other), cluster.roles(survivors)
        assert eventually(lambda: cluster.nodes[victim].ask("verify") == f"verified {total}", 60), \
            cluster.nodes[victim].ask("verify")
        cluster.verify(total, survivors)
        assert cluster.one_leader(survivors) == other, cluster.roles(survivors)
    finally:
        cluster.close()
