"""The tasks and memories models from Python: records, filters, waits,
tokens, watches, snapshots and the OrvDb bundle."""

import threading
import time

import pytest

from orv import DaduzoError, MemoriesAdapter, Redex, TasksAdapter, WorkflowAdapter, WriteToken


def test_write_token_text_hash_and_parse():
    t = WriteToken(255, 42)
    assert str(t) == "00000000000000ff:42"
    assert repr(t) == "WriteToken(origin_hash=0xff, seq=42)"
    assert WriteToken.from_string(str(t)) == t
    assert hash(t) == hash(WriteToken(255, 42))
    assert t != WriteToken(42, 255)
    for bad, text in [("2a:7", "origin must be 16 lowercase hex chars"),
                      ("000000000000002a", "expected `<origin_hex>:<seq>`"),
                      ("000000000000002a:7:1", "seq must be a decimal u64"),
                      ("000000000000002a:+7", "seq must be a decimal u64"),
                      ("000000000000002a:", "seq must be a decimal u64"),
                      ("000000000000002a:18446744073709551616", "seq must be a decimal u64"),
                      ("000000000000002g:7", "origin must be 16 lowercase hex chars")]:
        with pytest.raises(ValueError, match="invalid WriteToken: " + text.replace("`", ".")):
            WriteToken.from_string(bad)
    # Hex digits of either case name the origin.
    assert WriteToken.from_string("FFFFFFFFFFFFFFFF:1") == WriteToken(2**64 - 1, 1)
    assert WriteToken.from_string("000000000000002A:18446744073709551615") == WriteToken(0x2A, 2**64 - 1)
    with pytest.raises(TypeError):
        _ = t < t


def test_tasks_records_filters_and_count():
    t = TasksAdapter.open(Redex(), 0x2A)
    t.create(1, "STRAßE", 5)
    t.create(2, "Strasse", 6)
    seq = t.create(3, 'a "q"\n', 7)
    t.wait_for_seq(seq)
    assert t.count() == 3
    assert [x.id for x in t.list_tasks(title_contains="Straße")] == [1]
    assert [x.id for x in t.list_tasks(status="PENDING", order_by="ID_DESC")] == [3, 2, 1]
    with pytest.raises(ValueError, match='invalid status "done"'):
        t.list_tasks(status="done")
    task = t.list_tasks(title_contains="q")[0]
    assert repr(task) == 'Task(id=3, title="a \\"q\\"\\n", status="pending", created_ns=7, updated_ns=7)'
    t.complete(3, 9)
    assert task.status == "pending"
    t.close()
    with pytest.raises(DaduzoError, match="adapter closed"):
        t.create(4, "x", 1)


@pytest.mark.parametrize("title, shown", [
    ("e\u0301", '"e\\u{301}"'),
    ("\u0301e\u0301", '"\\u{301}e\\u{301}"'),
    ("\u00e9 'x'", '"\u00e9 \'x\'"'),
    ("\x01\t\0\\", '"\\u{1}\\t\\0\\\\"'),
    ("\u200b", '"\\u{200b}"'),
])
def test_a_task_repr_escapes_what_is_not_printable_and_every_combining_mark(title, shown):
    t = TasksAdapter.open(Redex(), 0x2A)
    t.wait_for_seq(t.create(1, title, 5))
    assert repr(t.list_tasks()[0]) == f'Task(id=1, title={shown}, status="pending", created_ns=5, updated_ns=5)'
    t.close()


@pytest.mark.parametrize("call, text", [
    (lambda t, m: t.list_tasks(status="DONE"), 'invalid status "done" (expected'),
    (lambda t, m: t.list_tasks(status="DÖNE"), 'invalid status "döne" (expected'),
    (lambda t, m: t.watch_tasks(order_by="NAME"), 'invalid order_by "name" (expected one of'),
    (lambda t, m: m.list_memories(order_by="NAME"), 'invalid order_by "name"$'),
    (lambda t, m: m.watch_memories(order_by="Ünknown"), 'invalid order_by "ünknown"$'),
])
def test_filter_words_are_refused_lowercased(call, text):
    t, m = TasksAdapter.open(Redex(), 1), MemoriesAdapter.open(Redex(), 1)
    with pytest.raises(ValueError, match=text.replace("(", r"\(")):
        call(t, m)
    assert m.list_memories(order_by="ID_DESC") == []


