"""The awaitable bridge: core work as asyncio futures (asyncio style only)."""

import asyncio
import time

import pytest

import orv

pytestmark = pytest.mark.asyncio

DEADLINE = 30.0


async def until(predicate):
    end = time.monotonic() + DEADLINE
    while not predicate():
        assert time.monotonic() < end, "condition not reached"
        await asyncio.sleep(0.001)


def gate(testext):
    started, passed, cancelled = testext.gate_counts()
    return started, passed, cancelled


async def test_result_comes_back(testext):
    value = object()
    assert await testext.async_sleep(1, value) is value


async def test_work_starts_without_being_awaited(testext):
    fut = testext.async_sleep(0, "done")
    assert isinstance(fut, asyncio.Future)
    await until(fut.done)
    assert fut.result() == "done"


async def test_thousand_concurrent_awaits(testext):
    results = await asyncio.gather(*(testext.async_sleep(i % 5, i) for i in range(1000)))
    assert results == list(range(1000))


@pytest.mark.parametrize("name", ["RpcTimeoutError", "OrgAdmissionDeniedError", "BlobError", "DeckSdkError"])
async def test_exception_types_propagate(testext, name):
    with pytest.raises(getattr(orv, name)) as info:
        await testext.async_fail(0, name, f"{name}: it failed")
    assert type(info.value) is getattr(orv, name)
    assert info.value.args == (f"{name}: it failed",)


async def test_internal_failure_completes_the_future(testext):
    failure = testext.internal_failure_type()
    with pytest.raises(failure, match=r"^broken invariant$"):
        await testext.async_panic("broken invariant")


async def test_failed_conversion_becomes_the_exception(testext):
    with pytest.raises(ValueError, match=r"^cannot convert the result$"):
        await testext.async_bad_conversion()


async def test_arguments_are_checked_by_the_call_itself(testext):
    with pytest.raises(TypeError) as info:
        testext.async_sleep("soon", 1)
    assert info.value.__notes__ == ["while processing 'ms'"]


async def test_call_without_a_running_loop_fails_at_once(testext):
    def outside_loop():
        try:
            testext.async_sleep(0, 1)
        except RuntimeError as e:
            return str(e)
        return None

    assert await asyncio.to_thread(outside_loop) == "no running event loop"


async def test_loop_keeps_ticking_while_core_work_runs(testext):
    testext.close_gate()
    fut = testext.async_wait_gate()
    ticks = 0
    for _ in range(50):
        await asyncio.sleep(0)
        ticks += 1
    assert ticks == 50
    assert not fut.done()
    testext.open_gate()
    assert await fut is None


async def test_cancelling_the_future_cancels_the_core_task(testext):
    loop = asyncio.get_running_loop()
    problems = []
    loop.set_exception_handler(lambda _loop, context: problems.append(context))
    try:
        testext.close_gate()
        started, _, cancelled = gate(testext)
        fut = testext.async_wait_gate()
        await until(lambda: gate(testext)[0] > started)
        fut.cancel()
        with pytest.raises(asyncio.CancelledError):
            await fut
        await until(lambda: gate(testext)[2] > cancelled)
        testext.open_gate()
        for _ in range(10):
            await asyncio.sleep(0.001)
    finally:
        loop.set_exception_handler(None)
    assert problems == []


async def test_timeout_cancels_the_core_task(testext):
    testext.close_gate()
    started, _, cancelled = gate(testext)
    fut = testext.async_wait_gate()
    # Only work that has started can be seen being cancelled; work whose
    # future is cancelled before it starts is dropped unrun.
    await until(lambda: gate(testext)[0] > started)
    with pytest.raises(asyncio.TimeoutError):
        await asyncio.wait_for(fut, 0.05)
    await until(lambda: gate(testext)[2] > cancelled)
    testext.open_gate()


async def test_results_of_cancelled_futures_are_dropped_quietly(testext):
    loop = asyncio.get_running_loop()
    problems = []
    loop.set_exception_handler(lambda _loop, context: problems.append(context))
    try:
        futs = [testext.async_sleep(0, i) for i in range(200)]
        # Keep the loop busy while the work finishes, so that results are on
        # their way (or already queued) when the futures are cancelled.
        time.sleep(0.05)
        for f in futs:
            f.cancel()
        for _ in range(20):
            await asyncio.sleep(0.001)
    finally:
        loop.set_exception_handler(None)
    assert all(f.cancelled() for f in futs)
    assert problems == []


async def test_a_burst_of_results_wakes_the_loop_once_per_batch(testext):
    loop = asyncio.get_running_loop()
    wakes = []
    original = loop.call_soon_threadsafe

    def counting(callback, *args, **kwargs):
        wakes.append(getattr(callback, "__name__", ""))
        return original(callback, *args, **kwargs)

    n = 100
    testext.close_gate()
    started, passed, _ = gate(testext)
    loop.call_soon_threadsafe = counting
    try:
        futs = [testext.async_wait_gate() for _ in range(n)]
        await until(lambda: gate(testext)[0] >= started + n)
        # Open the gate while this thread keeps the loop from running: the
        # results pile up behind one wake.
        testext.open_gate()
        end = time.monotonic() + DEADLINE
        while gate(testext)[1] < passed + n:
            assert time.monotonic() < end
            time.sleep(0.001)
        time.sleep(0.01)
        assert await asyncio.gather(*futs) == [None] * n
    finally:
        del loop.call_soon_threadsafe
    bridge_wakes = [w for w in wakes if w == "_orv_complete_awaitables"]
    assert 1 <= len(bridge_wakes) < n // 2


async def test_a_result_for_a_closed_loop_goes_quietly():
    # Work whose loop has closed before it ends has no awaiter left: its
    # result is dropped without a word on standard error.
    import subprocess
    import sys
    import textwrap

    script = textwrap.dedent(
        """
        import asyncio, time, orv, _orv_testext as t

        async def main():
            t.async_sleep(200, 1)  # never awaited; ends after the loop closed

        asyncio.run(main())
        time.sleep(1.0)
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"
    assert out.stderr == ""
