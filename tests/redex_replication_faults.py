#!/usr/bin/env python3
"""Faults against a replication group in separate processes.

Three node processes (tests/redex_repl_node.cpp) replicate one persistent
channel over UDP on loopback. A writer on the leader appends 64-byte events
as fast as the group lets it. Rounds of three faults, interleaved: the
leader killed (SIGKILL) and restarted on its directory, the leader stopped
(SIGSTOP) past the session timeout and resumed, a replica stopped for 3 s and
resumed. After each round the writer stops and every node's whole log is
read. Each round checks:

- acknowledged appends lost at a leader's fault: at most the writer's last
  0.5 s (or 4,096 events), for the writer before the fault and the one the
  new leader runs after it;
- no replica lagged more than that bound before the fault;
- the three logs identical (every event's seq and payload) within 10 s of the
  writer stopping, so no seq holds two payloads on two nodes;
- the faulted node's rejoin time, beside the log's length, so a rejoin that
  grows with the log shows.

  redex_replication_faults.py --node BUILD/tests/orv_redex_repl_node \\
      [--rounds 10] [--target-events 30000000] [--steady-s 3] [--dir DIR]

--rounds is per fault; the steady phases stretch so the log passes
--target-events by the last round, and shrink (to 0.5 s at least) so it
stays under 40 million events: a channel holds 3 GiB of payload, and a node
whose log was cut back keeps the cut bytes in that count, so a log near
50 million events of 64 bytes fills such a node first and it withdraws.
Prints one row per round and a closing line "N passed, N failed"; exits
non-zero when a round failed.
"""

import argparse
import os
import secrets
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

# The Python suites' helpers (python/tests), shared with this standalone run.
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "python", "tests"))
from processes import OWN_GROUP  # noqa: E402
from restart_ports import restartable_udp_port  # noqa: E402

PSK = "7e" * 32
MESH_HEARTBEAT_MS = 100
SESSION_TIMEOUT_MS = 2000
REPLICATION_HEARTBEAT_MS = 300
BOUND_S, BOUND_EVENTS = 0.5, 4096
CONVERGE_S = 10.0
REPLICA_STOP_S = 3.0
CAP_EVENTS = 40_000_000




class Node:
    def __init__(self, name, program, port, seed, directory):
        self.name, self.program, self.port, self.seed, self.dir = name, program, port, seed, directory
        self.proc = None
        self.lock = threading.Lock()
        self.start_process()

    def start_process(self):
        argv = [self.program, str(self.port), PSK, self.seed, self.dir, str(MESH_HEARTBEAT_MS),
                str(SESSION_TIMEOUT_MS)]
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, bufsize=1,
                                     stderr=open(os.path.join(self.dir, "stderr.log"), "a"), **OWN_GROUP)
        ready = self.proc.stdout.readline().split()
        if not ready or ready[0] != "ready":
            raise RuntimeError(f"node {self.name} did not start: {ready}")
        self.node_id, self.public_key = int(ready[1]), ready[2]

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self):
        line = self.proc.stdout.readline().strip()
        if not line:
            raise RuntimeError(f"node {self.name} exited ({self.proc.poll()})")
        return line

    def ask(self, line):
        with self.lock:
            self.send(line)
            return self.answer()

    def alive(self):
        return self.proc.poll() is None

    def signal(self, sig):
        os.kill(self.proc.pid, sig)

    def acked_end(self):
        with open(os.path.join(self.dir, "acked"), "rb") as f:
            return int.from_bytes(f.read(8), "little")

    def quit(self):
        if self.alive():
            try:
                self.signal(signal.SIGCONT)
                self.send("quit")
                self.proc.wait(20)
            except (OSError, subprocess.TimeoutExpired):
                self.proc.kill()
        self.proc.wait()