@pytest.mark.parametrize("call, exc", [
    (lambda t, m: t.list_tasks(status="done", limit=-1), OverflowError),
    (lambda t, m: t.list_tasks(status="done", title_contains=5), TypeError),
    (lambda t, m: t.list_tasks(order_by="name", limit=2**32), OverflowError),
    (lambda t, m: t.watch_tasks(status="done", updated_before_ns="1"), TypeError),
    (lambda t, m: t.snapshot_and_watch_tasks(order_by="name", limit="2"), TypeError),
    (lambda t, m: m.list_memories(order_by="name", limit=-1), OverflowError),
    (lambda t, m: m.watch_memories(order_by="name", limit=2**32), OverflowError),
    # Both words bad: the status is judged first.
    (lambda t, m: t.list_tasks(status="done", order_by="name"), ValueError),
])
def test_every_filter_keyword_is_converted_before_a_word_is_judged(call, exc):
    t, m = TasksAdapter.open(Redex(), 1), MemoriesAdapter.open(Redex(), 1)
    with pytest.raises(exc) as e:
        call(t, m)
    if exc is ValueError:
        assert str(e.value).startswith('invalid status "done"')


def test_memories_record_repr_and_tags_copy():
    m = MemoriesAdapter.open(Redex(), 1)
    m.wait_for_seq(m.store(1, "hi", ["a", "b"], "", 5))
    m.wait_for_seq(m.pin(1, 6))
    mem = m.list_memories(pinned=True)[0]
    assert repr(mem) == 'Memory(id=1, content="hi", tags=["a", "b"], source="", pinned=true, created_ns=5, updated_ns=6)'
    tags = mem.tags
    tags.append("z")
    assert mem.tags == ["a", "b"]


def test_wait_for_token_and_close_with_waiter():
    t = TasksAdapter.open(Redex(), 0xCD)
    with pytest.raises(DaduzoError, match="token origin 00000000000000ab != adapter origin 00000000000000cd"):
        t.wait_for_token(WriteToken(0xAB, 0), deadline_ms=0)
    seq = t.create(1, "x", 1)
    t.wait_for_token(WriteToken(0xCD, seq))
    t.wait_for_token(WriteToken(0xCD, seq), deadline_ms=0)
    with pytest.raises(DaduzoError, match="^wait_for_token: read-your-writes wait timed out$"):
        t.wait_for_token(WriteToken(0xCD, 50), deadline_ms=0)
    for i in range(7):
        t.create(i + 2, "x", 1)
    t.wait_for_seq(7)
    errors = []

    def waiter():
        try:
            t.wait_for_seq(9)
        except DaduzoError as e:
            errors.append(str(e))

    th = threading.Thread(target=waiter)
    th.start()
    time.sleep(0.05)
    t.close()
    th.join(10)
    assert errors == ["wait_for_seq: fold task stopped; folded_through=Some(7)"]


def test_watch_coalesces_and_close_from_another_thread():
    t = TasksAdapter.open(Redex(), 3)
    it = t.watch_tasks()
    assert next(it) == []
    last = None
    for i in range(1000):
        last = t.create(i, "x", i)
    t.wait_for_seq(last)
    seen = []
    closer = threading.Timer(0.5, it.close)
    closer.start()
    for batch in it:
        seen.append([x.id for x in batch])
    assert 1 <= len(seen) < 1000
    assert seen[-1] == [x.id for x in t.list_tasks(order_by="id_asc")]


@pytest.mark.parametrize("model,with_snapshot", [(TasksAdapter, False), (TasksAdapter, True),
                                                  (MemoriesAdapter, False), (MemoriesAdapter, True)],
                         ids=["tasks", "tasks-snapshot", "memories", "memories-snapshot"])
def test_a_watch_keeps_getting_changes_after_its_adapter_object_is_gone(model, with_snapshot):
    r = Redex()
    name = "tasks" if model is TasksAdapter else "memories"
    adapter = model.open(r, 1)
    if with_snapshot:
        _, it = getattr(adapter, f"snapshot_and_watch_{name}")()
    else:
        it = getattr(adapter, f"watch_{name}")()
        assert next(it) == []
    del adapter  # the watch is all that is left of it
    other = model.open(r, 1)
    seq = other.create(5, "x", 1) if model is TasksAdapter else other.store(5, "x", [], "src", 1)
    other.wait_for_seq(seq)
    got = {}
    reader = threading.Thread(target=lambda: got.setdefault("ids", [x.id for x in next(it, [])]), daemon=True)
    reader.start()
    reader.join(10)
    assert got.get("ids") == [5]
    it.close()


