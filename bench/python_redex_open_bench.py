#!/usr/bin/python3
"""Peak resident memory and time of opening a persistent channel of 40
events whose "idx" was grown with zeros (sparse) to 1 GiB and 8 GiB, beside
the same open of the undamaged channel, on both faces: a Python process
(`Redex(dir).open_file(name, persistent=True)`) and a C process (the
orv_c11_redex test program's `stats`, through `orv_redex_open_file`). Each
open runs in a child of its own, which opens, reads the stats and every
event, appends one event and closes; its peak comes from wait4's ru_maxrss.

Beside them, what a user would write instead: the same 40 payloads in a
plain length-prefixed file, flushed, grown with zeros the same way, read
back by a Python child until the first zero length, then one record
appended and flushed.

  PYTHONPATH=build/python:python /usr/bin/python3 bench/python_redex_open_bench.py

ORV_OPEN_BENCH_GIB=1,8 (the default) names the grown sizes.
"""

import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(__file__), "..", "python", "tests"))

from orv import Redex  # noqa: E402
from redex_payloads import c_program, payload_of  # noqa: E402

EVENTS = 40
# The sizes "idx" is grown to, in GiB (0: undamaged, always measured first).
SIZES = [0] + [int(g) << 30 for g in os.environ.get("ORV_OPEN_BENCH_GIB", "1,8").split(",") if int(g) > 0]
ROUNDS = 5

PY_OPEN = r"""
import sys
from orv import Redex
f = Redex(sys.argv[1]).open_file("ch", persistent=True)
stats = f.stats()
events = f.read_range(0, 2**64 - 1)
assert len(events) == 40 and stats["lost"] == [], stats
assert f.append(b"from python") == 40
f.close()
"""

PLAIN_OPEN = r"""
import os, sys
fd = os.open(sys.argv[1], os.O_RDWR)
at, events = 0, []
while True:
    head = os.pread(fd, 4, at)
    n = int.from_bytes(head, "little") if len(head) == 4 else 0
    if n == 0:
        break
    events.append(os.pread(fd, n - 1, at + 4))
    at += 4 + n - 1
assert len(events) == 40
record = (len(b"plain") + 1).to_bytes(4, "little") + b"plain"
os.pwrite(fd, record, at)
os.fsync(fd)
"""


def make_channel(root, grow):
    shutil.rmtree(root, ignore_errors=True)
    f = Redex(root).open_file("ch", persistent=True)
    for i in range(EVENTS):
        f.append(payload_of(i))
    f.close()
    if grow:
        os.truncate(os.path.join(root, "ch", "v0000000001", "idx"), grow)


def make_plain(path, grow):
    with open(path, "wb") as out:
        for i in range(EVENTS):
            p = payload_of(i)
            out.write((len(p) + 1).to_bytes(4, "little") + p)
        out.flush()
        os.fsync(out.fileno())
    if grow:
        os.truncate(path, grow)


# A child's peak counts the pages of the process it was forked from, so the
# opener is started by a small launcher of its own, which reports the
# opener's peak (KiB) and wall time (ms) on its last line.
LAUNCHER = r"""
import os, sys, time
t0 = time.perf_counter()
pid = os.fork()
if pid == 0:
    os.execv(sys.argv[1], sys.argv[1:])
_, status, usage = os.wait4(pid, 0)
print(status, usage.ru_maxrss, (time.perf_counter() - t0) * 1e3)
"""


def child(args):
    """(peak resident MiB, wall ms) of one run of `args`."""
    with tempfile.TemporaryFile() as out:
        p = subprocess.run([sys.executable, "-S", "-c", LAUNCHER] + args, stdout=out, stderr=subprocess.STDOUT)
        out.seek(0)
        text = out.read().decode(errors="replace")
    status, kib, ms = text.splitlines()[-1].split() if p.returncode == 0 and text.strip() else ("?", "0", "0")
    if status != "0":
        sys.exit(f"{args[0]} failed ({status}): {text[-2000:]}")
    return int(kib) / 1024, float(ms)


def main():
    base = tempfile.mkdtemp(prefix="orv-open-bench-", dir=os.environ.get("ORV_BENCH_DIR"))
    root, plain = os.path.join(base, "logs"), os.path.join(base, "plain.log")
    faces = {
        "python": lambda: [sys.executable, "-c", PY_OPEN, root],
        "c": lambda: [c_program(), "stats", root, "ch"],
    }
    rows, undamaged = [], {}
    try:
        for grow in SIZES:
            for face, args in faces.items():
                runs = []
                for _ in range(ROUNDS):  # every run opens the channel as first damaged
                    make_channel(root, grow)
                    runs.append(child(args()))
                peak = max(r[0] for r in runs)
                undamaged.setdefault(face, peak)
                rows.append((face, grow, peak, peak - undamaged[face], statistics.median(r[1] for r in runs)))
            runs = []
            for _ in range(ROUNDS):
                make_plain(plain, grow)
                runs.append(child([sys.executable, "-c", PLAIN_OPEN, plain]))
            peak = max(r[0] for r in runs)
            undamaged.setdefault("plain file", peak)
            rows.append(("plain file", grow, peak, peak - undamaged["plain file"], statistics.median(r[1] for r in runs)))
    finally:
        shutil.rmtree(base, ignore_errors=True)
    print(f"{'opener':<12}{'idx grown to':>14}{'peak RSS MiB':>14}{'above undamaged':>17}{'child ms':>10}")
    for face, grow, peak, above, ms in rows:
        size = f"{grow >> 30} GiB" if grow else "undamaged"
        print(f"{face:<12}{size:>14}{peak:>14.1f}{above:>17.1f}{ms:>10.1f}")


if __name__ == "__main__":
    main()
