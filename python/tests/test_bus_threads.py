"""The bus from several Python threads: producers and a consumer at once,
shutdown under load, and blocking waits that leave the interpreter lock to
other threads."""

import json
import select
import socket
import subprocess
import sys
import threading
import uuid

import pytest

import orv

DEADLINE = 60.0
FORKED = "the runtime belongs to the parent process and cannot be used after fork()"
SMALL = 1 << 14


def join_all(threads):
    for t in threads:
        t.join(DEADLINE)
        assert not t.is_alive(), "thread did not finish: deadlock?"


def drain(bus, page=5000):
    """Every event the bus holds, page by page."""
    events, cursor = [], None
    while True:
        r = bus.poll(page, cursor=cursor)
        events.extend(r.events)
        cursor = r.next_id or cursor
        if len(r) == 0 and not r.has_more:
            return events


def run_producers(bus, producers, per_thread, poll_while):
    errors = []
    done = threading.Event()
    polls = []

    def produce(k):
        try:
            for i in range(0, per_thread, 50):
                if i % 100 == 0:
                    assert bus.ingest_raw_batch([json.dumps({"t": k, "i": i + j}) for j in range(50)]) == 50
                else:
                    for j in range(50):
                        bus.ingest({"t": k, "i": i + j})
        except BaseException as e:  # noqa: BLE001  (reported by the test)
            errors.append(e)

    def consume():
        try:
            while not done.is_set():
                polls.append(len(bus.poll(1000)))
        except BaseException as e:  # noqa: BLE001
            errors.append(e)

    threads = [threading.Thread(target=produce, args=(k,)) for k in range(producers)]
    poller = threading.Thread(target=consume) if poll_while else None
    if poller:
        poller.start()
    for t in threads:
        t.start()
    join_all(threads)
    done.set()
    if poller:
        join_all([poller])
    assert errors == []
    return polls


def test_eight_producers_and_a_poller_over_the_noop_adapter():
    bus = orv.Orv(num_shards=4, ring_buffer_capacity=1 << 16)
    polls = run_producers(bus, 8, 2000, poll_while=True)
    assert polls and set(polls) == {0}
    s = bus.stats()
    assert (s.events_ingested, s.events_dropped) == (8 * 2000, 0)
    bus.shutdown()


def test_eight_producers_and_a_poller_over_redis(redis_server):
    prefix = "threads-" + uuid.uuid4().hex[:8]
    bus = orv.Orv(num_shards=4, ring_buffer_capacity=1 << 16, redis_url=redis_server.url, redis_prefix=prefix)
    run_producers(bus, 8, 2000, poll_while=True)
    bus.flush()
    s = bus.stats()
    assert (s.events_ingested, s.events_dropped) == (8 * 2000, 0)
    seen = {(e["t"], e["i"]) for e in (ev.parse() for ev in drain(bus))}
    assert seen == {(k, i) for k in range(8) for i in range(2000)}
    bus.shutdown()


def test_shutdown_while_other_threads_use_the_bus():
    bus = orv.Orv(num_shards=2, ring_buffer_capacity=SMALL)
    outcomes = []

    def user(kind):
        try:
            while True:
                if kind == "poll":
                    bus.poll(100)
                elif kind == "flush":
                    bus.flush()
                else:
                    bus.ingest_raw("x")
        except RuntimeError as e:
            outcomes.append(str(e))

    threads = [threading.Thread(target=user, args=(k,)) for k in ("poll", "flush", "ingest", "ingest")]
    for t in threads:
        t.start()
    for _ in range(3):
        bus.num_shards()
    bus.shutdown()
    join_all(threads)
    # Each user saw the bus either running or shut down, nothing else.
    assert outcomes == ["EventBus has been shut down"] * 4
    assert repr(bus) == "Orv(shutdown)"


def test_a_shutdown_is_not_held_off_by_threads_that_keep_polling(redis_server):
    # Each poll waits for Redis with the interpreter lock released, so the
    # polls of a few consumers overlap all the time; the shutdown must get
    # in between them, and they then see the bus shut down.
    bus = orv.Orv(num_shards=2, ring_buffer_capacity=SMALL, redis_url=redis_server.url, redis_prefix=uuid.uuid4().hex)
    for _ in range(50):
        bus.ingest_raw("x")
    bus.flush()
    stop = threading.Event()
    outcomes = []

    def consume():
        try:
            while not stop.is_set():
                bus.poll(10)
        except RuntimeError as e:
            outcomes.append(str(e))

    consumers = [threading.Thread(target=consume) for _ in range(8)]
    for t in consumers:
        t.start()
    shutdown = threading.Thread(target=bus.shutdown)
    shutdown.start()
    shutdown.join(DEADLINE / 2)
    held_off = shutdown.is_alive()
    stop.set()
    join_all([shutdown] + consumers)
    assert not held_off, "shutdown waited for as long as the polls went on"
    assert outcomes == ["EventBus has been shut down"] * 8


