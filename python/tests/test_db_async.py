"""AsyncTasksAdapter, AsyncMemoriesAdapter and their watch iterators
(asyncio style only)."""

import asyncio
import struct
import threading

import pytest

from orv import (AsyncMemoriesAdapter, AsyncMemoryWatchIter, AsyncTasksAdapter, AsyncTaskWatchIter, DaduzoError,
                 MemoriesAdapter, Redex, TasksAdapter, WriteToken)

pytestmark = pytest.mark.asyncio

ORIGIN = 0xCD


def twins(origin=ORIGIN):
    r = Redex()
    t = TasksAdapter.open(r, origin)
    return r, t, AsyncTasksAdapter(t)


def assert_names(error, argument):
    assert f"'{argument}'" in str(error) + "".join(getattr(error, "__notes__", []))


def ids(batch):
    return [x.id for x in batch]


async def test_twins_share_one_adapter():
    _, t, a = twins()
    b = AsyncTasksAdapter(tasks=t)
    await a.wait_for_seq(a.create(2, "two", 1))
    await b.wait_for_seq(t.create(1, "one", 2))
    assert t.count() == a.count() == b.count() == 2
    assert sorted(ids(b.list_tasks())) == [1, 2]
    assert a.snapshot() == t.snapshot()
    assert a.is_running() and b.is_running()
    b.close()
    b.close()
    with pytest.raises(DaduzoError, match="^create failed: adapter closed$"):
        a.create(3, "x", 1)
    with pytest.raises(DaduzoError, match="^create failed: adapter closed$"):
        t.create(3, "x", 1)
    assert a.count() == 2 and sorted(ids(a.list_tasks())) == [1, 2]


async def test_constructor_and_argument_refusals():
    _, t, a = twins()
    m = MemoriesAdapter.open(Redex(), 1)
    am = AsyncMemoriesAdapter(m)
    for cls, bad, name in [(AsyncTasksAdapter, 5, "tasks"), (AsyncTasksAdapter, m, "tasks"),
                           (AsyncMemoriesAdapter, am, "memories"), (AsyncMemoriesAdapter, 5, "memories")]:
        with pytest.raises(TypeError) as e:
            cls(bad)
        assert_names(e.value, name)
    for call, exc, name in [(lambda: a.create(-1, "x", 1), OverflowError, "id"),
                            (lambda: a.create(1, 7, 1), TypeError, "title"),
                            (lambda: am.store(1, "c", "ab", "", 1), TypeError, "tags"),
                            (lambda: a.list_tasks(limit=2**32), OverflowError, "limit"),
                            (lambda: am.list_memories(limit=2**32), OverflowError, "limit"),
                            (lambda: a.wait_for_token(WriteToken(ORIGIN, 0), deadline_ms=None), TypeError,
                             "deadline_ms"),
                            (lambda: a.wait_for_token(str(WriteToken(ORIGIN, 0))), TypeError, "token"),
                            # several bad: the first in signature order is named
                            (lambda: a.create(-1, 7, -1), OverflowError, "id"),
                            (lambda: am.store(1, 5, "bad", None, -1), TypeError, "content")]:
        with pytest.raises(exc) as e:
            call()
        assert_names(e.value, name)
    with pytest.raises(OverflowError, match="out of range integral type conversion attempted"):
        a.list_tasks(limit=2**32)
    with pytest.raises(ValueError, match='invalid status "done"'):
        a.watch_tasks(status="done")
    with pytest.raises(ValueError, match="invalid order_by"):
        am.snapshot_and_watch_memories(order_by="sideways")
    assert t.count() == 0
    await am.wait_for_seq(am.store(1, "", [], "", 1))
    m.close()
    with pytest.raises(DaduzoError, match="^pin failed: adapter closed$"):
        am.pin(1, 2)
    assert am.count() == 1 and ids(am.list_memories()) == [1]


async def test_awaitable_methods_need_a_running_loop():
    _, _, a = twins()
    for call in (lambda: a.wait_for_seq(0), a.watch_tasks):
        with pytest.raises(RuntimeError):
            await asyncio.to_thread(call)


