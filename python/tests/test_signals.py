"""Ctrl-C during a blocking call: a real child process blocked in the library
gets SIGINT and raises KeyboardInterrupt within moments, long before the
call's own wait would end, and the work it waited on is cancelled."""

import os
import queue
import signal
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import _start_redis, _stop_redis

# The waits below would last this long if nothing cut them short.
LONG_WAIT_S = 60
# A child must raise within this after SIGINT; far below LONG_WAIT_S, far
# above the 100 ms between looks for signals, for a loaded machine.
PROMPTLY_S = 10


# A child started from a shell's background job inherits SIGINT ignored,
# and Python then leaves it ignored: the child takes Ctrl-C back first.
TAKE_CTRL_C = "import signal; signal.signal(signal.SIGINT, signal.default_int_handler)\n"


def child(script, *args):
    proc = subprocess.Popen([sys.executable, "-c", TAKE_CTRL_C + textwrap.dedent(script), *map(str, args)],
                            stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    proc.lines = queue.Queue()

    def pump():
        for line in proc.stdout:
            proc.lines.put(line.strip())

    threading.Thread(target=pump, daemon=True).start()
    return proc


def read_line(proc, timeout):
    """The child's next line of output, or None when none comes in time."""
    try:
        return proc.lines.get(timeout=timeout)
    except queue.Empty:
        return None


def udp_port_bound(port):
    want = f"0100007F:{port:04X} "
    with open("/proc/net/udp") as f:
        return any(want in line for line in f)


def expect_interrupted(proc):
    """Sends SIGINT; the child must report "interrupted" within PROMPTLY_S."""
    sent = time.monotonic()
    proc.send_signal(signal.SIGINT)
    line = read_line(proc, LONG_WAIT_S)
    took = time.monotonic() - sent
    assert line == "interrupted", (line, finish(proc))
    assert took < PROMPTLY_S


def finish(proc):
    """Waits for the child's end; its remaining output and its errors."""
    try:
        proc.wait(timeout=30)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
    rest = []
    while not proc.lines.empty():
        rest.append(proc.lines.get())
    return rest, proc.stderr.read()


RESPONDER = """
    import socket, sys, time
    import orv
    port = int(sys.argv[1])
    kp = orv.generate_orv_keypair()
    print("ready", flush=True)
    try:
        orv.Orv(num_shards=1, ring_buffer_capacity=1024, orv_bind_addr=f"127.0.0.1:{port}",
                orv_peer_addr="127.0.0.1:9", orv_psk="ab" * 32, orv_role="responder",
                orv_secret_key=kp.secret_key, orv_public_key=kp.public_key)
        print("constructed", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except BaseException as e:
        print("failed", type(e).__name__, e, flush=True)
        sys.exit(1)
    # The handshake was cancelled, not left running: its socket goes away.
    deadline = time.monotonic() + 10
    while True:
        try:
            with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
                s.bind(("127.0.0.1", port))
            print("port released", flush=True)
            break
        except OSError:
            if time.monotonic() > deadline:
                print("port still held", flush=True)
                break
            time.sleep(0.02)
"""


def test_ctrl_c_ends_a_responder_waiting_for_its_peer():
    with socket_port() as port:
        pass
    proc = child(RESPONDER, port)
    try:
        assert read_line(proc, 60) == "ready"
        # Bound means the handshake is waiting for a message 1 that never
        # comes (three attempts of 5 s each would end it otherwise).
        deadline = time.monotonic() + 60
        while not udp_port_bound(port):
            assert time.monotonic() < deadline, "the responder never bound its port"
            time.sleep(0.01)
        time.sleep(0.3)
        expect_interrupted(proc)
        assert read_line(proc, 30) == "port released"
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err


POLLER = """
    import sys
    import orv
    bus = orv.Orv(num_shards=2, ring_buffer_capacity=1024, redis_url=sys.argv[1], redis_prefix="signals",
                  redis_command_timeout_ms=int(sys.argv[2]) * 1000)
    bus.ingest_raw("1")
    bus.flush()
    print("ready", flush=True)
    sys.stdin.readline()
    print("polling", flush=True)
    try:
        bus.poll(10)
        print("polled", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except BaseException as e:
        print("failed", type(e).__name__, e, flush=True)
    # The bus is not left stuck behind the abandoned poll.
    print("stats", bus.stats().events_ingested, flush=True)
    sys.stdin.readline()
    bus.shutdown()
    print("shut down", flush=True)
"""


def test_ctrl_c_ends_a_poll_while_redis_is_stopped(tmp_path):
    redis = _start_redis(tmp_path)
    proc = child(POLLER, redis.url, LONG_WAIT_S)
    stopped = False
    try:
        assert read_line(proc, 60) == "ready", finish(proc)
        redis.pause()
        stopped = True
        proc.stdin.write("go\n")
        proc.stdin.flush()
        assert read_line(proc, 60) == "polling"
        time.sleep(0.3)
        expect_interrupted(proc)
        assert read_line(proc, 30) == "stats 1"
        redis.resume()
        stopped = False
        proc.stdin.write("go\n")
        proc.stdin.flush()
        assert read_line(proc, 60) == "shut down"
    finally:
        if stopped:
            redis.resume()
        out, err = finish(proc)
        _stop_redis(redis)
    assert proc.returncode == 0, err


class socket_port:
    """A loopback UDP port that was free a moment ago."""

    def __enter__(self):
        import socket

        self.s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.s.bind(("127.0.0.1", 0))
        return self.s.getsockname()[1]

    def __exit__(self, *exc):
        self.s.close()


# One blocking call each, set up to wait far longer than PROMPTLY_S; the
# child says "ready" just before it blocks, and the object it blocked on
# still answers after the interrupt.
BLOCKED = """
    import sys
    import orv
    {setup}
    print("ready", flush=True)
    try:
        {call}
        print("returned", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    except BaseException as e:
        print("failed", type(e).__name__, e, flush=True)
    {after}
    print("after", flush=True)
"""

MESH = 'm = orv.OrvMesh("127.0.0.1:0", "0" * 64)'
TASKS = "t = orv.TasksAdapter.open(orv.Redex(), 1)"
DECK = 'd = orv.DeckClient(bytes([5]) * 32, {"tick_interval_ms": 10}, {"snapshot_poll_interval_ms": 5})'
# The adapter still folds, and its waits still end, after the interrupt.
DB_AFTER = "s = t.create(1, 'a', 1); t.wait_for_seq(s); t.wait_for_token(orv.WriteToken(1, s), 10**9); t.close()"

BLOCKING_CALLS = {
    # A handshake with a peer that never answers retries for 15 s.
    "mesh accept": (MESH, "m.accept(12345)", "m.peer_count(); m.shutdown()"),
    "mesh connect": (MESH, 'm.connect("127.0.0.1:9", m.public_key, 12345)', "m.peer_count(); m.shutdown()"),
    # Waits for a seq nobody appends, or for a change nobody makes: no end.
    "tasks wait_for_seq": (TASKS, "t.wait_for_seq(100)", DB_AFTER),
    "tasks wait_for_token": (TASKS, "t.wait_for_token(orv.WriteToken(1, 100), 10**9)", DB_AFTER),
    "tasks watch": (TASKS + "; it = t.watch_tasks(); next(it)", "next(it)", DB_AFTER + "; assert len(next(it)) == 1"),
    "log tail": ('f = orv.Redex().open_file("quiet"); it = f.tail()', "next(it)",
                 'f.append(b"x"); assert f.read_range(0, 1)[0].payload == b"x"; f.close()'),
    "memories watch": ("m = orv.MemoriesAdapter.open(orv.Redex(), 1); it = m.watch_memories(); next(it)", "next(it)",
                       "m.wait_for_seq(m.store(1, 'c', [], '', 1)); assert len(next(it)) == 1; m.close()"),
    "deck summary stream": (DECK + "; s = d.status_summary_stream(); next(s)", "next(s)", "d.close()"),
    "deck log stream": (DECK + "; s = d.subscribe_logs({})", "next(s)", "d.close()"),
    "workflow wait_for_seq": ("w = orv.WorkflowAdapter.open(orv.Redex(), 1)", "w.wait_for_seq(100)", "w.wait_for_seq(w.submit(1))"),
}


@pytest.mark.parametrize("name", list(BLOCKING_CALLS))
def test_ctrl_c_ends_a_blocking_call(name):
    setup, call, after = BLOCKING_CALLS[name]
    proc = child(BLOCKED.format(setup=setup, call=call, after=after))
    try:
        assert read_line(proc, 60) == "ready", finish(proc)
        time.sleep(0.5)
        expect_interrupted(proc)
        assert read_line(proc, 30) == "after"
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err


PHASES = """
    import sys
    sys.path.insert(0, sys.argv[1])
    import orv
    from mesh_helpers import pair

    class Keeper:
        def process(self, event):
            return []

        def snapshot(self):
            return b""

        def restore(self, state):
            pass

    psk = "5e" * 32
    a, b = orv.OrvMesh("127.0.0.1:0", psk), orv.OrvMesh("127.0.0.1:0", psk)
    pair(b, a)
    a.start()
    b.start()
    rt = orv.DaemonRuntime(a, orchestrators=[b.node_id])
    rt.register_factory("keeper", Keeper)
    rt.start()
    me = orv.Identity.generate()
    rt.spawn("keeper", me)
    # The target goes silent: the transfer phase lasts until its 90 s wait ends.
    target = b.node_id
    b.shutdown()
    h = rt.start_migration(me.origin_hash, a.node_id, target)
    phases = h.phases()
    print("phase", next(phases), flush=True)
    try:
        for p in phases:
            print("phase", p, flush=True)
        print("ended", flush=True)
    except KeyboardInterrupt:
        print("interrupted", flush=True)
    rt.shutdown()
    a.shutdown()
"""


def test_ctrl_c_ends_a_wait_for_the_next_migration_phase():
    proc = child(PHASES, os.path.dirname(os.path.abspath(__file__)))
    try:
        assert read_line(proc, 60) == "phase transfer", finish(proc)
        time.sleep(0.5)
        expect_interrupted(proc)
    finally:
        out, err = finish(proc)
    assert proc.returncode == 0, err