class Proxy:
    """A TCP relay to a real server, run by Python threads: it forwards
    nothing unless other Python threads get to run."""

    def __init__(self, port):
        self.target = ("127.0.0.1", port)
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.forwarded = 0
        self.closing = False
        threading.Thread(target=self.accept, daemon=True).start()

    def accept(self):
        while not self.closing:
            try:
                client, _ = self.listener.accept()
            except OSError:
                return
            upstream = socket.create_connection(self.target)
            threading.Thread(target=self.pump, args=(client, upstream), daemon=True).start()

    def pump(self, a, b):
        peers = {a: b, b: a}
        try:
            while not self.closing:
                ready, _, _ = select.select(list(peers), [], [], 0.05)
                for s in ready:
                    data = s.recv(65536)
                    if not data:
                        return
                    peers[s].sendall(data)
                    self.forwarded += len(data)
        except OSError:
            pass
        finally:
            a.close()
            b.close()

    def close(self):
        self.closing = True
        self.listener.close()


def test_blocking_calls_leave_the_interpreter_lock_to_other_threads(redis_server):
    # Every byte between the bus and Redis passes through Python threads. If
    # a blocking call held the interpreter lock while it waited, the relay
    # could not run: construction would time out and polls would come back
    # without the events.
    proxy = Proxy(redis_server.port)
    prefix = "gil-" + uuid.uuid4().hex[:8]
    try:
        bus = orv.Orv(num_shards=2, ring_buffer_capacity=SMALL, redis_url=f"redis://127.0.0.1:{proxy.port}",
                      redis_prefix=prefix, redis_command_timeout_ms=5000)
        assert proxy.forwarded > 0
        assert bus.ingest_raw_batch([json.dumps({"i": i}) for i in range(500)]) == 500
        bus.flush()
        assert sorted(e.parse()["i"] for e in drain(bus, 64)) == list(range(500))
        bus.shutdown()
    finally:
        proxy.close()
    assert redis_server.cli("XLEN", f"{prefix}:shard:0") != "0" or redis_server.cli("XLEN", f"{prefix}:shard:1") != "0"


EXIT_WITH_BUSY_DAEMONS = """
import sys, threading, time
import orv

bus = orv.Orv(num_shards=2, ring_buffer_capacity=1024)
dedup = orv.RedisStreamDedup(16)
calls = [0]

def loop(step):
    while True:
        step()
        calls[0] += 1

steps = {
    "poll": lambda: bus.poll(10),
    "flush": bus.flush,
    "dedup": lambda: dedup.is_duplicate("x"),
}
for _ in range(4):
    threading.Thread(target=loop, args=(steps[sys.argv[1]],), daemon=True).start()
while calls[0] < 200:
    time.sleep(0.001)
print("exiting")
"""


@pytest.mark.parametrize("step", ["poll", "flush", "dedup"])
def test_interpreter_exit_while_daemon_threads_block(step):
    # Daemon threads are stopped by the interpreter as it finalizes, some of
    # them while they wait to take the interpreter lock back after a blocking
    # call. The process must still end cleanly.
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", EXIT_WITH_BUSY_DAEMONS, step],
                             capture_output=True, text=True, timeout=120)
        assert (out.returncode, out.stdout.strip()) == (0, "exiting"), out.stderr


USE_AFTER_FORK = """
import os, sys
import orv

bus = orv.Orv(num_shards=2, ring_buffer_capacity=1024)
pid = os.fork()
if pid == 0:
    import signal
    signal.alarm(60)  # a child that hangs must not outlive the test
    # The bus's runtime threads stayed behind in the parent.
    for call in (lambda: bus.poll(10), bus.flush, bus.shutdown):
        try:
            call()
            print("child: no error")
        except RuntimeError as e:
            print("child:", e)
    sys.stdout.flush()
    sys.exit(0)
_, status = os.waitpid(pid, 0)
print("child status", status)
bus.ingest_raw("{}")
bus.flush()
bus.shutdown()
print("parent done")
"""


def test_a_bus_inherited_through_fork_refuses_blocking_calls():
    # Without the refusal the child waits forever for threads it does not
    # have, and dropping the inherited bus at its exit crashes.
    out = subprocess.run([sys.executable, "-c", USE_AFTER_FORK], capture_output=True, text=True, timeout=120)
    assert out.returncode == 0, out.stderr
    refusal = "child: " + FORKED
    assert out.stdout.splitlines() == [refusal, refusal, refusal, "child status 0", "parent done"]
