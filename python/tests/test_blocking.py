"""Blocking calls and runtime guards (threads only, no asyncio)."""

import os
import subprocess
import sys
import textwrap
import threading
import time

import pytest

import orv

DEADLINE = 30.0


def until(predicate):
    end = time.monotonic() + DEADLINE
    while not predicate():
        assert time.monotonic() < end, "condition not reached"
        time.sleep(0.001)


HERE = os.path.dirname(os.path.abspath(__file__))


def run_script(body):
    script = "import orv, _orv_testext as t\n" + textwrap.dedent(body)
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    return out.stdout.strip()


def exit_cleanly(script, count, *args):
    """Runs `count` children of `script` at once; each must print "exiting"
    and end with status 0 (an abort at interpreter exit fails it)."""
    runs = [subprocess.Popen([sys.executable, "-c", script, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
            for _ in range(count)]
    for p in runs:
        out, err = p.communicate(timeout=60)
        assert (p.returncode, out.strip()) == (0, b"exiting"), err.decode()


def test_blocking_call_returns(testext):
    assert testext.blocking_sleep(1) is None


def test_blocking_call_raises_the_work_exception(testext):
    with pytest.raises(orv.TransferError) as info:
        testext.blocking_fail("TransferError", "content not found")
    assert type(info.value) is orv.TransferError
    assert info.value.args == ("content not found",)


def test_blocking_from_a_runtime_worker_is_refused(testext):
    assert testext.block_on_from_worker() == "block_on called from a runtime worker thread; it would stall the runtime"


def test_a_blocking_wait_lets_other_python_threads_run():
    # In a child process: if the wait held the interpreter lock, this thread
    # could not run and the child would time out.
    assert run_script(
        """
        import threading, time
        t.close_gate()
        started = t.gate_counts()[0]
        waiter = threading.Thread(target=t.blocking_wait_gate)
        waiter.start()
        while t.gate_counts()[0] == started:
            time.sleep(0.001)
        spins = sum(range(10000))
        t.open_gate()
        waiter.join()
        print("ran", spins)
        """
    ) == "ran 49995000"


def test_two_threads_block_on_one_object_at_once(testext):
    own = testext.OwnRuntime(2)
    testext.close_gate()
    started = testext.gate_counts()[0]
    threads = [threading.Thread(target=own.wait_gate) for _ in range(2)]
    for th in threads:
        th.start()
    until(lambda: testext.gate_counts()[0] >= started + 2)
    testext.open_gate()
    for th in threads:
        th.join(DEADLINE)
        assert not th.is_alive()


def test_object_runtime_blocks(testext):
    own = testext.OwnRuntime()
    assert own.sleep(1) is None


def test_dropping_an_object_does_not_wait_for_its_runtime():
    # The object's runtime is busy with a blocking job until the gate opens;
    # the drop (lock held) must return before that.
    assert run_script(
        """
        t.close_gate()
        own = t.OwnRuntime()
        # Read the count before posting: the job may start before we look.
        started = t.gate_counts()[0]
        assert own.hold_until_gate()
        import time
        while t.gate_counts()[0] == started:
            time.sleep(0.001)
        del own
        print("dropped")
        t.open_gate()
        """
    ) == "dropped"


def test_release_on_a_plain_thread_waits_for_the_runtime(testext):
    assert testext.release_on_plain_thread(50) is True


def test_binding_runtime_threads():
    # A fresh process: the workers exist, no blocking thread has started yet.
    # Workers name themselves once running, so wait until all have.
    out = run_script(
        """
        import os, time
        def named():
            names = []
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{tid}/comm") as f:
                        names.append(f.read().strip())
                except FileNotFoundError:
                    pass
            return names.count("orv-py-async")
        end = time.monotonic() + 30
        while named() < os.cpu_count() and time.monotonic() < end:
            time.sleep(0.001)
        print(named())
        """
    )
    assert int(out) == os.cpu_count()


def test_awaitables_refuse_a_runtime_inherited_through_fork():
    # The binding runtime's threads stay in the parent: awaiting work spawned
    # on it in a forked child would never finish.
    assert run_script(
        """
        import asyncio, os, signal, sys
        async def sleep(value):
            return await t.async_sleep(0, value)
        assert asyncio.run(sleep(1)) == 1
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child that hangs must not outlive the test
            try:
                asyncio.run(sleep(1))
                print("child: no error")
            except RuntimeError as e:
                print("child:", e)
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        print(asyncio.run(sleep(2)))
        """
    ) == "child: the runtime belongs to the parent process and cannot be used after fork()\n2"


def test_a_forked_child_makes_its_own_process_wide_runtime_and_loops(tmp_path):
    # The blob runtime and the loops of async adapters and handlers are made
    # once per process; a child has the parent's without their threads and
    # must make its own, not wait on them for good.
    out = run_script(
        f"""
        import asyncio, os, signal, sys
        sys.path.insert(0, {HERE!r})
        from mesh_helpers import pair
        from orv import AsyncMeshRpc, MeshRpc, OrvMesh, blob_publish, blob_resolve, register_blob_adapter
        from orv import register_filesystem_blob_adapter

        class Memory:
            def __init__(self):
                self.blobs = {{}}
            async def store(self, ref, data):
                self.blobs[bytes(ref.hash)] = bytes(data)
            async def fetch(self, ref):
                return self.blobs[bytes(ref.hash)]
            async def fetch_range(self, ref, start, end):
                return self.blobs[bytes(ref.hash)][start:end]
            async def exists(self, ref):
                return bytes(ref.hash) in self.blobs

        async def echo(request):
            await asyncio.sleep(0)
            return b"echo:" + request

        def served_call():
            a, b = OrvMesh("127.0.0.1:0", "ab" * 32), OrvMesh("127.0.0.1:0", "ab" * 32)
            pair(a, b)
            a.start()
            b.start()
            handle = AsyncMeshRpc(a).serve("echo", echo, handler_timeout_ms=10000)
            try:
                return MeshRpc(b).call(a.node_id, "echo", b"x", {{"deadline_ms": 10000}})
            finally:
                handle.close()
                a.shutdown()
                b.shutdown()

        register_filesystem_blob_adapter("fs", {str(tmp_path)!r})
        register_blob_adapter("mem", Memory())
        ref = blob_publish("mem", "mem:a", b"parent")
        assert blob_resolve("mem", ref) == b"parent"
        assert served_call() == b"echo:x"
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child that hangs must not outlive the test
            try:
                fs_ref = blob_publish("fs", "file:child", b"child")
                got = [bytes(blob_resolve("fs", fs_ref)), bytes(blob_resolve("mem", ref)), served_call()]
                print("child:", got)
            except BaseException as e:
                print("child failed:", type(e).__name__, e)
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent:", bytes(blob_resolve("mem", ref)))
        """
    )
    assert out == "child: [b'child', b'parent', b'echo:x']\nparent: b'parent'", out


def test_a_forked_child_opens_logs_of_its_own_but_not_the_parents(tmp_path):
    # The log's runtime is made once per process: a child makes its own for
    # the logs and blob stores it opens, and is refused the parent's, whose
    # files the parent goes on writing under the same sequence numbers.
    out = run_script(
        f"""
        import os, signal, subprocess, sys
        from orv import BlobRef, MeshBlobAdapter, Redex

        def attempt(what, call):
            try:
                print(what, call())
            except RuntimeError as e:
                print(what, "refused:", e)

        parent = Redex(persistent_dir={str(tmp_path / "parent")!r})
        parent.open_file("app/log").append(b"parent")
        store = MeshBlobAdapter(parent, "p", persistent=True)
        digest = subprocess.run(["b3sum", "--no-names"], input=b"kept", capture_output=True, check=True).stdout
        ref = BlobRef("mesh://t", bytes.fromhex(digest.decode().strip()), 4)
        store.store(ref, b"kept")
        pid = os.fork()
        if pid == 0:
            signal.alarm(60)  # a child that hangs must not outlive the test
            try:
                own = Redex(persistent_dir={str(tmp_path / "child")!r})
                attempt("own log:", lambda: own.open_file("app/log").append(b"child"))
                mine = MeshBlobAdapter(own, "c", persistent=True)
                mine.store(ref, b"kept")
                attempt("own store:", lambda: bytes(mine.fetch(ref)))
                attempt("parent's log:", lambda: parent.open_file("app/other"))
                attempt("parent's store:", lambda: store.store(ref, b"kept"))
            except BaseException as e:
                print("child failed:", type(e).__name__, e)
            sys.stdout.flush()
            os._exit(0)
        os.waitpid(pid, 0)
        print("parent:", bytes(store.fetch(ref)), parent.open_file("app/log").append(b"after"))
        """
    )
    refused = "refused: the runtime belongs to the parent process and cannot be used after fork()"
    assert out.split("\n") == [
        "own log: 0", "own store: b'kept'", "parent's log: " + refused, "parent's store: " + refused,
        "parent: b'kept' 1"], out


def test_threads_racing_to_make_the_handler_loop_leave_nothing_for_exit():
    # Each thread's first async handler call may make a loop; the ones not
    # kept are closed, so none complains at interpreter exit.
    script = textwrap.dedent(
        """
        import asyncio, sys, threading
        sys.path.insert(0, sys.argv[1])
        from mesh_helpers import pair
        from orv import AsyncMeshRpc, MeshRpc, OrvMesh
        async def echo(request):
            await asyncio.sleep(0.2)
            return request
        a, b = OrvMesh("127.0.0.1:0", "cd" * 32), OrvMesh("127.0.0.1:0", "cd" * 32)
        pair(a, b)
        a.start()
        b.start()
        handle = AsyncMeshRpc(a).serve("echo", echo)
        def first_call():
            assert MeshRpc(b).call(a.node_id, "echo", b"x", {"deadline_ms": 10000}) == b"x"
        threads = [threading.Thread(target=first_call) for _ in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        handle.close()
        a.shutdown()
        b.shutdown()
        print("exiting")
        """
    )
    for _ in range(3):
        out = subprocess.run([sys.executable, "-c", script, HERE], capture_output=True, text=True, timeout=60)
        assert (out.returncode, out.stdout.strip()) == (0, "exiting"), out.stderr
        assert "Exception ignored" not in out.stderr, out.stderr


def test_interpreter_exit_right_after_an_awaitable_completes():
    # The loop is woken from a runtime thread that takes the interpreter lock;
    # when the interpreter finalizes meanwhile, that thread is ended under it,
    # which must not abort the process. The window is narrow: many short runs.
    script = textwrap.dedent(
        """
        import asyncio, orv, _orv_testext as t
        async def sleep(value):
            return await t.async_sleep(0, value)
        print(asyncio.run(sleep(2)))
        """
    )
    env = dict(os.environ)
    for _ in range(3):
        runs = [
            subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env)
            for _ in range(40)
        ]
        for p in runs:
            out, err = p.communicate(timeout=60)
            assert p.returncode == 0, err.decode()
            assert out.strip() == b"2"


@pytest.mark.parametrize(
    "setup, blocked",
    [
        ('f = orv.Redex().open_file("x")', "next(f.tail(0))"),
        ('m = orv.OrvMesh("127.0.0.1:0", "0" * 64)', "m.accept(12345)"),
        ("t = orv.TasksAdapter.open(orv.Redex(), 1)", "t.wait_for_token(orv.WriteToken(1, 100), 10**9)"),
        ("t = orv.TasksAdapter.open(orv.Redex(), 1)", "[next(it) for it in [t.watch_tasks()] for _ in range(2)]"),
    ],
    ids=["tail next", "mesh accept", "token wait", "tasks watch"],
)
def test_interpreter_exit_with_daemon_threads_blocked_in_calls(setup, blocked):
    # A blocked thread looks for signals every 100 ms with the lock taken;
    # when the interpreter finalizes meanwhile it is ended in that look, and
    # the unwind must not retake the lock on its way out (the process would
    # abort). The window is narrow: many threads, many runs.
    script = "import threading, time, orv\n" + setup + textwrap.dedent(
        f"""
        for _ in range(16):
            threading.Thread(target=lambda: {blocked}, daemon=True).start()
        time.sleep(0.2)
        print("exiting")
        """
    )
    for _ in range(2):
        exit_cleanly(script, 8)


def test_interpreter_exit_with_rpc_handlers_and_observers_running():
    # Handlers and observers run on pool threads that take the interpreter
    # lock; those the interpreter ends while it finalizes must end without
    # aborting the process.
    script = textwrap.dedent(
        """
        import sys, threading, time
        sys.path.insert(0, sys.argv[1])
        import orv
        from mesh_helpers import pair
        a, b = orv.OrvMesh("127.0.0.1:0", "5e" * 32), orv.OrvMesh("127.0.0.1:0", "5e" * 32)
        pair(a, b)
        a.start()
        b.start()
        server = orv.MeshRpc(a)
        server.set_observer(lambda event: time.sleep(0.001))
        handle = server.serve("slow", lambda *args: time.sleep(0.01) or b"ok")
        client = orv.MeshRpc(b)

        def calls():
            while True:
                try:
                    client.call(a.node_id, "slow", b"x")
                except Exception:
                    pass

        for _ in range(8):
            threading.Thread(target=calls, daemon=True).start()
        time.sleep(0.3)
        print("exiting")
        """
    )
    here = os.path.dirname(os.path.abspath(__file__))
    exit_cleanly(script, 4, here)


def test_interpreter_exit_while_daemons_process_delivered_events():
    # A daemon's Python process() runs on the mesh runtime for each deliver;
    # a thread the interpreter ends there must not abort the process.
    script = textwrap.dedent(
        """
        import threading, time
        import orv

        class Counter:
            def __init__(self):
                self.n = 0

            def process(self, event):
                time.sleep(0.001)
                self.n += 1
                return [b"x"]

            def snapshot(self):
                return b"%d" % self.n

            def restore(self, state):
                pass

        mesh = orv.OrvMesh("127.0.0.1:0", "5e" * 32)
        mesh.start()
        rt = orv.DaemonRuntime(mesh)
        rt.register_factory("counter", Counter)
        rt.start()
        handles = [rt.spawn("counter", orv.Identity.generate()) for _ in range(4)]

        def feed(h):
            seq = 1
            while True:
                try:
                    rt.deliver(h.origin_hash, orv.CausalEvent(1, seq, b"e"))
                    seq += 1
                except Exception:
                    time.sleep(0.001)

        for h in handles:
            threading.Thread(target=feed, args=(h,), daemon=True).start()
        time.sleep(0.3)
        print("exiting")
        """
    )
    exit_cleanly(script, 6)
