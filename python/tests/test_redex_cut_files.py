"""A channel's "dat" or "idx" cut from outside while a process holds the
channel open: reads, a tail, appends and a reopen in that process all go
on. Every event served holds the payload its seq names, every event the cut
spared is served, and every other seq below the next one is named lost. Each
case runs in a child process, so that a signal shows as the case failing."""

import json
import subprocess
import sys

import pytest

SIZE = 100  # bytes per payload: seq s lies at s * 100 of "dat"
BEFORE = 400  # events read in place after the reopen
EVENTS = 600  # then 200 appended by the run that holds the channel open
AFTER = 20  # appended after the cut
HEADER = 24  # "idx": a header, then one 24-byte record per event
RECORD = 24

CHILD = r'''
import json, os, sys
from orv import Redex, RedexError

root, name, length = sys.argv[1], sys.argv[2], int(sys.argv[3])
SIZE, BEFORE, EVENTS, AFTER = 100, 400, 600, 20

def payload(s):
    return ("event %d " % s).encode().ljust(SIZE, b"x")

def lost(f):
    return [[r["first"], r["count"]] for r in f.stats()["lost"]]

def reads(f, upto):
    one = []
    for s in range(upto):
        one += [(e.seq, e.payload.hex()) for e in f.read_range(s, s + 1)]
    whole = [(e.seq, e.payload.hex()) for e in f.read_range(0, upto + 100)]
    return one, whole

f = Redex(root).open_file("ch", persistent=True)
for s in range(BEFORE):
    assert f.append(payload(s)) == s
f.close()
f = Redex(root).open_file("ch", persistent=True)
for s in range(BEFORE, EVENTS):
    assert f.append(payload(s)) == s
f.sync()
assert len(f.read_range(0, EVENTS)) == EVENTS
os.truncate(os.path.join(root, "ch", "v0000000001", name), length)

out = {}
out["one"], out["whole"] = reads(f, EVENTS)
out["lost"] = lost(f)
held = {s for r in out["lost"] for s in range(r[0], r[0] + r[1])}
start = next((s for s in range(EVENTS) if s not in held), EVENTS)
it = f.tail(start)
out["appended"] = [f.append(payload(s)) for s in range(EVENTS, EVENTS + AFTER)]
out["back"] = [(e.seq, e.payload.hex()) for e in f.read_range(EVENTS, EVENTS + AFTER + 10)]
f.close()
tailed = []
try:
    for e in it:
        tailed.append((e.seq, e.payload.hex()))
except RedexError as e:
    out["tail_error"] = str(e)
out["tail"] = [t for t in tailed if t[0] < EVENTS]
out["lost_after_tail"] = lost(f)
g = Redex(root).open_file("ch", persistent=True)
upto = EVENTS + AFTER
out["reopened_one"], out["reopened_whole"] = reads(g, upto)
out["reopened_back"] = [(e.seq, e.payload.hex()) for e in g.read_range(EVENTS, EVENTS + AFTER + 10)]
out["reopened_lost"] = lost(g)
out["next"] = g.append(b"after the reopen")
g.close()
print(json.dumps(out))
'''


def payload(s):
    return (f"event {s} ".encode().ljust(SIZE, b"x")).hex()


def spared(file, length, s):
    if file == "dat":
        return (s + 1) * SIZE <= length
    return HEADER + (s + 1) * RECORD <= length


CUTS = [
    ("dat cut to nothing", "dat", 0),
    ("dat cut inside a payload read in place", "dat", 250 * SIZE + 37),
    ("dat cut inside a payload of this run", "dat", 450 * SIZE + 13),
    ("dat cut inside its last page", "dat", EVENTS * SIZE - 1),
    ("idx cut to nothing", "idx", 0),
    ("idx cut inside a record read in place", "idx", HEADER + 150 * RECORD + 7),
    ("idx cut inside a record of this run", "idx", HEADER + 500 * RECORD + 5),
    ("idx cut inside its last page", "idx", HEADER + EVENTS * RECORD - 3),
]


def check(events, lost, upto, file, length, held_records):
    named = {s for first, count in lost for s in range(first, first + count)}
    seqs = [s for s, _ in events]
    assert seqs == sorted(set(seqs)), "served out of order or twice"
    for s, p in events:
        assert s < upto and p == payload(s), f"seq {s} holds another payload"
    served = set(seqs)
    for s in range(upto):
        kept = spared(file, length, s) or (held_records and file == "idx" and BEFORE <= s < EVENTS)
        assert s in served or not kept, f"seq {s}, spared by the cut, is not served"
        assert s in served or s in named, f"seq {s} is neither served nor named lost"


@pytest.mark.parametrize("file,length", [pytest.param(f, n, id=w) for w, f, n in CUTS])
def test_a_file_cut_from_outside_never_ends_the_process(tmp_path, file, length):
    run = subprocess.run([sys.executable, "-c", CHILD, str(tmp_path), file, str(length)], capture_output=True,
                         text=True, timeout=120)
    assert run.returncode == 0, f"child ended with {run.returncode}: {run.stderr[-2000:]}"
    out = json.loads(run.stdout)
    for events in (out["one"], out["whole"]):
        check(events, out["lost"], EVENTS, file, length, True)
    check(out["tail"], out["lost_after_tail"], EVENTS, file, length, True)
    # Appends go on after the cut and read back, then and after the reopen.
    upto = EVENTS + AFTER
    assert out["appended"] == list(range(EVENTS, upto))
    written = [[s, payload(s)] for s in range(EVENTS, upto)]
    assert out["back"] == written, "the appends after the cut do not read back"
    assert out["reopened_back"] == written, "the appends after the cut do not read back after the reopen"
    assert out["next"] >= upto, "the append after the reopen gets a seq given out before"
    for events in (out["reopened_one"], out["reopened_whole"]):
        check(events, out["reopened_lost"], upto, file, length, False)
