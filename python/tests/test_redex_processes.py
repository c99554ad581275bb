"""The event log across processes: a channel written by the C face reads
the same from Python and the reverse, and a writer killed with SIGKILL at a
random moment loses nothing it acknowledged (one real child process per
round, on each face)."""

import os
import random
import select
import signal
import subprocess
import threading
import time

import pytest

from orv import Redex, RedexError
from redex_payloads import POLICIES, c_program, dump_from_c, payload_of, python_child, run

DEADLINE = 60.0
# The crash rounds take minutes: they run as their own ctest entry
# (pytest_redex_crash), which sets the number of rounds.
ROUNDS = int(os.environ.get("ORV_REDEX_CRASH_ROUNDS", "0"))


def read_in_process(directory, channel):
    """[(seq, payload, checksum)] read here, releasing the channel afterwards."""
    f = Redex(str(directory)).open_file(channel, persistent=True)
    events = [(e.seq, e.payload, e.checksum) for e in f.read_range(0, 2**64 - 1)]
    f.close()
    return events


@pytest.fixture(scope="module", autouse=True)
def c_side():
    if not os.path.exists(c_program()):
        pytest.fail(f"{c_program()} is not built")


def test_c_writes_python_reads_and_the_reverse(tmp_path):
    assert run([c_program(), "write", str(tmp_path), "cross/log", "40"]).stdout.split() == ["ok", "0", "40"]
    from_python = read_in_process(tmp_path, "cross/log")
    assert from_python == dump_from_c(tmp_path, "cross/log")
    assert [s for s, _, _ in from_python] == list(range(40))
    assert all(p == payload_of(s) for s, p, _ in from_python)
    assert run(python_child() + ["write", str(tmp_path), "cross/log", "40"]).stdout.split() == ["ok", "40", "80"]
    from_c = dump_from_c(tmp_path, "cross/log")
    assert from_c == read_in_process(tmp_path, "cross/log")
    assert [s for s, _, _ in from_c] == list(range(80))
    assert all(p == payload_of(s) for s, p, _ in from_c)


def test_a_closed_channel_is_free_for_other_processes_while_its_objects_live(tmp_path):
    manager = Redex(str(tmp_path))
    f = manager.open_file("handover", persistent=True)
    assert f.append(payload_of(0)) == 0
    f.close()
    assert run(python_child() + ["write", str(tmp_path), "handover", "2"]).stdout.split() == ["ok", "1", "3"]
    assert run([c_program(), "write", str(tmp_path), "handover", "2"]).stdout.split() == ["ok", "3", "5"]
    with pytest.raises(RedexError, match="^append: file closed$"):
        f.append(b"late")
    assert [s for s, _, _ in dump_from_c(tmp_path, "handover")] == list(range(5))
    assert manager.open_file("handover", persistent=True).read_range(0, 9)[0].payload == payload_of(0)


@pytest.mark.parametrize("policy", ["every1", "every16", "interval"])
def test_a_dropped_channel_opens_again_at_once_here_and_in_other_processes(tmp_path, policy):
    # Never closed: the last reference going lets the files and the lock go,
    # whatever the channel's flush task was doing.
    for i in range(50):
        f = Redex(str(tmp_path)).open_file("dropped", persistent=True, **POLICIES[policy])
        assert len(f) == i
        assert f.append(payload_of(i)) == i
        del f
    assert run(python_child() + ["write", str(tmp_path), "dropped", "2"]).stdout.split() == ["ok", "50", "52"]
    assert run([c_program(), "write", str(tmp_path), "dropped", "2"]).stdout.split() == ["ok", "52", "54"]
    events = dump_from_c(tmp_path, "dropped")
    assert [s for s, _, _ in events] == list(range(54))
    assert all(p == payload_of(s) for s, p, _ in events)


def test_threads_then_a_c_process_keep_seqs_dense(tmp_path):
    f = Redex(str(tmp_path)).open_file("dense/log", persistent=True)

    def appends(k):
        for i in range(100):
            f.append(b"t%d-%d" % (k, i))

    threads = [threading.Thread(target=appends, args=(k,)) for k in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(DEADLINE)
    f.close()
    del f
    assert run([c_program(), "write", str(tmp_path), "dense/log", "50"]).stdout.split() == ["ok", "400", "450"]
    events = read_in_process(tmp_path, "dense/log")
    assert [s for s, _, _ in events] == list(range(450))
    assert len({p for _, p, _ in events[:400]}) == 400
    assert all(p == payload_of(s) for s, p, _ in events[400:])


class Child:
    """A crash child whose stdout lines are read with a deadline."""

    def __init__(self, args):
        self.proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.buf = b""

    def line(self):
        end = time.monotonic() + DEADLINE
        while b"\n" not in self.buf:
            left = end - time.monotonic()
            assert left > 0, "child sent nothing"
            ready, _, _ = select.select([self.proc.stdout], [], [], left)
            if ready:
                chunk = os.read(self.proc.stdout.fileno(), 65536)
                if not chunk:
                    self.proc.wait()
                    raise AssertionError(f"child ended ({self.proc.returncode}): {self.proc.stderr.read().decode()}")
                self.buf += chunk
        line, self.buf = self.buf.split(b"\n", 1)
        return line.decode()

    def kill(self):
        """SIGKILL; the seqs it acknowledged before dying."""
        os.kill(self.proc.pid, signal.SIGKILL)
        self.proc.wait()
        rest = self.buf + self.proc.stdout.read()
        self.proc.stdout.close()
        self.proc.stderr.close()
        return [int(x) for x in rest.split(b"\n")[:-1]]  # the last piece may be a torn line


def crash_args(face, directory, channel, policy, at_least):
    tail = ["crash", str(directory), channel, policy, str(at_least)]
    return [c_program()] + tail if face == "c" else python_child() + tail


@pytest.mark.skipif(ROUNDS == 0, reason="set ORV_REDEX_CRASH_ROUNDS (the pytest_redex_crash ctest entry does)")
@pytest.mark.parametrize("face", ["c", "python"])
def test_sigkill_at_random_keeps_every_acknowledged_event(face, tmp_path):
    rng = random.Random(2027)
    policies = list(POLICIES)
    acked = {p: -1 for p in policies}
    for r in range(ROUNDS):
        policy = policies[r % len(policies)]
        child = Child(crash_args(face, tmp_path, f"crash/{policy}", policy, acked[policy] + 1))
        ok, count = child.line().split()
        assert ok == "ok" and int(count) >= acked[policy] + 1
        for i in range(rng.randint(0, 30)):
            seq = int(child.line())
            assert seq == int(count) + i  # the appends continue the recovered run
            acked[policy] = max(acked[policy], seq)
        time.sleep(rng.random() * 0.003)
        for seq in child.kill():
            acked[policy] = max(acked[policy], seq)
    # A last reopen of each channel: every acknowledged event is there, whole.
    for policy in policies:
        child = Child(crash_args(face, tmp_path, f"crash/{policy}", policy, acked[policy] + 1))
        assert child.line().split()[0] == "ok"
        child.kill()