async def test_token_waits():
    _, t, a = twins()
    seq = a.create(1, "x", 1)
    assert await a.wait_for_token(WriteToken(ORIGIN, seq)) == ()
    assert await a.wait_for_token(WriteToken(ORIGIN, seq), deadline_ms=0) == ()
    for deadline in (0, 1000):
        with pytest.raises(DaduzoError) as e:
            await a.wait_for_token(WriteToken(0xAB, seq), deadline_ms=deadline)
        assert str(e.value) == "wait_for_token: token origin 00000000000000ab != adapter origin 00000000000000cd"
    # A poll is decided at the call: a write applied before the await does
    # not change the outcome.
    poll = a.wait_for_token(WriteToken(ORIGIN, seq + 1), deadline_ms=0)
    await a.wait_for_seq(a.create(2, "y", 1))
    with pytest.raises(DaduzoError, match="^wait_for_token: read-your-writes wait timed out$"):
        await poll
    with pytest.raises(DaduzoError, match="^wait_for_token: read-your-writes wait timed out$"):
        await a.wait_for_token(WriteToken(ORIGIN, 50), deadline_ms=20)
    pending = asyncio.ensure_future(a.wait_for_token(WriteToken(ORIGIN, 9), deadline_ms=60000))
    await asyncio.sleep(0.05)
    t.close()
    with pytest.raises(DaduzoError, match=r"^wait_for_token: fold task stopped before reaching token seq "
                                          r"\(applied through 1\)$"):
        await pending


async def test_a_token_of_another_origin_is_counted_by_every_wait(testext):
    r = Redex()
    t = TasksAdapter.open(r, ORIGIN)
    m = MemoriesAdapter.open(r, ORIGIN)
    for sync, twin in ((t, AsyncTasksAdapter(t)), (m, AsyncMemoriesAdapter(m))):
        waits = 0
        for adapter in (sync, twin):
            for deadline in (0, 1000):
                with pytest.raises(DaduzoError):
                    pending = adapter.wait_for_token(WriteToken(0xAB, 0), deadline_ms=deadline)
                    if adapter is twin:
                        await pending
                waits += 1
                assert testext.wrong_origin_waits(sync) == testext.wrong_origin_waits(twin) == waits
        # A token of the adapter's own origin is not counted.
        for deadline in (0, 20):
            with pytest.raises(DaduzoError, match="timed out"):
                await twin.wait_for_token(WriteToken(ORIGIN, 99), deadline_ms=deadline)
        assert testext.wrong_origin_waits(twin) == waits
    with pytest.raises(TypeError):
        testext.wrong_origin_waits(r)


# (case, token origin, token seq, deadline_ms, error text or None, counter
# increments): a poll (deadline 0) counts only a wrong origin; a wait past the
# two refusals counts as started, and as timed out only at its deadline.
TOKEN_WAIT_CASES = [
    ("wrong origin", 0xAB, 0, 1000, "token origin 00000000000000ab != adapter origin 00000000000000cd",
     {"wrong_origin": 1}),
    ("wrong origin, poll", 0xAB, 0, 0, "token origin 00000000000000ab != adapter origin 00000000000000cd",
     {"wrong_origin": 1}),
    ("not yet, poll", ORIGIN, 99, 0, "read-your-writes wait timed out", {}),
    ("applied, poll", ORIGIN, 0, 0, None, {}),
    ("applied", ORIGIN, 0, 1000, None, {"started": 1}),
    ("timeout", ORIGIN, 99, 20, "read-your-writes wait timed out", {"started": 1, "timed_out": 1}),
]