class Group:
    def __init__(self, program, root):
        self.nodes = []
        for i, n in enumerate("abc"):
            d = os.path.join(root, n)
            os.makedirs(d, exist_ok=True)
            self.nodes.append(Node(n, program, restartable_udp_port(), secrets.token_hex(32), d))
        self.pinned = ",".join(str(n.node_id) for n in self.nodes)
        for i in range(3):
            for j in range(i + 1, 3):
                self.pair(i, j)
        for n in self.nodes:
            assert n.ask("start") == "started"
        for n in self.nodes:
            self.open(n)

    def pair(self, acceptor, dialer):
        a, d = self.nodes[acceptor], self.nodes[dialer]
        a.send(f"accept {d.node_id}")
        time.sleep(0.05)
        got = d.ask(f"connect 127.0.0.1:{a.port} {a.public_key} {a.node_id}")
        assert got == "connected", (d.name, got)
        got = a.answer()
        assert got == "accepted", (a.name, got)

    def open(self, n):
        got = n.ask(f"open {REPLICATION_HEARTBEAT_MS} {self.pinned}")
        assert got == "opened", (n.name, got)

    def restart(self, i):
        node = self.nodes[i]
        node.proc.wait()
        node.start_process()
        for j in range(3):
            if j != i:
                self.pair(i, j)
        assert node.ask("start") == "started"
        self.open(node)

    def states(self, among=(0, 1, 2)):
        """Each node's role and length, asked of all at once."""
        nodes = [self.nodes[i] for i in among]
        for n in nodes:
            n.lock.acquire()
        try:
            for n in nodes:
                n.send("role")
            # Every asked node's answer is read, also past one that died: an
            # answer left unread would answer the node's next question.
            out, failed = {}, None
            for i, n in zip(among, nodes):
                try:
                    role, length = n.answer().split()[1:]
                    out[i] = (role, int(length))
                except (RuntimeError, OSError, ValueError) as e:
                    failed = failed or e
            if failed:
                raise failed
            return out
        finally:
            for n in nodes:
                n.lock.release()

    def leader(self, among=(0, 1, 2), limit=30.0):
        end = time.monotonic() + limit
        while time.monotonic() < end:
            st = self.states(among)
            leaders = [i for i, (r, _) in st.items() if r == "leader"]
            if len(leaders) == 1 and all(r == "replica" for i, (r, _) in st.items() if i != leaders[0]):
                return leaders[0]
            time.sleep(0.05)
        raise AssertionError(f"no single leader among {among}: {self.states(among)}")

    def close(self):
        for n in self.nodes:
            n.quit()


class Round:
    def __init__(self, number, fault):
        self.number, self.fault = number, fault
        self.log_len = 0
        self.lost = 0
        self.bound = BOUND_EVENTS
        self.max_lag = 0
        self.rejoin_s = None
        self.converge_s = None
        self.leader_changes = 0
        self.rate = 0.0
        self.restart_s = None
        self.failures = []

    def row(self):
        rejoin = f"{self.rejoin_s:.2f}" if self.rejoin_s is not None else "-"
        converge = f"{self.converge_s:.2f}" if self.converge_s is not None else "-"
        restart = f"{self.restart_s:.2f}" if self.restart_s is not None else "-"
        status = "ok" if not self.failures else "FAIL: " + "; ".join(self.failures)
        return (f"| {self.number:>2} | {self.fault:<14} | {self.log_len:>11,} | {self.lost:>7,} | {self.max_lag:>7,} | "
                f"{restart:>6} | {rejoin:>6} | {converge:>6} | {self.leader_changes:>3} | {self.rate:>9,.0f} | {status}")


HEADER = ("| round | fault | log length | lost acked | max lag | restart s | rejoin s | converge s | leader changes "
          "| writer ev/s | result\n"
          "|---|---|---|---|---|---|---|---|---|---|---|")


class Watcher:
    """Polls every node's role and length: the largest lag of a replica
    behind the leader, and how often the lead moved."""

    def __init__(self, group):
        self.group = group
        self.max_lag = 0
        self.changes = 0
        self.last_leader = None
        self.skip = set()
        # Held through each poll: a node left out with exclude() is in no
        # poll once it returns, so a poll never waits on a stopped node
        # while it holds the others' locks, nor asks one about to be killed.
        self.polling = threading.Lock()
        self.stop = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        while not self.stop.is_set():
            with self.polling:
                among = tuple(i for i in range(3) if i not in self.skip and self.group.nodes[i].alive())
                try:
                    st = self.group.states(among)
                except (RuntimeError, OSError, ValueError):
                    st = None
            if st is None:
                time.sleep(0.05)
                continue
            leaders = [i for i, (r, _) in st.items() if r == "leader"]
            if len(leaders) == 1:
                lead = leaders[0]
                if self.last_leader is not None and lead != self.last_leader:
                    self.changes += 1
                self.last_leader = lead
                for i, (r, length) in st.items():
                    if r == "replica":
                        self.max_lag = max(self.max_lag, st[lead][1] - length)
            time.sleep(0.02)

    def exclude(self, i):
        with self.polling:
            self.skip.add(i)

    def close(self):
        self.stop.set()
        self.thread.join()


