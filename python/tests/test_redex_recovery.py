"""A closed, flushed channel of 40 events damaged by hand in twenty ways,
then opened through both faces (this process, and a C process): each names
exactly the seqs lost and why, serves every other event as it was appended,
and gives the next append seq 40, never a seq it gave out before. A channel
whose "idx" or "dat" is missing is refused and left as it was; undoing a
damage gives every event back."""

import json
import os
import shutil
import subprocess

import pytest

from orv import Redex, RedexError
from redex_payloads import c_program, payload_of

TOP = 2**64 - 1
EVENTS = 40
HEADER = 24  # "idx": a header, then one 24-byte record per event
RECORD = 24
MISMATCH = "payload checksum mismatch"
PAYLOAD_MISSING = 'payload missing: "dat" ends before it'
RECORD_CORRUPT = "index record corrupt"
RECORD_MISSING = "index record missing"


@pytest.fixture(scope="module", autouse=True)
def c_side():
    if not os.path.exists(c_program()):
        pytest.fail(f"{c_program()} is not built")


@pytest.fixture(scope="module")
def pristine(tmp_path_factory):
    root = tmp_path_factory.mktemp("pristine")
    f = Redex(str(root)).open_file("ch", persistent=True)
    for i in range(EVENTS):
        assert f.append(payload_of(i)) == i
    f.close()
    return root / "ch"


def gen_file(chan, name):
    return chan / "v0000000001" / name


def records(chan):
    """(seq, offset, length) of every record of "idx"."""
    data = gen_file(chan, "idx").read_bytes()
    out = []
    for at in range(HEADER, len(data) - RECORD + 1, RECORD):
        r = data[at:at + RECORD]
        out.append(tuple(int.from_bytes(r[a:b], "little") for a, b in ((0, 8), (8, 12), (12, 16))))
    return out


def field(k, offset):
    """Byte position of a field of record k: 0 seq, 8 offset, 12 length, 16 checksum word, 20 check."""
    return HEADER + RECORD * k + offset


def flip(path, at, mask=0xFF):
    data = bytearray(path.read_bytes())
    data[at] ^= mask
    path.write_bytes(bytes(data))


def cut_to(path, size):
    os.truncate(path, size)


def zero(path, at, size):
    data = bytearray(path.read_bytes())
    end = min(len(data), at + size)
    data[at:end] = bytes(end - at)
    path.write_bytes(bytes(data))


def payload_losses(pristine, damaged_dat):
    """What a damage of "dat" loses: every payload whose bytes it changed,
    read as recovery reads it (a "dat" that ends too soon is zero-filled)."""
    lost = []
    for seq, off, n in records(pristine):
        got = (damaged_dat[off:off + n] + bytes(n))[:n]
        if got != payload_of(seq):
            why = PAYLOAD_MISSING if off + n > len(damaged_dat) else MISMATCH
            if lost and lost[-1]["reason"] == why and lost[-1]["first"] + lost[-1]["count"] == seq:
                lost[-1]["count"] += 1
            else:
                lost.append({"first": seq, "count": 1, "reason": why})
    return lost


def nonempty_at_least(pristine, seq):
    return next(s for s, _, n in records(pristine) if s >= seq and n > 0)


def last_nonempty(pristine):
    return max(s for s, _, n in records(pristine) if n > 0)


# (what, damage(chan), lost(pristine)) where lost is the exact report.
def dat_damage(change):
    def damage(chan):
        dat = gen_file(chan, "dat")
        change(dat, chan)
    return damage


def dat_lost(change):
    def lost(pristine, scratch):
        target = scratch / "dat"
        shutil.copyfile(gen_file(pristine, "dat"), target)
        change(target, pristine)
        return payload_losses(pristine, target.read_bytes())
    return lost


def flip_payload(dat, chan, seq_of):
    seq = seq_of(chan)
    _, off, _ = records(chan)[seq]
    flip(dat, off)