@pytest.mark.parametrize("model", ["tasks", "memories"])
async def test_token_waits_count_each_outcome(testext, model):
    r = Redex()
    if model == "tasks":
        sync = TasksAdapter.open(r, ORIGIN)
        twin = AsyncTasksAdapter(sync)
        sync.wait_for_seq(sync.create(1, "x", 1))
    else:
        sync = MemoriesAdapter.open(r, ORIGIN)
        twin = AsyncMemoriesAdapter(sync)
        sync.wait_for_seq(sync.store(1, "x", [], "s", 1))
    for adapter in (sync, twin):
        for case, origin, seq, deadline, text, add in TOKEN_WAIT_CASES:
            before = testext.token_wait_counters(adapter)
            try:
                pending = adapter.wait_for_token(WriteToken(origin, seq), deadline_ms=deadline)
                if adapter is twin:
                    await pending
                error = None
            except DaduzoError as e:
                error = str(e)
            after = testext.token_wait_counters(twin)
            assert error == (None if text is None else "wait_for_token: " + text), (case, adapter)
            grown = {k: after[k] - before[k] for k in after if k != "wait_ns" and after[k] != before[k]}
            assert grown == add, (case, adapter)
            if case == "timeout":
                assert after["wait_ns"] - before["wait_ns"] >= 20_000_000
            elif "started" not in add:
                assert after["wait_ns"] == before["wait_ns"], (case, adapter)
    started = testext.token_wait_counters(sync)["started"]
    pending = asyncio.ensure_future(twin.wait_for_token(WriteToken(ORIGIN, 99), deadline_ms=60000))
    # The wait's time runs from its start, which a loaded machine may put
    # well after the task was made.
    for _ in range(2000):
        if testext.token_wait_counters(sync)["started"] > started:
            break
        await asyncio.sleep(0.005)
    await asyncio.sleep(0.05)
    before = testext.token_wait_counters(sync)
    sync.close()
    with pytest.raises(DaduzoError, match="fold task stopped"):
        await pending
    after = testext.token_wait_counters(sync)
    assert (after["started"], after["timed_out"]) == (before["started"], before["timed_out"])
    assert after["wait_ns"] - before["wait_ns"] >= 50_000_000
    with pytest.raises(TypeError):
        testext.token_wait_counters(r)


async def test_seq_waits_end_when_the_fold_stops():
    _, t, a = twins()
    for i in range(8):
        a.create(i, "x", 1)
    await a.wait_for_seq(7)
    pending = asyncio.ensure_future(a.wait_for_seq(9))
    await asyncio.sleep(0.05)
    t.close()
    with pytest.raises(DaduzoError) as e:
        await pending
    assert str(e.value) == "wait_for_seq: fold task stopped; folded_through=Some(7)"
    assert await a.wait_for_seq(7) is None

    _, idle, ai = twins()
    idle.close()
    while ai.is_running():
        await asyncio.sleep(0.001)
    with pytest.raises(DaduzoError) as e:
        await ai.wait_for_seq(3)
    assert str(e.value) == "wait_for_seq: fold task stopped; folded_through=None"


async def test_cancelled_waits_give_their_place_back():
    _, t, a = twins()
    for _ in range(3):
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(a.wait_for_seq(100), 0.05)
        with pytest.raises(asyncio.TimeoutError):
            await asyncio.wait_for(a.wait_for_token(WriteToken(ORIGIN, 100), deadline_ms=60000), 0.05)
    # The abandoned waits hold nothing: the adapter still answers and closes.
    await a.wait_for_seq(a.create(1, "x", 1))
    t.close()
    while a.is_running():
        await asyncio.sleep(0.001)


async def test_many_pending_waits_hold_back_no_other_wait():
    # More waits than the binding runtime has blocking threads.
    _, t, a = twins()
    pending = [asyncio.ensure_future(a.wait_for_seq(10**6)) for _ in range(600)]
    await asyncio.sleep(0.05)
    waiting = asyncio.ensure_future(a.wait_for_seq(0))
    await asyncio.sleep(0.01)
    a.create(1, "x", 1)
    assert await asyncio.wait_for(waiting, 60) is None
    t.close()
    results = await asyncio.gather(*pending, return_exceptions=True)
    assert {str(r) for r in results} == {"wait_for_seq: fold task stopped; folded_through=Some(0)"}