def test_snapshot_round_trip_and_restore_with_last_seq(tmp_path):
    r = Redex()
    t = TasksAdapter.open(r, 1)
    for i in range(15):
        t.create(i, f"t{i}", i)
    t.wait_for_seq(14)
    state, last = t.snapshot()
    assert last == 14
    other = TasksAdapter.open_from_snapshot(Redex(), 1, state, last)
    assert [(x.id, x.title) for x in other.list_tasks(order_by="id_asc")] == \
        [(x.id, x.title) for x in t.list_tasks(order_by="id_asc")]
    with pytest.raises(DaduzoError, match="snapshot last_seq at u64::MAX; cannot resume"):
        TasksAdapter.open_from_snapshot(Redex(), 1, state, 2**64 - 1)


def test_unresumable_snapshot_refusal_order():
    # Tasks and memories refuse the last_seq before reading the bytes; the
    # workflow model reads and decodes the bytes first.
    with pytest.raises(DaduzoError, match="snapshot last_seq at u64::MAX"):
        TasksAdapter.open_from_snapshot(Redex(), 1, b"\xff", 2**64 - 1)
    with pytest.raises(DaduzoError, match="snapshot last_seq at u64::MAX"):
        MemoriesAdapter.open_from_snapshot(Redex(), 1, b"\xff", 2**64 - 1)
    with pytest.raises(DaduzoError, match="workflow snapshot unwrap: "):
        WorkflowAdapter.open_from_snapshot(Redex(), 1, b"\xff", 2**64 - 1)
    with pytest.raises(DaduzoError, match="deserialize snapshot: "):
        WorkflowAdapter.open_from_snapshot(Redex(), 1, b"\x00\x01\x01", 2**64 - 1)
    with pytest.raises(DaduzoError, match="snapshot last_seq at u64::MAX"):
        WorkflowAdapter.open_from_snapshot(Redex(), 1, b"\x00\x04\x00\x00\x00\x00", 2**64 - 1)


@pytest.mark.parametrize("adapter,name", [(TasksAdapter, "tasks"), (MemoriesAdapter, "memories")])
def test_snapshot_envelope_refusals(adapter, name):
    end = "Hit the end of buffer, expected more data"
    varint = "Found a varint that didn't terminate. Is the usize too big for this platform?"
    cases = [
        (b"", end),
        (b"\x05\x04abc", end),  # the state one byte short
        (b"\x80" * 9 + b"\x02\x00", varint),  # a tenth counter byte above 1
        (b"\x05\x80\x80\x80\x80\x80\x80\x80\x80\x80\x02", varint),
    ]
    for data, why in cases:
        with pytest.raises(DaduzoError) as e:
            adapter.open_from_snapshot(Redex(), 1, data)
        assert str(e.value).endswith(f"decode failed: {name} snapshot unwrap: {why}"), (data, str(e.value))


# Each model written five times, snapshotted, restored into a fresh channel,
# then written once more: the write after the restore must show, and its
# token's wait must mean it does.
RESTORES = [
    ("tasks", lambda r, st, last: TasksAdapter.open_from_snapshot(r, 1, st, last),
     lambda m, i: m.create(i, f"t{i}", i), lambda m: sorted(x.id for x in m.list_tasks())),
    ("memories", lambda r, st, last: MemoriesAdapter.open_from_snapshot(r, 1, st, last),
     lambda m, i: m.store(i, f"m{i}", ["x"], "", i), lambda m: sorted(x.id for x in m.list_memories())),
    ("workflow", lambda r, st, last: WorkflowAdapter.open_from_snapshot(r, 1, st, last),
     lambda m, i: m.submit(i), lambda m: sorted(i for i in range(200) if m.get(i) is not None)),
]


