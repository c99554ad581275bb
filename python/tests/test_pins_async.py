"""The awaitable pin store and pin watching, with a core program making the
changes from its own process."""

import asyncio
import os
import time

import pytest

from orv import AsyncPinStore, AsyncPinWatcher, PinChange, PinsError
from pins_support import peer

pytestmark = pytest.mark.asyncio


async def next_change(watcher, timeout=60):
    return await asyncio.wait_for(watcher.__anext__(), timeout)


async def test_async_verbs_and_reads(tmp_path):
    path = tmp_path / "d" / "mcp-pins.json"
    s = AsyncPinStore(path)
    assert repr(AsyncPinStore("x.json")) == "AsyncPinStore(path='x.json')" and s.path == str(path)
    assert await s.list() == [] and await s.state("p/c") is None and await s.is_approved("p/c") is False
    assert not path.parent.exists()
    fut = s.request("p/c")
    assert isinstance(fut, asyncio.Future)
    assert await fut == "pending"
    assert await s.approve("p/c") is True and await s.approve("p/c") is False
    assert await s.request("p/c") == "approved"
    await s.approve("b/x")
    await s.request("a/y")
    assert await s.approved() == ["b/x", "p/c"] and await s.pending() == ["a/y"]
    assert await s.list() == [("a/y", "pending"), ("b/x", "approved"), ("p/c", "approved")]
    assert await s.reject("p/c") is True and await s.reject("p/c") is False
    with pytest.raises(TypeError):
        s.request(42)
    results = await asyncio.gather(*(s.approve(f"g/{i}") for i in range(20)))
    assert all(results) and len(await s.approved()) == 21


async def test_async_corrupt_store_raises(tmp_path):
    path = tmp_path / "mcp-pins.json"
    path.write_text("{ nope")
    os.chmod(path, 0o600)
    s = AsyncPinStore(path)
    with pytest.raises(PinsError) as e:
        await s.approve("p/c")
    assert str(e.value).startswith(f"pins: pin store at {path} is corrupt: ")
    with pytest.raises(PinsError):
        await s.snapshot_and_watch()
    assert path.read_text() == "{ nope"


async def test_watch_sees_another_process(tmp_path):
    path = tmp_path / "mcp-pins.json"
    s = AsyncPinStore(path)
    await s.approve("p/c")
    snapshot, watcher = await s.snapshot_and_watch()
    assert snapshot == ["p/c"] and isinstance(watcher, AsyncPinWatcher)
    peer("approve", path, "q/d")
    change = await next_change(watcher)
    assert isinstance(change, PinChange)
    assert change.added == ["q/d"] and change.removed == []
    assert repr(change) == 'PinChange(added=["q/d"], removed=[])'

    # A request alone is no change: the next one is the approval after it.
    peer("request", path, "r/e")
    peer("approve", path, "s/f")
    change = await next_change(watcher)
    assert change.added == ["s/f"] and change.removed == []

    # Ten approvals within the watcher's 120 ms are one sorted change. The
    # core program makes them one after the other; on a loaded machine they
    # may spread wider, and then each change is sorted and none is lost.
    started = time.monotonic()
    peer("approve", path, *[f"b{i}/x" for i in range(9, -1, -1)])
    within = time.monotonic() - started < 0.12
    change = await next_change(watcher)
    assert change.added == sorted(change.added) and change.removed == []
    added = list(change.added)
    if within:
        assert added == [f"b{i}/x" for i in range(10)]
    while len(added) < 10:
        change = await next_change(watcher)
        assert change.added == sorted(change.added) and change.removed == []
        added += change.added
    assert sorted(added) == [f"b{i}/x" for i in range(10)]

    await s.reject("q/d")
    change = await next_change(watcher)
    assert change.added == [] and change.removed == ["q/d"]

    # Corrupt, then fixed: diffed against the last good state.
    good = path.read_text()
    path.write_text("{ broken")
    fixed = good.replace('"cap_id": "p/c"', '"cap_id": "z/z"')
    tmp = tmp_path / "fixed.json"
    tmp.write_text(fixed)
    os.chmod(tmp, 0o600)
    os.rename(tmp, path)
    change = await next_change(watcher)
    assert change.added == ["z/z"] and change.removed == ["p/c"]

    before = await s.approved()
    path.unlink()
    change = await next_change(watcher)
    assert change.added == [] and change.removed == before


async def test_watch_without_snapshot_and_concurrent_waiters(tmp_path):
    path = tmp_path / "mcp-pins.json"
    s = AsyncPinStore(path)
    await s.approve("p/c")
    watcher = await s.watch()
    first = asyncio.ensure_future(watcher.__anext__())
    second = asyncio.ensure_future(watcher.__anext__())
    peer("approve", path, "q/d")
    done, pending = await asyncio.wait({first, second}, timeout=60, return_when=asyncio.FIRST_COMPLETED)
    assert len(done) == 1
    assert next(iter(done)).result().added == ["q/d"]
    # Cancelling the other one lets a new wait proceed.
    for p in pending:
        p.cancel()
    peer("approve", path, "r/e")
    change = await next_change(watcher)
    assert change.added == ["r/e"]


async def test_a_change_found_by_a_cancelled_wait_goes_to_the_next(tmp_path):
    path = tmp_path / "mcp-pins.json"
    s = AsyncPinStore(path)
    watcher = await s.watch()
    for run in range(3):
        wait = asyncio.ensure_future(watcher.__anext__())
        await asyncio.sleep(0.05)
        wait.cancel()
        # The loop is held up, so the cancellation reaches the core only
        # after the wait has found the change and sent it on its way.
        peer("approve", path, f"r{run}/e")
        time.sleep(0.6)
        change = await next_change(watcher)
        assert change.added == [f"r{run}/e"]
        with pytest.raises(asyncio.CancelledError):
            await wait


async def test_watch_failure_raises_instead_of_ending(tmp_path):
    d = tmp_path / "store"
    s = AsyncPinStore(d / "mcp-pins.json")
    watcher = await s.watch()
    assert d.is_dir() and (os.stat(d).st_mode & 0o777) == 0o700
    os.rmdir(d)
    with pytest.raises(PinsError) as e:
        await next_change(watcher)
    assert "pin watch: " in str(e.value)
    # It stays failed; async for never ends as if nothing happened.
    with pytest.raises(PinsError):
        async for _ in watcher:
            pass


async def test_snapshot_and_instant_approval_see_the_id_once(tmp_path):
    path = tmp_path / "mcp-pins.json"
    s = AsyncPinStore(path)
    loop = asyncio.get_running_loop()
    for run in range(100):
        x, sentinel = f"x{run}/c", f"y{run}/c"
        other = loop.run_in_executor(None, peer, "approve", path, x, sentinel)
        snapshot, watcher = await s.snapshot_and_watch()
        seen = snapshot.count(x)
        done = sentinel in snapshot
        while not done:
            change = await next_change(watcher)
            seen += change.added.count(x)
            done = sentinel in change.added
        await other
        assert seen == 1, f"run {run}: seen {seen} times"
