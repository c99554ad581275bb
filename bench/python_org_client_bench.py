#!/usr/bin/python3
"""Round trips of OrgClient.call from Python beside a core caller attaching
the proof itself, in the same run.

The Python side: a member mesh of this process and the org provider program
(tests/org_serve_peer.cpp) on loopback UDP; one OrgClient.call("echo") with a
64-byte body at a time, each planned on the node's private discovery and
carrying a fresh proof. The core side: bench/org_client_bench's case of a
core caller that names the provider and attaches a signed proof itself, run
right after as a child process, on two nodes of one process.

The provider remembers each admitted proof of a caller for 330 s, at most
4096 of them: keep --calls below that.

  PYTHONPATH=build/python /usr/bin/python3 bench/python_org_client_bench.py [--calls N] [--build build]
"""

import argparse
import json
import os
import pathlib
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import orv
from orv import OrgClient, OrgCredentials, OrgDiscoveryError, OrvMesh

PSK = "5e" * 32


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--calls", type=int, default=2000)
    parser.add_argument("--build", default=os.environ.get("ORV_BUILD_DIR", "build"))
    args = parser.parse_args()
    build = pathlib.Path(args.build)
    peer_path = build / "tests" / "orv_org_serve_peer"
    bench_path = build / "bench" / "org_client_bench"
    with tempfile.TemporaryDirectory() as tmp:
        work = pathlib.Path(tmp)
        peer = subprocess.Popen([str(peer_path), PSK, str(work)], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                text=True, bufsize=1)

        def ask(line):
            peer.stdin.write(line + "\n")
            peer.stdin.flush()
            return peer.stdout.readline().rstrip("\n")

        ready = peer.stdout.readline().split()
        node_id, member_seed = int(ready[1]), bytes.fromhex(ready[5])
        mesh = OrvMesh("127.0.0.1:0", PSK, identity_seed=member_seed)
        try:
            orv.install_org_authority(mesh, str(work / "member"))
            t = threading.Thread(target=mesh.accept, args=(node_id,))
            t.start()
            time.sleep(0.05)
            assert ask(f"connect {mesh.local_addr} {mesh.public_key} {mesh.node_id}") == "connected"
            t.join(30)
            mesh.start()
            assert ask("start") == "started"
            assert ask(f"prove {mesh.node_id}") == "proved"
            assert ask("announce") == "announced"
            creds = OrgCredentials((work / "member.membership").read_bytes(),
                                   (work / "member.dispatcher").read_bytes(), [], [])
            body = bytes(64)
            with OrgClient.bind(mesh, creds) as client:
                deadline = time.monotonic() + 30
                while True:
                    try:
                        client.call("echo", body)
                        break
                    except OrgDiscoveryError:
                        if time.monotonic() > deadline:
                            raise
                        time.sleep(0.01)
                us = []
                for _ in range(args.calls):
                    t0 = time.perf_counter()
                    client.call("echo", body)
                    us.append((time.perf_counter() - t0) * 1e6)
        finally:
            mesh.shutdown()
            ask("quit")
            peer.wait(30)

    out = subprocess.run([str(bench_path), "--benchmark_filter=CoreCallerAttachingTheProof",
                          "--benchmark_format=json"], capture_output=True, text=True, check=True)
    core = json.loads(out.stdout)["benchmarks"][0]
    us.sort()
    py = {"calls_per_s": len(us) / (sum(us) / 1e6), "p50_us": us[len(us) // 2], "p99_us": us[len(us) * 99 // 100]}
    core_rate = core["items_per_second"]
    print(f"{'case':<44}{'calls/s':>10}{'p50 us':>10}{'p99 us':>10}")
    print(f"{'OrgClient.call from Python':<44}{py['calls_per_s']:>10.0f}{py['p50_us']:>10.0f}{py['p99_us']:>10.0f}")
    print(f"{'core caller attaching the proof itself':<44}{core_rate:>10.0f}{core['p50_us']:>10.0f}"
          f"{core['p99_us']:>10.0f}")
    print(f"ratio (Python OrgClient.call over the core caller): {py['calls_per_s'] / core_rate:.2f}")
    print(f"mean of the Python calls: {statistics.mean(us):.0f} us")
    return 0


if __name__ == "__main__":
    sys.exit(main())