@pytest.mark.parametrize("name, restore, write, ids", RESTORES, ids=[c[0] for c in RESTORES])
def test_a_write_after_a_restore_into_a_fresh_channel_is_folded(name, restore, write, ids):
    first = {"tasks": TasksAdapter, "memories": MemoriesAdapter, "workflow": WorkflowAdapter}[name].open(Redex(), 1)
    for i in range(5):
        last = write(first, i)
    first.wait_for_seq(last)
    snap = first.snapshot()
    state, last_seq = snap if isinstance(snap, tuple) else (snap, 4)
    again = restore(Redex(), state, last_seq)
    seq = write(again, 100)
    assert seq == 0
    again.wait_for_token(WriteToken(1, seq)) if hasattr(again, "wait_for_token") else again.wait_for_seq(seq)
    assert ids(again) == [0, 1, 2, 3, 4, 100]


def test_an_orvdb_bundle_restored_in_memory_folds_the_writes_after_it():
    from orv import OrvDb
    db = OrvDb.open(origin_hash=1, with_tasks=True, with_memories=True)
    for i in range(5):
        db.tasks.create(i, f"t{i}", i)
    db.memories.wait_for_seq(db.memories.store(9, "m", ["x"], "", 1))
    db.tasks.wait_for_seq(4)
    bundle = db.snapshot()
    db.close()
    again = OrvDb.open_from_snapshot(bundle, origin_hash=1, with_tasks=True, with_memories=True)
    again.tasks.wait_for_token(WriteToken(1, again.tasks.create(100, "after", 1)))
    again.memories.wait_for_token(WriteToken(1, again.memories.store(10, "after", ["x"], "", 2)))
    assert sorted(t.id for t in again.tasks.list_tasks()) == [0, 1, 2, 3, 4, 100]
    assert sorted(m.id for m in again.memories.list_memories()) == [9, 10]
    again.close()


def test_orvdb_bundles_and_refusals(tmp_path):
    from orv import OrvDb, OrvDbError
    none = OrvDb.open(origin_hash=1)
    assert none.tasks is None and none.memories is None
    assert none.snapshot() == b"\x00\x00"
    db = OrvDb.open(origin_hash=1, with_tasks=True, with_memories=True)
    db.tasks.wait_for_seq(db.tasks.create(1, "t", 1))
    db.memories.wait_for_seq(db.memories.store(2, "m", ["x"], "", 1))
    bundle = db.snapshot()
    db.close()
    again = OrvDb.open_from_snapshot(bundle, origin_hash=1, with_tasks=True)
    assert [t.title for t in again.tasks.list_tasks()] == ["t"]
    assert again.memories is None
    with pytest.raises(OrvDbError, match="^decode bundle: "):
        OrvDb.open_from_snapshot(b"\x02\x00", origin_hash=1, with_tasks=True)
    # Tasks only, empty: the bundle vector.
    tasks_only = OrvDb.open(origin_hash=1, with_tasks=True)
    assert tasks_only.snapshot() == b"\x01\x03\x00\x01\x00\x00\x00"
    assert repr(tasks_only) == "OrvDb(tasks=true, memories=false)"
    assert repr(none) == "OrvDb(tasks=false, memories=false)"
    assert repr(again) == "OrvDb(tasks=true, memories=false)"


def test_workflow_states_join_and_triggers():
    from orv import ShardGroup, TriggerEngine, WorkflowAdapter
    wf = WorkflowAdapter.open(Redex(), 5)
    for a, b in [(1, 2), (2, 3), (1, 4)]:
        seq = wf.link(a, b)
    wf.wait_for_seq(seq)
    assert wf.subtree(1) == [1, 2, 4, 3]
    assert wf.snapshot()[0][-9:] == bytes(wf.snapshot()[0][-9:])
    g = ShardGroup([10, 11], 12)
    wf.fan_out(g)
    assert wf.try_join(g).kind == "pending"
    wf.complete(10)
    wf.wait_for_seq(wf.fail(11))
    r = wf.try_join(g)
    assert (r.kind, r.failed, r.seq) == ("failed", [11], None)
    wf.submit(11)
    wf.wait_for_seq(wf.complete(11))
    first = wf.try_join(g)
    assert first.kind == "submitted"
    wf.wait_for_seq(first.seq)
    assert wf.try_join(g).kind == "already_submitted"
    with pytest.raises(DaduzoError, match='"Done"'):
        wf.transition(1, "Done")
    engine = TriggerEngine(wf)
    engine.arm_after_task(20, "submit", 100)
    engine.arm_after_terminal(20, "start", 101)
    engine.arm_at_tick(5, "start", 102)
    with pytest.raises(DaduzoError, match='unknown action kind "Submit"'):
        engine.arm_at_tick(5, "Submit", 1)
    wf.submit(20)
    wf.wait_for_seq(wf.complete(20))
    assert [(a.kind, a.id) for a in engine.on_task_change(20)] == [("submit", 100), ("start", 101)]
    assert [(a.kind, a.id) for a in engine.on_tick(5)] == [("start", 102)]
    assert engine.armed_count() == 0
    counts = wf.status_counts()
    assert counts.done >= 2 and counts.failed == 0


