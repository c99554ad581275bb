#!/usr/bin/python3
"""A2A tasks from Python between two processes, beside a raw unary call of
the same request body over the same session.

A child process (this script with the argument "serve") serves the free A2A
task service with an `async def` executor that answers at once, and "echo"
with MeshRpc; this process calls it. Cases, each as calls/s with p50 and p99
in microseconds:
  - submit_task with a fresh id and a 200-byte prompt (admission, launch and
    acknowledgement; the run itself happens after the reply);
  - task_status of a finished task;
  - MeshRpc.call of "echo" with the submit's encoded request body (the
    baseline).

  PYTHONPATH=build/python /usr/bin/python3 bench/python_a2a_bench.py
"""

import json
import subprocess
import sys
import time

from orv import MeshRpc, OrvMesh

PSK = "b8" * 32
ROUNDS = 2000
PROMPT = "p" * 200


def serve():
    mesh = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    print("ready", mesh.node_id, mesh.public_key, mesh.local_addr, flush=True)
    caller = int(sys.stdin.readline())
    mesh.accept(caller)
    mesh.start()

    async def execute(task_id, prompt, context_refs, tags):
        return "ref"

    handles = [mesh.serve_a2a(execute), MeshRpc(mesh).serve("echo", lambda r: r)]
    print("serving", flush=True)
    sys.stdin.readline()
    handles[0].stop()
    handles[1].close()
    mesh.shutdown()


def percentiles(samples):
    s = sorted(samples)
    return s[len(s) // 2] * 1e6, s[int(len(s) * 0.99)] * 1e6


def timed(fn, rounds=ROUNDS):
    samples = []
    start = time.perf_counter()
    for i in range(rounds):
        t = time.perf_counter()
        fn(i)
        samples.append(time.perf_counter() - t)
    return rounds / (time.perf_counter() - start), *percentiles(samples)


def main():
    child = subprocess.Popen([sys.executable, __file__, "serve"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True, bufsize=1)
    _, node_id, key, addr = child.stdout.readline().split()
    mesh = OrvMesh("127.0.0.1:0", PSK, session_timeout_ms=60000)
    child.stdin.write(f"{mesh.node_id}\n")
    child.stdin.flush()
    mesh.connect(addr, key, int(node_id))
    mesh.start()
    assert child.stdout.readline().strip() == "serving"
    target = int(node_id)
    rpc = MeshRpc(mesh)
    brief = json.dumps({"task_id": "x" * 32, "prompt": PROMPT, "context_refs": [], "tags": []},
                       separators=(",", ":"))
    body = json.dumps(list(brief.encode()), separators=(",", ":")).encode()

    for i in range(200):  # warm-up
        rpc.call(target, "echo", body)
        mesh.submit_task(target, PROMPT, task_id=f"w{i:031d}")
    rows = [
        ("raw unary echo, same body", timed(lambda i: rpc.call(target, "echo", body))),
        ("submit_task (fresh id)", timed(lambda i: mesh.submit_task(target, PROMPT, task_id=f"s{i:031d}"))),
        ("task_status (finished)", timed(lambda i: mesh.task_status(target, f"s{i:031d}"))),
    ]
    base = rows[0][1][0]
    print(f"request body {len(body)} bytes, {ROUNDS} rounds")
    print(f"{'case':32} {'calls/s':>9} {'p50 us':>8} {'p99 us':>8} {'vs raw':>7}")
    for name, (rate, p50, p99) in rows:
        print(f"{name:32} {rate:9.0f} {p50:8.0f} {p99:8.0f} {rate / base:7.2f}")
    child.stdin.write("stop\n")
    child.stdin.flush()
    child.wait(30)
    mesh.shutdown()


if __name__ == "__main__":
    if len(sys.argv) > 1 and sys.argv[1] == "serve":
        serve()
    else:
        main()
