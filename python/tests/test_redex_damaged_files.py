"""A persistent channel whose directory was tampered with or damaged, opened
from this process (Python face) and from a C process: a link where one of
its files belongs is refused and nothing outside the channel changes; a
directory path holding a NUL is refused before anything is made; an index
ending at the top of the seq space refuses appends instead of numbering new
events like old ones; a payload file damaged to a vast (sparse) size costs
the open only what the index refers to; an index grown with zeros costs no
seq."""

import ctypes
import json
import os
import shutil
import subprocess

import pytest

from orv import Redex, RedexError
from redex_payloads import c_program, dump_from_c, payload_of, run

TOP = 2**64 - 1
NOT_REGULAR = " is a symbolic link, not a regular file: a channel's files must be regular files"


@pytest.fixture(scope="module", autouse=True)
def c_side():
    if not os.path.exists(c_program()):
        pytest.fail(f"{c_program()} is not built")


def write_three(directory, channel):
    f = Redex(str(directory)).open_file(channel, persistent=True)
    for i in range(3):
        assert f.append(payload_of(i)) == i
    f.close()


def read_all(directory, channel):
    f = Redex(str(directory)).open_file(channel, persistent=True)
    events = [(e.seq, e.payload) for e in f.read_range(0, TOP)]
    f.close()
    return events


def c_dump(directory, channel):
    return subprocess.run([c_program(), "dump", str(directory), channel], capture_output=True, text=True,
                          timeout=120)


@pytest.mark.parametrize("file", ["v0000000001/dat", "v0000000001/idx", "v0000000001/ts", "channel+lock"])
def test_a_link_where_a_channel_file_belongs_is_refused_by_both_faces(tmp_path, file):
    directory = tmp_path / "logs"
    write_three(directory, "links")
    victim = tmp_path / "victim"
    victim.write_bytes(b"V" * 4096)
    at = directory / "links" / file
    kept = tmp_path / "kept"
    shutil.move(at, kept)
    os.symlink(victim, at)

    with pytest.raises(RedexError) as refused:
        Redex(str(directory)).open_file("links", persistent=True)
    assert str(refused.value) == "open_file: io: " + str(at) + NOT_REGULAR
    from_c = c_dump(directory, "links")
    assert from_c.returncode == 2
    assert from_c.stderr == "open links: -103\n"
    assert victim.read_bytes() == b"V" * 4096

    # The channel itself was left as it was.
    os.remove(at)
    shutil.move(kept, at)
    expected = [(i, payload_of(i)) for i in range(3)]
    assert read_all(directory, "links") == expected
    assert [(s, p) for s, p, _ in dump_from_c(directory, "links")] == expected


def test_a_persistent_directory_holding_a_nul_is_refused(tmp_path):
    asked = str(tmp_path / "a") + "\0b"
    manager = Redex(asked)
    with pytest.raises(RedexError) as refused:
        manager.open_file("x", persistent=True)
    assert str(refused.value) == ('open_file: io: persistent directory "' + str(tmp_path / "a") +
                                  '\\0b" holds a NUL byte, which no path can contain')
    assert os.listdir(tmp_path) == []


def xxh3_64(data):
    lib = ctypes.CDLL("libxxhash.so.0")
    lib.XXH3_64bits.restype = ctypes.c_uint64
    lib.XXH3_64bits.argtypes = [ctypes.c_char_p, ctypes.c_size_t]
    return lib.XXH3_64bits(data, len(data))


def set_last_seq(directory, channel, seq):
    """Rewrites the last index record (24 bytes, its own check last) with
    another seq, as a writer would have written it: a changed seq alone
    fails the record's check and is never believed."""
    idx = directory / channel / "v0000000001" / "idx"
    data = bytearray(idx.read_bytes())
    record = seq.to_bytes(8, "little") + data[-16:-4]
    data[-24:] = record + (xxh3_64(bytes(record)) & 0xFFFFFFFF).to_bytes(4, "little")
    idx.write_bytes(data)