async def test_watch_first_batch_changes_and_order():
    _, t, a = twins()
    for i in (3, 1, 2):
        a.create(i, f"t{i}", i)
    await a.wait_for_seq(2)
    it = await a.watch_tasks(status="pending")
    assert isinstance(it, AsyncTaskWatchIter)
    assert ids(await it.__anext__()) == [1, 2, 3]
    a.complete(2, 9)
    assert ids(await it.__anext__()) == [1, 3]
    empty = await a.watch_tasks(title_contains="nothing matches")
    assert await empty.__anext__() == []
    assert await it.aclose() is None
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    it.close()


async def test_an_async_watch_keeps_getting_changes_after_its_adapter_objects_are_gone():
    r = Redex()
    it = await AsyncTasksAdapter(TasksAdapter.open(r, ORIGIN)).watch_tasks()
    assert await it.__anext__() == []
    other = TasksAdapter.open(r, ORIGIN)
    other.wait_for_seq(other.create(5, "x", 1))
    assert ids(await asyncio.wait_for(it.__anext__(), 10)) == [5]
    it.close()


async def test_snapshot_and_watch_drops_an_equal_first_list():
    _, t, a = twins()
    await a.wait_for_seq(a.create(2, "b", 1))
    snap, it = await a.snapshot_and_watch_tasks()
    assert ids(snap) == [2]
    # Nothing changed: the first next waits; cancelling it closes the iterator.
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(it.__anext__(), 0.1)
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()

    snap, it = await a.snapshot_and_watch_tasks()
    a.create(1, "a", 2)
    assert ids(await it.__anext__()) == [1, 2]
    it.close()


async def test_async_for_and_close_from_another_thread():
    m = MemoriesAdapter.open(Redex(), 7)
    am = AsyncMemoriesAdapter(m)
    it = await am.watch_memories(tag="x")
    assert isinstance(it, AsyncMemoryWatchIter)
    seen = []
    closer = None
    async for batch in it:
        seen.append(ids(batch))
        if len(seen) == 1:
            am.store(1, "one", ["x"], "", 1)
        elif closer is None:
            closer = threading.Timer(0.1, it.close)
            closer.start()
    assert seen == [[], [1]]
    snap, it = await am.snapshot_and_watch_memories(pinned=False)
    assert ids(snap) == [1]
    am.pin(1, 2)
    assert await it.__anext__() == []
    await it.aclose()


async def test_threads_and_the_async_twin_write_distinct_events():
    r, t, a = twins(0x2A)
    per = 250

    def writer(base):
        return [t.create(base + i, "x", i) for i in range(per)]

    results = []
    threads = [threading.Thread(target=lambda b=b: results.append(writer(b))) for b in range(0, 4 * per, per)]
    for th in threads:
        th.start()

    async def writes():
        out = []
        for i in range(per):
            out.append(a.create(4 * per + i, "y", i))
            await asyncio.sleep(0)
        return out

    results.append(await writes())
    for th in threads:
        th.join()
    seqs = sorted(s for r_ in results for s in r_)
    n = 5 * per
    assert seqs == list(range(n))
    await a.wait_for_seq(n - 1)
    assert a.count() == n
    f = r.open_file("daduzo/tasks")
    counters = sorted(struct.unpack_from("<Q", bytes(e.payload), 12)[0] for e in f.read_range(0, n))
    assert counters == list(range(n))


async def test_signatures_and_documents():
    assert AsyncTasksAdapter.__text_signature__ == "(tasks)"
    assert AsyncMemoriesAdapter.__text_signature__ == "(memories)"
    assert AsyncTasksAdapter.wait_for_token.__text_signature__ == "($self, token, deadline_ms=1000)"
    assert AsyncMemoriesAdapter.watch_memories.__text_signature__.startswith("($self, *, source=None,")
    assert AsyncTasksAdapter.snapshot_and_watch_tasks.__doc__ == \
        "Atomic snapshot + watch. Returns an awaitable resolving to\n``(snapshot_list, AsyncTaskWatchIter)``."
    assert AsyncMemoryWatchIter.aclose.__doc__ == \
        "Async alias for :meth:`close` so users can write\n``await iter.aclose()``."
    assert AsyncTaskWatchIter.__doc__.endswith("Sync equivalent: :class:`TaskWatchIter`.")