PAYLOAD_CASES = [
    ("a payload byte flipped", lambda d, c: flip_payload(d, c, lambda ch: nonempty_at_least(ch, 20))),
    ("the last payload's byte flipped", lambda d, c: flip_payload(d, c, last_nonempty)),
    ("a zeroed 4 KiB block of dat", lambda d, c: zero(d, records(c)[nonempty_at_least(c, 20)][1] // 4096 * 4096, 4096)),
    ("dat cut by a byte", lambda d, c: cut_to(d, d.stat().st_size - 1)),
    ("dat cut to half", lambda d, c: cut_to(d, d.stat().st_size // 2)),
]

RECORD_CASES = [
    ("a byte of record 20's seq flipped", lambda c: flip(gen_file(c, "idx"), field(20, 0)), [(20, 1, RECORD_CORRUPT)]),
    ("bit 40 of record 20's seq flipped", lambda c: flip(gen_file(c, "idx"), field(20, 5), 0x01),
     [(20, 1, RECORD_CORRUPT)]),
    ("a byte of record 20's offset flipped", lambda c: flip(gen_file(c, "idx"), field(20, 9)), [(20, 1, RECORD_CORRUPT)]),
    ("a byte of record 20's length flipped", lambda c: flip(gen_file(c, "idx"), field(20, 12)),
     [(20, 1, RECORD_CORRUPT)]),
    ("a byte of record 20's checksum flipped", lambda c: flip(gen_file(c, "idx"), field(20, 16)),
     [(20, 1, RECORD_CORRUPT)]),
    ("a byte of record 20's own check flipped", lambda c: flip(gen_file(c, "idx"), field(20, 22)),
     [(20, 1, RECORD_CORRUPT)]),
    ("record 20 zeroed", lambda c: zero(gen_file(c, "idx"), field(20, 0), RECORD), [(20, 1, RECORD_CORRUPT)]),
    ("a byte of the first record's seq flipped", lambda c: flip(gen_file(c, "idx"), field(0, 0)),
     [(0, 1, RECORD_CORRUPT)]),
    ("a byte of the last record's seq flipped", lambda c: flip(gen_file(c, "idx"), field(39, 0)),
     [(39, 1, RECORD_CORRUPT)]),
    ("the last two records zeroed", lambda c: zero(gen_file(c, "idx"), field(38, 0), 2 * RECORD),
     [(38, 2, RECORD_CORRUPT)]),
    ("a byte of the header flipped", lambda c: flip(gen_file(c, "idx"), 9), []),
    ("idx cut by a byte", lambda c: cut_to(gen_file(c, "idx"), field(40, 0) - 1), [(39, 1, RECORD_CORRUPT)]),
    ("idx cut at record 20", lambda c: cut_to(gen_file(c, "idx"), field(20, 0)), [(20, 20, RECORD_MISSING)]),
    ("idx cut to nothing", lambda c: cut_to(gen_file(c, "idx"), 0), [(0, 40, RECORD_MISSING)]),
    ("ts cut by a byte", lambda c: cut_to(gen_file(c, "ts"), 8 * EVENTS - 1), []),
    ("ts removed", lambda c: os.remove(gen_file(c, "ts")), []),
    ("a byte of the manifest flipped", lambda c: flip(c / "manifest", 14), []),
]


def cases():
    for what, change in PAYLOAD_CASES:
        yield pytest.param(dat_damage(change), dat_lost(change), id=what)
    for what, damage, lost in RECORD_CASES:
        want = [{"first": f, "count": n, "reason": r} for f, n, r in lost]
        yield pytest.param(damage, lambda p, s, want=want: want, id=what)


def copy_of(pristine, to, keep_mark=False):
    """A copy of the channel. Without the mark of the records its close made
    durable (unless keep_mark), as a channel kept before there was one: the
    open tests every record and names the damage at once."""
    shutil.copytree(pristine, to / "ch")
    if not keep_mark:
        os.remove(gen_file(to / "ch", "idx+checked"))
    return to / "ch"


def open_from_python(root):
    f = Redex(str(root)).open_file("ch", persistent=True)
    stats = f.stats()
    events = [(e.seq, e.payload) for e in f.read_range(0, TOP)]
    appended = f.append(b"from python")
    f.close()
    return stats, events, appended


def open_from_c(root):
    done = subprocess.run([c_program(), "stats", str(root), "ch"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    stats, events, appended = done.stdout.splitlines()
    assert appended.startswith("appended ")
    return (json.loads(stats), [(e["seq"], bytes.fromhex(e["payload_hex"])) for e in json.loads(events)],
            int(appended.split()[1]))


@pytest.mark.parametrize("damage,lost", cases())
def test_both_faces_name_exactly_the_seqs_a_damage_lost(tmp_path, pristine, damage, lost):
    want_lost = lost(pristine, tmp_path)
    gone = {r["first"] + i for r in want_lost for i in range(r["count"])}
    want_events = [(i, payload_of(i)) for i in range(EVENTS) if i not in gone]
    want_stats = {"lost_at_open": len(gone), "lost": want_lost, "set_aside": [], "ignored": []}
    for face, opener in (("python", open_from_python), ("c", open_from_c)):
        root = tmp_path / face
        damage(copy_of(pristine, root))
        stats, events, appended = opener(root)
        assert stats == want_stats, face
        assert events == want_events, face
        assert appended == EVENTS, face  # never a seq given out before
    # Every later open still names the same seqs lost and keeps the appends.
    for face, payload in (("python", b"from python"), ("c", b"from c")):
        f = Redex(str(tmp_path / face)).open_file("ch", persistent=True)
        stats = f.stats()
        assert {r["first"] + i for r in stats["lost"] for i in range(r["count"])} == gone, face
        assert [(e.seq, e.payload) for e in f.read_range(0, TOP)] == want_events + [(EVENTS, payload)], face
        f.close()


# Under the mark, the open tests only what follows it, and the damage before
# it is found by the read that would serve it: never served, and named from
# that read on exactly as the open names it without the mark.
@pytest.mark.parametrize("damage,lost", [c for c in cases() if c.id in (
    "a payload byte flipped", "the last payload's byte flipped", "a zeroed 4 KiB block of dat",
    "a byte of record 20's checksum flipped", "a byte of record 20's own check flipped", "record 20 zeroed")])
def test_damage_under_the_mark_is_named_by_the_read_that_finds_it(tmp_path, pristine, damage, lost):
    want_lost = lost(pristine, tmp_path)
    gone = {r["first"] + i for r in want_lost for i in range(r["count"])}
    damage(copy_of(pristine, tmp_path, keep_mark=True))
    f = Redex(str(tmp_path)).open_file("ch", persistent=True)
    assert f.stats()["lost"] == []
    assert [(e.seq, e.payload) for e in f.read_range(0, TOP)] == [
        (i, payload_of(i)) for i in range(EVENTS) if i not in gone]
    assert f.stats() == {"lost_at_open": len(gone), "lost": want_lost, "set_aside": [], "ignored": []}
    assert f.append(b"after") == EVENTS
    f.close()


def snapshot(chan):
    return {p.relative_to(chan): p.read_bytes() for p in chan.rglob("*") if p.is_file() and p.name != "channel+lock"}


@pytest.mark.parametrize("missing,beside", [("dat", "idx"), ("idx", "dat")])
def test_a_missing_file_refuses_the_open_on_both_faces_and_changes_nothing(tmp_path, pristine, missing, beside):
    chan = copy_of(pristine, tmp_path)
    moved = tmp_path / "moved-aside"
    shutil.move(gen_file(chan, missing), moved)
    before = snapshot(chan)
    with pytest.raises(RedexError) as refused:
        Redex(str(tmp_path)).open_file("ch", persistent=True)
    size = gen_file(chan, beside).stat().st_size
    assert str(refused.value) == (
        f"open_file: io: {gen_file(chan, missing)} is missing while {gen_file(chan, beside)} holds {size} bytes: "
        "the channel's events cannot be read without it, and nothing was changed (put the file back, or remove "
        "the channel's directory to start the channel anew)")
    from_c = subprocess.run([c_program(), "dump", str(tmp_path), "ch"], capture_output=True, text=True, timeout=120)
    assert (from_c.returncode, from_c.stderr) == (2, "open ch: -103\n")
    assert snapshot(chan) == before
    # Put back, the file gives every event back.
    shutil.move(moved, gen_file(chan, missing))
    stats, events, appended = open_from_c(tmp_path)
    assert stats["lost"] == [] and appended == EVENTS
    assert events == [(i, payload_of(i)) for i in range(EVENTS)]


UNDONE = [
    ("dat cut by a byte", "dat", lambda c: cut_to(gen_file(c, "dat"), gen_file(c, "dat").stat().st_size - 1)),
    ("a zeroed block of dat", "dat", lambda c: zero(gen_file(c, "dat"), 0, 4096)),
    ("idx cut at record 20", "idx", lambda c: cut_to(gen_file(c, "idx"), field(20, 0))),
    ("a byte of record 20 flipped", "idx", lambda c: flip(gen_file(c, "idx"), field(20, 3))),
]


# Recovery sets aside what it cannot serve and destroys none of it: opened
# and closed once while damaged, the channel gives every event back once the
# damaged file is restored.
@pytest.mark.parametrize("damage,file", [pytest.param(d, f, id=w) for w, f, d in UNDONE])
def test_undoing_a_damage_after_an_open_gives_every_event_back(tmp_path, pristine, damage, file):
    chan = copy_of(pristine, tmp_path)
    original = gen_file(chan, file).read_bytes()
    damage(chan)
    f = Redex(str(tmp_path)).open_file("ch", persistent=True)
    assert f.stats()["lost_at_open"] > 0
    f.close()
    gen_file(chan, file).write_bytes(original)
    f = Redex(str(tmp_path)).open_file("ch", persistent=True)
    assert f.stats()["lost"] == []
    assert [(e.seq, e.payload) for e in f.read_range(0, TOP)] == [(i, payload_of(i)) for i in range(EVENTS)]
    assert f.append(b"next") == EVENTS
    f.close()