def stream(group, i, tag):
    node = group.nodes[i]
    start = int(node.ask("role").split()[2])
    assert node.ask(f"stream {tag}") == "streaming"
    return start, time.monotonic()


def stop_stream(node):
    words = node.ask("stop").split(maxsplit=3)
    return int(words[1]), int(words[2])


def wait_caught_up(group, i, target, start, limit=60.0):
    while time.monotonic() - start < limit:
        role, length = group.states((i,))[i]
        if role == "replica" and length >= target:
            return time.monotonic() - start
        time.sleep(0.01)
    return None


def lost_at(group, new_leader, tag, run_start, acked_end):
    first_missing = int(group.nodes[new_leader].ask(f"match {tag} {run_start} {acked_end}").split()[1])
    return acked_end - first_missing


def run_round(group, number, fault, steady_s):
    r = Round(number, fault)
    leader = group.leader()
    tag = f"r{number}{group.nodes[leader].name}"
    run_start, t0 = stream(group, leader, tag)
    watcher = Watcher(group)
    time.sleep(steady_s)
    r.max_lag = watcher.max_lag
    rate = max(1.0, (group.nodes[leader].acked_end() - run_start) / (time.monotonic() - t0))
    r.bound = max(BOUND_EVENTS, int(BOUND_S * rate))
    r.rate = rate
    others = tuple(i for i in range(3) if i != leader)
    faulted = leader
    # Writers started after the fault: (node, tag, first seq).
    later = []
    if fault == "leader SIGKILL":
        watcher.exclude(leader)
        group.nodes[leader].signal(signal.SIGKILL)
        group.nodes[leader].proc.wait()
        acked_end = group.nodes[leader].acked_end()
        new = group.leader(others)
        r.lost = lost_at(group, new, tag, run_start, acked_end)
        later.append((new, tag + "k", stream(group, new, tag + "k")[0]))
        restarting = time.monotonic()
        group.restart(leader)
        back = time.monotonic()
        r.restart_s = back - restarting
        back_at = group.states((new,))[new][1]
        watcher.skip.discard(leader)
        r.rejoin_s = wait_caught_up(group, leader, back_at, back)
        leader = new
    elif fault == "leader SIGSTOP":
        watcher.exclude(leader)
        group.nodes[leader].signal(signal.SIGSTOP)
        time.sleep(SESSION_TIMEOUT_MS / 1000 + 1)
        acked_end = group.nodes[leader].acked_end()
        new = group.leader(others)
        r.lost = lost_at(group, new, tag, run_start, acked_end)
        later.append((new, tag + "s", stream(group, new, tag + "s")[0]))
        group.nodes[leader].signal(signal.SIGCONT)
        back = time.monotonic()
        back_at = group.states((new,))[new][1]
        # Refused once it found its lease gone; an append under way when it
        # was stopped may still have been acknowledged on resuming.
        _, acked_end = stop_stream(group.nodes[leader])
        r.lost = lost_at(group, new, tag, run_start, max(acked_end, group.nodes[leader].acked_end()))
        watcher.skip.discard(leader)
        r.rejoin_s = wait_caught_up(group, leader, back_at, back)
        leader = new
    else:
        # On a loaded machine the lead can move during the steady part (a
        # lease not renewed in time): the node stopped is a replica now, and
        # it catches up with the leader of now.
        current = group.leader()
        faulted = next(i for i in range(3) if i != current)
        watcher.exclude(faulted)
        group.nodes[faulted].signal(signal.SIGSTOP)
        time.sleep(REPLICA_STOP_S)
        group.nodes[faulted].signal(signal.SIGCONT)
        back = time.monotonic()
        back_at = group.states((current,))[current][1]
        watcher.skip.discard(faulted)
        r.rejoin_s = wait_caught_up(group, faulted, back_at, back)
    time.sleep(1.0)  # the writer goes on a while with the group whole again
    watcher.close()
    r.leader_changes = watcher.changes
    # The writer stops; the group must converge.
    current = group.leader()
    ends = {current: stop_stream(group.nodes[current])[1]}
    # A writer on a node that lost the lead in this round ended with a
    # refusal; it is joined here, so the node takes the next round's stream.
    for i, n in enumerate(group.nodes):
        if i != current and n.alive():
            ends[i] = stop_stream(n)[1]
    stopped = time.monotonic()
    while time.monotonic() - stopped < 60:
        lens = {length for _, length in group.states().values()}
        if len(lens) == 1:
            break
        time.sleep(0.02)
    converge = time.monotonic() - stopped
    for n in group.nodes:
        n.send("digest")
    digests = [n.answer().split()[1:] for n in group.nodes]
    r.log_len = int(digests[0][2])
    if len({tuple(d) for d in digests}) == 1:
        r.converge_s = converge
    else:
        r.failures.append(f"logs differ: {digests}")
    # What the writers after the fault had acknowledged is in the common log.
    for i, wtag, first in later:
        if i not in ends:
            r.failures.append(f"the node of writer {wtag} was gone at the end")
            continue
        gone = lost_at(group, 0, wtag, first, ends[i])
        if gone > r.bound:
            r.failures.append(f"lost {gone} acknowledged after the fault (bound {r.bound})")
    if r.converge_s is not None and r.converge_s > CONVERGE_S:
        r.failures.append(f"converged after {r.converge_s:.1f} s")
    if r.lost > r.bound:
        r.failures.append(f"lost {r.lost} acknowledged (bound {r.bound})")
    if r.max_lag > r.bound:
        r.failures.append(f"a replica lagged {r.max_lag} (bound {r.bound})")
    if r.rejoin_s is None:
        r.failures.append("the faulted node never caught up")
    return r


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    p.add_argument("--node", required=True)
    p.add_argument("--rounds", type=int, default=10, help="rounds of each fault")
    p.add_argument("--target-events", type=int, default=30_000_000)
    p.add_argument("--steady-s", type=float, default=3.0)
    p.add_argument("--dir")
    p.add_argument("--keep", action="store_true", help="keep the nodes' directories")
    args = p.parse_args(argv)
    root = args.dir or tempfile.mkdtemp(prefix="orv-repl-faults-")
    shutil.rmtree(root, ignore_errors=True)
    os.makedirs(root)
    faults = ["leader SIGKILL", "leader SIGSTOP", "replica SIGSTOP"]
    plan = [faults[i % 3] for i in range(3 * args.rounds)]
    group = Group(args.node, root)
    rows = []
    started = time.monotonic()
    print(HEADER, flush=True)
    try:
        rate = 100_000.0
        # Events a round adds outside its steady phase (the faults, the
        # rejoin, the writer's second after it), from the last round.
        besides = 0.0
        for number, fault in enumerate(plan, 1):
            length = int(group.states()[0][1])
            left = len(plan) - number + 1
            steady = args.steady_s
            if args.target_events > length:
                steady = min(60.0, max(steady, (args.target_events - length) / left / rate))
            over = length + left * (besides + rate * steady) - CAP_EVENTS
            if over > 0:
                steady = max(0.5, steady - over / left / rate)
            r = run_round(group, number, fault, steady)
            rate = max(10_000.0, r.rate)
            besides = max(0.0, (r.log_len - length) - rate * steady)
            rows.append(r)
            print(r.row(), flush=True)
    finally:
        group.close()
        if not args.keep:
            shutil.rmtree(root, ignore_errors=True)
    failed = sum(1 for r in rows if r.failures)
    print(f"log length {rows[-1].log_len if rows else 0:,} after {time.monotonic() - started:.0f} s")
    print(f"{len(rows) - failed} passed, {failed} failed")
    return 1 if failed or len(rows) != len(plan) else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