def test_dropping_the_last_object_over_a_model_ends_its_fold(tmp_path):
    import gc
    # The adapter, then its watch: once neither is left the fold lets the
    # channel go, and the directory opens again at once.
    r = Redex(persistent_dir=str(tmp_path))
    t = TasksAdapter.open(r, 1, persistent=True)
    it = t.watch_tasks()
    assert next(it) == []
    del t
    gc.collect()
    del it
    gc.collect()
    del r
    gc.collect()
    again = TasksAdapter.open(Redex(persistent_dir=str(tmp_path)), 1, persistent=True)
    assert again.count() == 0
    again.close()


def test_orvdb_close_then_reopen_the_directory_at_once(tmp_path):
    from orv import OrvDb
    kept = []  # the closed databases stay alive: close alone must free the directory
    for round_ in range(25):
        db = OrvDb.open(origin_hash=5, persistent_dir=str(tmp_path), persistent=True,
                        with_tasks=True, with_memories=True)
        db.tasks.wait_for_seq(db.tasks.create(round_ + 1, "r", 1))
        db.memories.wait_for_seq(db.memories.store(round_ + 1, "m", [], "", 1))
        assert db.tasks.count() == round_ + 1
        assert db.memories.count() == round_ + 1
        db.close()
        db.close()
        kept.append(db)
    assert [t.id for t in kept[-1].tasks.list_tasks(order_by="id_asc")] == list(range(1, 26))


@pytest.mark.parametrize("last", ["orvdb", "its_adapter"])
def test_orvdb_dropped_without_close_then_reopen_the_directory_at_once(tmp_path, last):
    from orv import OrvDb
    for round_ in range(25):
        db = OrvDb.open(origin_hash=5, persistent_dir=str(tmp_path), persistent=True,
                        with_tasks=True, with_memories=True)
        tasks = db.tasks
        tasks.wait_for_seq(tasks.create(round_ + 1, "r", 1))
        assert tasks.count() == round_ + 1
        if last == "orvdb":
            del tasks
            del db
        else:
            del db
            del tasks


def _write_task(t, round_):
    t.wait_for_seq(t.create(round_ + 1, "r", 1))
    return t.count()


def _write_memory(m, round_):
    m.wait_for_seq(m.store(round_ + 1, "m", [], "", 1))
    return m.count()


def _close_async_twin(adapter):
    from orv import AsyncMemoriesAdapter, AsyncTasksAdapter
    twin = AsyncTasksAdapter if isinstance(adapter, TasksAdapter) else AsyncMemoriesAdapter
    twin(adapter).close()


@pytest.mark.parametrize("cls, write", [(TasksAdapter, _write_task), (MemoriesAdapter, _write_memory)],
                         ids=["tasks", "memories"])
@pytest.mark.parametrize("close", [lambda a: a.close(), _close_async_twin], ids=["sync", "async_twin"])
def test_adapter_close_drop_then_reopen_the_directory_at_once(tmp_path, cls, write, close):
    # Nothing between the drop and the reopen gives the fold time to end on
    # its own (a collection would): close alone must have let the channel go.
    for round_ in range(25):
        adapter = cls.open(Redex(str(tmp_path)), 6, persistent=True)
        assert write(adapter, round_) == round_ + 1
        close(adapter)
        del adapter


def _drop_async_twin_last(adapter):
    from orv import AsyncMemoriesAdapter, AsyncTasksAdapter
    twin = AsyncTasksAdapter if isinstance(adapter, TasksAdapter) else AsyncMemoriesAdapter
    return twin(adapter)


