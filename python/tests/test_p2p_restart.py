"""A peer of an encrypted UDP pair killed with SIGKILL mid-stream and restarted
at the same address, with real processes on loopback, through both faces (the
C peer program and a Python peer script speak the same line protocol, see
p2p_peer.py): the restarted side rejoins with one handshake, long before the
old session would time out, and every event the sender accepted is either
received or counted as dropped in the sender's statistics."""

import collections
import json
import os
import queue
import signal
import subprocess
import sys
import threading
import time

import pytest

import orv
from build_tree import built
from restart_ports import restartable_udp_port

HERE = os.path.dirname(os.path.abspath(__file__))
PY_PEER = os.path.join(HERE, "p2p_peer.py")
# Old sessions outlive every wait below, so only a new handshake can rejoin.
SESSION_TIMEOUT_MS = 30000
HEARTBEAT_MS = 100
BURST = 1000
WAIT_S = 40


def c_peer():
    return str(built("tests", "orv_c11_p2p_peer"))


def udp_port_bound(port):
    want = f"0100007F:{port:04X} "
    with open("/proc/net/udp") as f:
        return any(want in line for line in f)


class Pair:
    """Keys and addresses of one initiator/responder pair."""

    def __init__(self):
        kp = orv.generate_orv_keypair()
        self.public_key, self.secret_key = kp.public_key, kp.secret_key
        self.psk = orv.generate_orv_keypair().secret_key  # 32 random bytes in hex
        # Both sides are killed and started again on their ports.
        self.responder_port = restartable_udp_port()
        self.initiator_port = restartable_udp_port()

    def settings(self, role):
        s = dict(psk=self.psk, role=role, heartbeat_interval_ms=HEARTBEAT_MS, session_timeout_ms=SESSION_TIMEOUT_MS)
        if role == "responder":
            s.update(bind_addr=f"127.0.0.1:{self.responder_port}", peer_addr="127.0.0.1:9",
                     secret_key=self.secret_key, public_key=self.public_key)
        else:
            s.update(bind_addr=f"127.0.0.1:{self.initiator_port}", peer_addr=f"127.0.0.1:{self.responder_port}",
                     peer_public_key=self.public_key)
        return s


class Peer:
    """One peer process; its "got" lines are gathered as they come."""

    def __init__(self, face, settings):
        if face == "c":
            doc = {"num_shards": 1, "ring_buffer_capacity": 1 << 16, "orv": settings}
            args = [c_peer(), json.dumps(doc)]
        else:
            kw = {"orv_" + k: v for k, v in settings.items()}
            kw.update(num_shards=1, ring_buffer_capacity=1 << 16)
            args = [sys.executable, PY_PEER, json.dumps(kw)]
        self.started = time.monotonic()
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True)
        self.lines = queue.Queue()
        self.got = collections.Counter()
        self.lock = threading.Lock()
        threading.Thread(target=self._pump, daemon=True).start()

    def _pump(self):
        for line in self.proc.stdout:
            words = line.split()
            if words[:1] == ["got"]:
                with self.lock:
                    self.got.update(int(w) for w in words[1:])
            else:
                self.lines.put(line.strip())

    def expect(self, word, timeout=WAIT_S):
        try:
            line = self.lines.get(timeout=timeout)
        except queue.Empty:
            raise AssertionError(f"no {word!r} line within {timeout} s") from None
        if line.split()[:1] != [word]:
            # A peer that gave up says why on its standard error.
            why = ""
            if self.proc.poll() is not None or line.split()[:1] == ["failed"]:
                try:
                    self.proc.wait(timeout=5)
                    why = self.proc.stderr.read()
                except subprocess.TimeoutExpired:
                    pass
            # How long it took tells a refused bind (at once) from a handshake
            # that never came (the responder's attempts, about 15 s).
            took = time.monotonic() - self.started
            raise AssertionError(f"{line!r} instead of {word!r} {took:.1f} s after the peer started; "
                                 f"its stderr: {why!r}")
        return line.split()[1:]

    def command(self, text):
        self.proc.stdin.write(text + "\n")
        self.proc.stdin.flush()

    def received(self):
        with self.lock:
            return collections.Counter(self.got)

    def has_all(self, numbers, timeout):
        end = time.monotonic() + timeout
        while time.monotonic() < end:
            got = self.received()
            if all(n in got for n in numbers):
                return True
            time.sleep(0.01)
        return False

    def stats(self):
        self.command("stats")
        ingested, dropped = self.expect("stats")
        return int(ingested), int(dropped)

    def quit(self):
        self.command("quit")
        assert self.expect("bye") == ["0"]
        self.proc.wait(timeout=WAIT_S)

    def kill(self):
        self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(timeout=WAIT_S)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()


