"""AsyncMeshQueryRunner (asyncio style only)."""

import asyncio
import json
import threading

import pytest

from orv import (AsyncMeshQueryRunner, ExecuteOptions, InMemoryChainReader, MeshQuery, MeshQueryRunner,
                 ZazuVuError)

pytestmark = pytest.mark.asyncio


def filled(n=10):
    reader = InMemoryChainReader()
    for seq in range(n):
        reader.append(1, seq, json.dumps({"x": seq}).encode())
    return reader


async def test_execute_is_awaitable_and_shares_the_cache_with_from_sync():
    reader = filled()
    sync = MeshQueryRunner(reader, enable_cache=True)
    runner = AsyncMeshQueryRunner.from_sync(sync)
    q = MeshQuery.between(1, 0, 100)
    assert len(sync.execute(q)) == 10
    reader.append(1, 50, b"{}")
    assert len(await runner.execute(q)) == 10  # the entry stored by the sync face
    other = MeshQuery.latest(1)
    assert (await runner.execute(other))[0].seq == 50
    reader.append(1, 60, b"{}")
    assert sync.execute(other)[0].seq == 50  # and the reverse
    # Runners built directly over one reader keep separate caches.
    a, b = AsyncMeshQueryRunner(reader, enable_cache=True), AsyncMeshQueryRunner(reader, enable_cache=True)
    assert len(await a.execute(q)) == 12
    reader.append(1, 70, b"{}")
    assert len(await b.execute(q)) == 13
    assert len(await a.execute(q)) == 12


async def test_arguments_are_checked_at_the_call_and_errors_carry_kinds():
    runner = AsyncMeshQueryRunner(filled())
    with pytest.raises(TypeError):
        runner.execute(MeshQuery.builder())
    with pytest.raises(TypeError):
        runner.execute(MeshQuery.at(1, 1), options={})
    reader = InMemoryChainReader()
    for i in range(1024):
        reader.append(1, i, bytes(262144))
    reader.append(2, 0, b"")
    big = AsyncMeshQueryRunner(reader)
    with pytest.raises(ZazuVuError) as e:
        await big.execute(MeshQuery.join(MeshQuery.between(1, 0, 2000), MeshQuery.at(2, 0), "inner", "origin"))
    assert e.value.kind == "join_memory_exceeded"


async def test_a_cancelled_call_still_stores_its_result():
    reader = filled()
    runner = AsyncMeshQueryRunner(reader, enable_cache=True)
    q = MeshQuery.count(MeshQuery.between(1, 0, 100))
    fut = runner.execute(q)
    fut.cancel()
    with pytest.raises(asyncio.CancelledError):
        await fut
    await asyncio.sleep(0.05)
    reader.append(1, 99, b"{}")
    # Either the cancelled evaluation stored its 10, or it had not run yet and
    # this call stores 11; a third call then sees the same entry.
    first = (await runner.execute(q))[0].decode_aggregate().count
    assert first in (10, 11)
    assert (await runner.execute(q))[0].decode_aggregate().count == first


async def test_threads_and_the_loop_share_one_executor():
    reader = filled(2000)
    sync = MeshQueryRunner(reader, enable_cache=True)
    runner = AsyncMeshQueryRunner.from_sync(sync)
    q = MeshQuery.sum(MeshQuery.between(1, 0, 2000), "x")
    want = float(sum(range(2000)))
    errors = []

    def work():
        try:
            for i in range(30):
                rows = sync.execute(q, ExecuteOptions(bypass_cache=i % 2 == 0))
                assert rows[0].decode_aggregate().value == want
        except BaseException as exc:  # noqa: B902 - reported below
            errors.append(exc)

    threads = [threading.Thread(target=work) for _ in range(8)]
    for t in threads:
        t.start()
    results = await asyncio.gather(*[runner.execute(q, ExecuteOptions(bypass_cache=i % 2 == 0)) for i in range(50)])
    await asyncio.get_running_loop().run_in_executor(None, lambda: [t.join() for t in threads])
    assert errors == []
    assert all(r[0].decode_aggregate().value == want for r in results)