@pytest.mark.parametrize("cls, write", [(TasksAdapter, _write_task), (MemoriesAdapter, _write_memory)],
                         ids=["tasks", "memories"])
@pytest.mark.parametrize("last", [lambda a: None, _drop_async_twin_last], ids=["sync", "async_twin"])
def test_adapter_dropped_without_close_then_reopen_the_directory_at_once(tmp_path, cls, write, last):
    # The drop of the last object over the model does what close does.
    for round_ in range(25):
        adapter = cls.open(Redex(str(tmp_path)), 6, persistent=True)
        assert write(adapter, round_) == round_ + 1
        twin = last(adapter)
        del adapter
        del twin


def _corrupt_middle_payload(channel_dir, record):
    import struct
    gen = channel_dir / "v0000000001"
    idx = (gen / "idx").read_bytes()
    # "idx": a 24-byte header, then 24-byte records (seq, offset, length, ...).
    _seq, offset, length, _word = struct.unpack_from("<QIII", idx, 24 + record * 24)
    dat = bytearray((gen / "dat").read_bytes())
    dat[offset + length - 1] ^= 0xFF
    (gen / "dat").write_bytes(bytes(dat))


def test_a_corrupt_middle_record_fails_token_waits_past_it(tmp_path):
    from orv import OrvDb
    db = OrvDb.open(origin_hash=7, persistent_dir=str(tmp_path), persistent=True, with_tasks=True)
    seqs = [db.tasks.create(i, "task", 1) for i in range(4)]
    db.tasks.wait_for_seq(seqs[-1])
    db.close()
    _corrupt_middle_payload(tmp_path / "daduzo" / "tasks", 1)

    db = OrvDb.open(origin_hash=7, persistent_dir=str(tmp_path), persistent=True, with_tasks=True)
    t = db.tasks
    t.wait_for_token(WriteToken(7, seqs[0]), deadline_ms=0)
    later = t.create(9, "after", 2)
    for seq in (seqs[1], seqs[3], later):
        for deadline in (0, 2**63):
            with pytest.raises(DaduzoError, match=f"wait_for_token: token seq {seq} can never be applied: "
                               "the channel's record at seq 1 is corrupt and was left out when the channel "
                               r"was opened \(applied through 0\)"):
                t.wait_for_token(WriteToken(7, seq), deadline_ms=deadline)
    t.wait_for_seq(later)  # the fold itself goes on past the hole
    assert sorted(x.id for x in t.list_tasks()) == [0, 2, 3, 9]
    db.close()


@pytest.mark.parametrize("cls, write, bad_byte", [(TasksAdapter, lambda a: a.create(7, "a", 1), -3),
                                                  (MemoriesAdapter, lambda a: a.store(7, "a", [], "", 1), -1)],
                         ids=["tasks", "memories"])
def test_an_unopenable_snapshot_leaves_the_checkpoint_alone(tmp_path, cls, write, bad_byte):
    source = cls.open(Redex(), 1)
    source.wait_for_seq(write(source))
    state, _ = source.snapshot()
    cls.open_from_snapshot(Redex(str(tmp_path)), 5, state, persistent=True).close()
    checkpoint = next(tmp_path.rglob("daduzo.snapshot"))
    before = checkpoint.read_bytes()
    # The outer record is sound; the one entry's status (tasks) or pinned
    # flag (memories) is 2.
    bad = bytearray(state)
    bad[bad_byte] = 2
    with pytest.raises(DaduzoError, match="deserialize snapshot: "):
        cls.open_from_snapshot(Redex(str(tmp_path)), 5, bytes(bad), persistent=True)
    assert checkpoint.read_bytes() == before
    again = cls.open(Redex(str(tmp_path)), 5, persistent=True)
    assert again.count() == 1
    again.close()


