"""AsyncRedexFile and AsyncRedexTailIter (asyncio style only)."""

import asyncio
import threading
import time

import pytest

import orv
from orv import AsyncRedexFile, Redex, RedexError

pytestmark = pytest.mark.asyncio

DEADLINE = 30.0


async def until(predicate):
    end = time.monotonic() + DEADLINE
    while not predicate():
        assert time.monotonic() < end, "condition not reached"
        await asyncio.sleep(0.001)


def async_file(name, **options):
    return AsyncRedexFile(Redex().open_file(name, **options))


async def test_tail_is_awaitable_and_follows_appends():
    f = async_file("a/tail")
    f.append(b"first")
    it = await f.tail(0)
    assert isinstance(it, orv.AsyncRedexTailIter)
    assert (await it.__anext__()).payload == b"first"
    asyncio.get_running_loop().call_later(0.02, f.append, b"second")
    assert (await it.__anext__()).seq == 1
    f.close()
    assert [e async for e in it] == []


async def test_close_buffered_then_end():
    f = async_file("a/close")
    it = await f.tail(0)
    f.append_batch([b"x", b"y"])
    f.close()
    assert [e.payload async for e in it] == [b"x", b"y"]


async def test_aclose_and_close():
    f = async_file("a/aclose")
    it = await f.tail(0)
    assert await it.aclose() is None
    assert it.close() is None
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()
    never_awaited = await f.tail(0)
    never_awaited.aclose()
    f.append(b"x")
    with pytest.raises(StopAsyncIteration):
        await never_awaited.__anext__()


async def test_a_timeout_closes_the_iterator():
    f = async_file("a/timeout")
    it = await f.tail(0)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(it.__anext__(), 0.05)
    f.append(b"too late")
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


async def test_an_unawaited_next_still_takes_its_event():
    f = async_file("a/unawaited")
    it = await f.tail(0)
    pending = it.__anext__()
    f.append(b"one")
    await until(pending.done)
    f.append(b"two")
    assert (await it.__anext__()).payload == b"two"
    assert pending.result().payload == b"one"


async def test_lag_is_an_error_then_the_end():
    f = async_file("a/lag")
    f.append_batch([b"e"] * 1025)
    it = await f.tail(0)
    with pytest.raises(RedexError) as info:
        await it.__anext__()
    assert str(info.value) == "tail: tail subscriber lagged; stream disconnected"
    with pytest.raises(StopAsyncIteration):
        await it.__anext__()


async def test_arguments_are_checked_before_any_awaitable():
    f = async_file("a/args")
    with pytest.raises(TypeError):
        f.tail(None)
    with pytest.raises(OverflowError):
        f.tail(-1)
    assert f.append_batch([]) is None
    f.sync()


async def test_threads_and_tasks_get_dense_unique_seqs():
    sync_file = Redex().open_file("a/dense")
    f = AsyncRedexFile(sync_file)
    per = 300
    got = []
    lock = threading.Lock()

    def thread_appends(k):
        for i in range(per):
            seq = sync_file.append(b"t%d-%d" % (k, i))
            with lock:
                got.append(seq)

    async def task_appends(k):
        for i in range(per):
            if i % 10 == 0:
                first = f.append_batch([b"b%d-%d-%d" % (k, i, j) for j in range(3)])
                seqs = [first, first + 1, first + 2]
            else:
                seqs = [f.append(b"a%d-%d" % (k, i))]
            with lock:
                got.extend(seqs)
            await asyncio.sleep(0)

    threads = [threading.Thread(target=thread_appends, args=(k,)) for k in range(3)]
    for t in threads:
        t.start()
    await asyncio.gather(*(task_appends(k) for k in range(3)))
    for t in threads:
        t.join(DEADLINE)
    total = 3 * per + 3 * (per + per // 10 * 2)
    assert sorted(got) == list(range(total))
    payloads = [e.payload for e in f.read_range(0, total)]
    assert len(set(payloads)) == total