@pytest.mark.parametrize("last", [TOP - 1, TOP])
def test_an_index_ending_at_the_top_of_the_seq_space_refuses_appends(tmp_path, last):
    write_three(tmp_path, "top")
    set_last_seq(tmp_path, "top", last)
    expected = [(0, payload_of(0)), (1, payload_of(1))] + ([(last, payload_of(2))] if last < TOP else [])

    f = Redex(str(tmp_path)).open_file("top", persistent=True)
    text = "channel error: sequence numbers exhausted: next_seq 18446744073709551615 leaves no room for "
    with pytest.raises(RedexError) as one:
        f.append(b"new")
    assert str(one.value) == "append: " + text + "1 more event"
    with pytest.raises(RedexError) as two:
        f.append_batch([b"new", b"newer"])
    assert str(two.value) == "append_batch: " + text + "2 more events"
    assert [(e.seq, e.payload) for e in f.read_range(0, TOP)] == expected
    f.close()

    from_c = subprocess.run([c_program(), "write", str(tmp_path), "top", "1"], capture_output=True, text=True,
                            timeout=120)
    assert from_c.returncode == 3  # the append was refused
    assert [(s, p) for s, p, _ in dump_from_c(tmp_path, "top")] == expected
    assert read_all(tmp_path, "top") == expected


def test_a_vast_sparse_payload_file_is_cut_back_to_what_the_index_refers_to(tmp_path):
    write_three(tmp_path, "vast")
    dat = tmp_path / "vast" / "v0000000001" / "dat"
    size = dat.stat().st_size
    try:
        os.truncate(dat, 15 << 40)
    except OSError as e:
        pytest.skip(f"no sparse files here: {e}")
    expected = [(i, payload_of(i)) for i in range(3)]
    # The C process reads it first (and cuts the file back).
    assert [(s, p) for s, p, _ in dump_from_c(tmp_path, "vast")] == expected
    assert dat.stat().st_size == size
    assert read_all(tmp_path, "vast") == expected


GROWN = 8 << 30
ZERO_FILLED = "zero-filled; nothing shows an event was appended there"


def stats_from(face, directory):
    """(stats, [(seq, payload)], seq of one more append) from an open of "ch"."""
    if face == "python":
        f = Redex(str(directory)).open_file("ch", persistent=True)
        stats = f.stats()
        events = [(e.seq, e.payload) for e in f.read_range(0, TOP)]
        appended = f.append(b"from python")
        f.close()
        return stats, events, appended
    done = subprocess.run([c_program(), "stats", str(directory), "ch"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
    stats, events, appended = done.stdout.splitlines()
    return (json.loads(stats), [(e["seq"], bytes.fromhex(e["payload_hex"])) for e in json.loads(events)],
            int(appended.split()[1]))


# An index grown (sparse, zeros) to 8 GiB beside a channel of 40 events:
# nothing in the files shows an event past the 40th, so nothing is named
# lost and the next append is seq 40. The zeros are passed over, named, and
# left in the file (the open holds none of them; bench/python_redex_open_bench.py
# measures what it holds).
@pytest.mark.parametrize("face,then", [("python", "c"), ("c", "python")])
def test_an_index_grown_to_8_gib_costs_no_seqs_on_both_faces(tmp_path, face, then):
    f = Redex(str(tmp_path)).open_file("ch", persistent=True)
    for i in range(40):
        assert f.append(payload_of(i)) == i
    f.close()
    idx = tmp_path / "ch" / "v0000000001" / "idx"
    head = idx.read_bytes()
    try:
        os.truncate(idx, GROWN)
    except OSError as e:
        pytest.skip(f"no sparse files here: {e}")
    whole = 24 + (GROWN - 24 + 23) // 24 * 24  # a short last record of zeros is made whole
    ignored = [{"file": str(idx), "offset": len(head), "length": whole - len(head), "reason": ZERO_FILLED}]
    events = [(i, payload_of(i)) for i in range(40)]
    appended = {"python": b"from python", "c": b"from c"}

    stats, got, seq = stats_from(face, tmp_path)
    assert stats == {"lost_at_open": 0, "lost": [], "set_aside": [], "ignored": ignored}
    assert got == events
    assert seq == 40
    assert idx.stat().st_size == whole + 24  # the append's record, right after the zeros
    with open(idx, "rb") as kept:
        assert kept.read(len(head)) == head
    assert idx.stat().st_blocks * 512 < (1 << 20)

    # The other face finds the append after the zeros, and passes them over again.
    stats, got, seq = stats_from(then, tmp_path)
    assert stats == {"lost_at_open": 0, "lost": [], "set_aside": [], "ignored": ignored}
    assert got == events + [(40, appended[face])]
    assert seq == 41