def test_open_failures_name_the_class_and_the_step(tmp_path):
    prefixes = {TasksAdapter: "TasksAdapter", MemoriesAdapter: "MemoriesAdapter"}
    nodir = "redex: channel error: config.persistent=true requires Redex::with_persistent_dir(...)"
    for cls, name in prefixes.items():
        with pytest.raises(DaduzoError) as e:
            cls.open(Redex(), 1, True)
        assert str(e.value) == f"{name} open failed: {nodir}"
        with pytest.raises(DaduzoError) as e:
            cls.open_from_snapshot(Redex(), 1, b"\x01")
        assert str(e.value).startswith(f"{name} open_from_snapshot failed: redex: decode failed: ")
        # A snapshot is bytes; another buffer is refused before anything opens.
        state, last = cls.open(Redex(), 1).snapshot()
        with pytest.raises(TypeError):
            cls.open_from_snapshot(Redex(), 1, bytearray(state), last)


def test_orvdb_model_failures_are_the_adapters_own(tmp_path):
    from orv import OrvDb, OrvDbError
    with pytest.raises(DaduzoError) as e:
        OrvDb.open(origin_hash=1, persistent=True, with_tasks=True)
    assert str(e.value) == ("TasksAdapter open failed: redex: channel error: "
                            "config.persistent=true requires Redex::with_persistent_dir(...)")
    # A memories entry that does not decode: the restore of that model fails.
    bad = b"\x00\x01\x01\xff\x00"
    with pytest.raises(DaduzoError) as e:
        OrvDb.open_from_snapshot(bad, origin_hash=1, with_tasks=True, with_memories=True)
    assert str(e.value).startswith("MemoriesAdapter open_from_snapshot failed: ")
    bundle = OrvDb.open(origin_hash=1, with_tasks=True).snapshot()
    with pytest.raises(TypeError):
        OrvDb.open_from_snapshot(bytearray(bundle), origin_hash=1, with_tasks=True)
    with pytest.raises(OrvDbError, match="^decode bundle: "):
        OrvDb.open_from_snapshot(bundle[:-1], origin_hash=1, with_tasks=True)


def _fail_by_checkpoint(tmp_path, checkpoint):
    from orv import OrvDb
    checkpoint.write_bytes(b"")
    try:
        OrvDb.open(origin_hash=1, persistent_dir=str(tmp_path), persistent=True, with_tasks=True,
                   with_memories=True)
    finally:
        checkpoint.unlink()


def _fail_by_bundle(tmp_path, checkpoint):
    from orv import OrvDb
    # A tasks entry that restores, then a memories entry whose state does not decode.
    tasks_entry = OrvDb.open(origin_hash=1, with_tasks=True).snapshot()[:-1]
    OrvDb.open_from_snapshot(tasks_entry + b"\x01\x01\xff\x00", origin_hash=1, persistent_dir=str(tmp_path),
                             persistent=True, with_tasks=True, with_memories=True)


@pytest.mark.parametrize("fail", [_fail_by_checkpoint, _fail_by_bundle], ids=["open", "open_from_snapshot"])
def test_orvdb_whose_memories_open_fails_lets_the_directory_go_at_once(tmp_path, fail):
    from orv import OrvDb
    OrvDb.open(origin_hash=1, persistent_dir=str(tmp_path), persistent=True, with_memories=True).close()
    checkpoint = tmp_path / "daduzo" / "memories" / "daduzo.snapshot"
    # Nothing between the failure and the retry gives the tasks fold time to
    # end on its own: the failed open must have let its channel go.
    for round_ in range(10):
        with pytest.raises(DaduzoError, match="^MemoriesAdapter open"):
            fail(tmp_path, checkpoint)
        db = OrvDb.open(origin_hash=1, persistent_dir=str(tmp_path), persistent=True, with_tasks=True,
                        with_memories=True)
        assert _write_task(db.tasks, round_) == round_ + 1
        db.close()


def test_orvdb_converts_every_argument_before_it_decodes_the_bundle():
    from orv import OrvDb, OrvDbError
    cut = OrvDb.open(origin_hash=1, with_tasks=True).snapshot()[:-1]
    with pytest.raises(TypeError):
        OrvDb.open_from_snapshot(cut, origin_hash="1", with_tasks=True)
    with pytest.raises(OverflowError):
        OrvDb.open_from_snapshot(cut, origin_hash=-1, with_tasks=True)
    with pytest.raises(TypeError):
        OrvDb.open_from_snapshot(cut, origin_hash=1, persistent_dir=5)
    with pytest.raises(OrvDbError, match="^decode bundle: "):
        OrvDb.open_from_snapshot(cut, origin_hash=1, with_tasks=True)