class Sender:
    """Numbers the events an initiator sends, burst after burst."""

    def __init__(self):
        self.next = 0

    def burst(self, peer, n=BURST):
        start = self.next
        peer.command(f"send {start} {n}")
        assert peer.expect("sent") == [str(start), str(n), str(n), "0"]
        self.next += n
        return range(start, self.next)


def start_pair(face, pair):
    responder = Peer(face, pair.settings("responder"))
    end = time.monotonic() + WAIT_S
    while not udp_port_bound(pair.responder_port):
        assert time.monotonic() < end, "the responder never bound its port"
        assert responder.proc.poll() is None, responder.proc.stderr.read()
        time.sleep(0.005)
    initiator = Peer(face, pair.settings("initiator"))
    initiator.expect("up")
    responder.expect("up")
    return initiator, responder


@pytest.fixture
def peers():
    """Peer processes a test starts; whatever is left is killed after it."""
    started = []
    yield started
    for p in started:
        p.stop()


def wait_unbound(port):
    end = time.monotonic() + WAIT_S
    while udp_port_bound(port):
        assert time.monotonic() < end, "a killed peer's port stayed bound"
        time.sleep(0.005)


@pytest.mark.parametrize("face", ["python", "c"])
def test_killed_responder_rejoins_and_the_outage_is_counted(face, peers):
    pair = Pair()
    a, b1 = start_pair(face, pair)
    peers += [a, b1]
    send = Sender()
    first = send.burst(a)
    assert b1.has_all(first, WAIT_S)
    # Killed once it has taken everything sent so far (events a killed
    # process holds unread are lost with it, where no count can show).
    b1.kill()
    wait_unbound(pair.responder_port)
    # The initiator goes on sending into the gap; nobody can take these.
    send.burst(a)
    b2 = Peer(face, pair.settings("responder"))
    peers.append(b2)
    b2.expect("up")
    # Rejoined: a burst reaches the new process whole. A few tries allow for
    # the moment the initiator takes up the new session.
    for _ in range(5):
        latest = send.burst(a, 200)
        if b2.has_all(latest, 5):
            break
    else:
        pytest.fail("nothing the initiator sent reached the restarted responder")
    ingested, dropped = a.stats()
    a.quit()
    b2.quit()
    got = b1.received() + b2.received()
    assert [n for n, k in got.items() if k > 1] == []
    assert all(0 <= n < send.next for n in got)
    assert ingested == send.next
    missing = send.next - len(got)
    assert missing >= BURST  # the gap's burst reached no one
    assert missing <= dropped, f"{missing - dropped} events lost without a count"


@pytest.mark.parametrize("face", ["python", "c"])
def test_killed_initiator_rejoins_at_its_address_and_nothing_is_lost(face, peers):
    pair = Pair()
    a1, b = start_pair(face, pair)
    peers += [a1, b]
    send = Sender()
    first = send.burst(a1)
    assert b.has_all(first, WAIT_S)
    a1.kill()
    wait_unbound(pair.initiator_port)
    # The responder still holds the dead process's session; the new one is
    # taken at its first packet instead of after the session's timeout.
    a2 = Peer(face, pair.settings("initiator"))
    peers.append(a2)
    started = time.monotonic()
    a2.expect("up")
    assert time.monotonic() - started < SESSION_TIMEOUT_MS / 1000 / 2
    second = send.burst(a2)
    assert b.has_all(second, WAIT_S)
    assert a2.stats() == (BURST, 0)
    assert b.stats()[1] == 0
    a2.quit()
    b.quit()
    got = b.received()
    assert sorted(got) == list(range(send.next))
    assert set(got.values()) == {1}
