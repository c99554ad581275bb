"""Awaitable publish and resolve, and adapters written with async def
(asyncio style only)."""

import asyncio
import threading

import pytest

from orv._orv import (BlobError, async_blob_publish, async_blob_resolve, blob_publish, blob_resolve,
                      register_blob_adapter, unregister_blob_adapter)

pytestmark = pytest.mark.asyncio


class AsyncAdapter:
    def __init__(self):
        self.blobs = {}
        self.loop_threads = set()
        self.cancelled = threading.Event()
        self.finished = threading.Event()
        self.release = threading.Event()
        self.hang = False
        self.entered = threading.Event()

    async def store(self, blob_ref, data):
        self.blobs[blob_ref.hash] = data

    async def fetch(self, blob_ref):
        self.loop_threads.add(threading.get_ident())
        if self.hang:
            self.entered.set()
            try:
                while not self.release.is_set():
                    await asyncio.sleep(0.02)
            except asyncio.CancelledError:
                self.cancelled.set()
                raise
            self.finished.set()
        await asyncio.sleep(0.01)
        return self.blobs[blob_ref.hash]

    def fetch_range(self, blob_ref, start, end):
        return self.blobs[blob_ref.hash][start:end]

    async def exists(self, blob_ref):
        return 1


@pytest.fixture
def adapter(request):
    name = f"async-{request.node.name}"
    a = AsyncAdapter()
    register_blob_adapter(name, a)
    a.id = name
    yield a
    a.release.set()
    unregister_blob_adapter(name)


async def test_async_twins_round_trip(adapter):
    ref = await async_blob_publish(adapter.id, "mem:1", b"payload")
    assert ref == blob_publish(adapter.id, "mem:1", b"payload")
    assert await async_blob_resolve(adapter.id, ref) == b"payload"
    assert await async_blob_resolve(adapter.id, b"inline") == b"inline"


async def test_coroutine_methods_share_one_private_loop(adapter):
    refs = [await async_blob_publish(adapter.id, f"mem:{i}", bytes([i]) * 10) for i in range(2)]
    got = await asyncio.gather(*(async_blob_resolve(adapter.id, r) for r in refs))
    assert got == [bytes([0]) * 10, bytes([1]) * 10]
    assert len(adapter.loop_threads) == 1
    assert threading.get_ident() not in adapter.loop_threads
    # The blocking form reaches the same loop.
    assert blob_resolve(adapter.id, refs[0]) == bytes([0]) * 10
    assert len(adapter.loop_threads) == 1


async def test_unknown_id_fails_before_any_await():
    with pytest.raises(KeyError) as info:
        async_blob_resolve("nobody", b"x")
    assert info.value.args == ("blob adapter nobody not registered",)
    with pytest.raises(KeyError):
        async_blob_publish("nobody", "u", b"x")
    with pytest.raises(TypeError):
        async_blob_publish("nobody", "u", bytearray(b"x"))


async def test_coroutine_errors_are_labelled():
    other_loop = asyncio.new_event_loop()

    class Failing:
        async def store(self, blob_ref, data):
            raise ValueError("x")

        def fetch(self, blob_ref):
            return other_loop.create_future()  # an awaitable, but not a coroutine

    register_blob_adapter("async-failing", Failing())
    try:
        with pytest.raises(BlobError) as info:
            await async_blob_publish("async-failing", "u", b"data")
        assert str(info.value) == "blob backend error: store: ValueError: x"
        ref = b"\xb0\xb1\xb2\xb3\x01" + bytes(40) + b"u"
        with pytest.raises(BlobError, match=r"^blob backend error: fetch return: TypeError: "):
            await async_blob_resolve("async-failing", ref)
    finally:
        unregister_blob_adapter("async-failing")
        other_loop.close()


async def test_abandoned_call_lets_its_coroutine_run_to_its_end(adapter):
    # Giving up the call drops its outcome; the Python call itself is not
    # stopped.
    ref = await async_blob_publish(adapter.id, "mem:h", b"never read")
    adapter.hang = True
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(async_blob_resolve(adapter.id, ref), 1.0)
    assert adapter.entered.is_set()
    adapter.release.set()
    assert await asyncio.get_running_loop().run_in_executor(None, adapter.finished.wait, 30)
    assert not adapter.cancelled.is_set()


async def test_many_hung_coroutines_hold_no_pool_threads(adapter):
    # More waiting calls than the blocking pool has threads: each waits on
    # the adapter loop, not on a pool thread, so a plain call still runs.
    ref = await async_blob_publish(adapter.id, "mem:m", b"m")
    adapter.hang = True
    pending = [asyncio.ensure_future(async_blob_resolve(adapter.id, ref)) for _ in range(600)]
    await asyncio.get_running_loop().run_in_executor(None, adapter.entered.wait, 30)
    adapter.hang = False
    assert await asyncio.wait_for(async_blob_resolve(adapter.id, ref), 30) == b"m"
    adapter.release.set()
    assert await asyncio.wait_for(asyncio.gather(*pending), 60) == [b"m"] * 600


async def test_adapter_coroutines_run_on_a_loop_of_their_own(adapter):
    # Not on the handler coroutines' loop: a handler that blocks its loop
    # cannot hold up a blob operation, nor the reverse.
    ref = await async_blob_publish(adapter.id, "mem:own", b"own")
    assert await async_blob_resolve(adapter.id, ref) == b"own"
    names = {t.ident: t.name for t in threading.enumerate()}
    assert adapter.loop_threads
    for ident in adapter.loop_threads:
        assert names[ident] != "orv-py-async-dispatcher"
