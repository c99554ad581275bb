"""Tools from Python: list_tools as one compact JSON text in key order, and
watch_tools's AsyncToolWatchIter: changes after the call only, a second
publisher as one node-count change, closing ends a pending wait, and the
argument and shut-down refusals."""

import asyncio
import gc
import json
import socket
import time

import pytest

from orv import OrvMesh
from orv._orv import AsyncOrvMesh, AsyncToolWatchIter

PSK = "ef" * 32


def _tool(tool_id, version="1.0.0"):
    return [f"software.tool.0.tool_id={tool_id}", f"software.tool.0.version={version}"]


def test_list_tools_is_one_compact_text_in_key_order():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        assert mesh.list_tools() == "[]"
        mesh._test_inject_synthetic_peer_with_tags(5, _tool("search"))
        mesh._test_inject_synthetic_peer_with_tags(6, _tool("search"))
        mesh._test_inject_synthetic_peer_with_tags(7, _tool("search", "1.1.0"))
        text = mesh.list_tools()
        assert " " not in text
        tools = json.loads(text)
        assert [(t["tool_id"], t["version"], t["node_count"]) for t in tools] == [
            ("search", "1.0.0", 2),
            ("search", "1.1.0", 1),
        ]
        assert list(tools[0]) == [
            "tool_id", "name", "version", "description", "input_schema", "output_schema", "requires",
            "estimated_time_ms", "stateless", "streaming", "tags", "node_count",
        ]
        assert tools[0]["description"] is None
        assert AsyncOrvMesh(mesh).list_tools() == text
    finally:
        mesh.shutdown()


@pytest.mark.parametrize("close_first", [False, True])
def test_a_released_watch_lets_a_dropped_node_go(close_first):
    # The watch task holds the node while it runs: once the iterator is
    # released it must end, or a node dropped without shutdown stays up.
    mesh = OrvMesh("127.0.0.1:0", PSK)
    mesh.start()
    port = int(str(mesh.local_addr).rsplit(":", 1)[1])
    it = mesh.watch_tools(0)
    if close_first:
        it.close()
    del it, mesh
    gc.collect()

    def port_free():
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as s:
            try:
                s.bind(("127.0.0.1", port))
                return True
            except OSError:
                return False

    end = time.monotonic() + 20
    while not port_free():
        assert time.monotonic() < end, "the node's socket is still bound"
        time.sleep(0.05)


def test_watch_yields_changes_after_the_call_and_ends_on_close():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:
        mesh._test_inject_synthetic_peer_with_tags(5, _tool("before"))

        async def run():
            it = mesh.watch_tools(0)
            assert isinstance(it, AsyncToolWatchIter)
            mesh._test_inject_synthetic_peer_with_tags(6, _tool("before"))
            first = await asyncio.wait_for(it.__anext__(), 10)
            assert first.startswith('{"descriptor":{"description":null,')
            change = json.loads(first)
            assert change["type"] == "node_count_changed"
            assert change["prev_node_count"] == 1
            assert change["descriptor"]["node_count"] == 2
            assert list(change) == ["descriptor", "prev_node_count", "type"]
            mesh._test_inject_synthetic_peer_with_tags(7, _tool("new"))
            added = json.loads(await asyncio.wait_for(it.__anext__(), 10))
            assert (added["type"], added["descriptor"]["tool_id"]) == ("added", "new")
            assert "prev_node_count" not in added

            # A pending wait with nothing to report ends on close().
            pending = asyncio.ensure_future(it.__anext__())
            await asyncio.sleep(0.1)
            assert not pending.done()
            it.close()
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(pending, 10)
            with pytest.raises(StopAsyncIteration):
                await it.__anext__()
            it.close()

            # aclose() closes at once, awaited or not.
            other = mesh.watch_tools()
            closing = other.aclose()
            with pytest.raises(StopAsyncIteration):
                await other.__anext__()
            assert await closing is None

        asyncio.run(run())
    finally:
        mesh.shutdown()


def test_a_wait_cancelled_after_its_change_came_leaves_it_to_the_next():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:

        async def run():
            it = mesh.watch_tools(0)
            pending = it.__anext__()
            mesh._test_inject_synthetic_peer_with_tags(5, _tool("a"))
            # The loop is held up: the wait takes the change and its outcome
            # waits for the loop, which sees the cancel first.
            time.sleep(0.5)
            pending.cancel()
            mesh._test_inject_synthetic_peer_with_tags(6, _tool("b"))
            got = [json.loads(await asyncio.wait_for(it.__anext__(), 10)) for _ in range(2)]
            assert [(c["type"], c["descriptor"]["tool_id"]) for c in got] == [("added", "a"), ("added", "b")]
            it.close()
            with pytest.raises(StopAsyncIteration):
                await it.__anext__()

        asyncio.run(run())
    finally:
        mesh.shutdown()


def test_async_for_over_the_twin_and_refusals():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    twin = AsyncOrvMesh(mesh)

    async def run():
        it = twin.watch_tools(interval_ms=50)
        mesh._test_inject_synthetic_peer_with_tags(9, _tool("t"))
        async for text in it:
            assert json.loads(text)["type"] == "added"
            break
        it.close()

    asyncio.run(run())
    with pytest.raises(OverflowError):
        mesh.watch_tools(-1)
    with pytest.raises(TypeError):
        mesh.watch_tools("10")
    mesh.shutdown()
    for call in (mesh.list_tools, mesh.watch_tools):
        with pytest.raises(RuntimeError, match="MeshNode has been shut down"):
            call()


def test_concurrent_waits_take_different_changes_and_shutdown_ends_the_stream():
    mesh = OrvMesh("127.0.0.1:0", PSK)
    try:

        async def run():
            it = mesh.watch_tools()
            first, second = it.__anext__(), it.__anext__()
            mesh._test_inject_synthetic_peer_with_tags(5, _tool("a"))
            mesh._test_inject_synthetic_peer_with_tags(6, _tool("b"))
            got = [json.loads(t) for t in await asyncio.wait_for(asyncio.gather(first, second), 10)]
            # Each wait takes a change of its own; which takes which is the
            # order the two waits' tasks reach the stream on the runtime.
            assert sorted(c["descriptor"]["tool_id"] for c in got) == ["a", "b"]

            # The watch stops with the node: the pending wait and every later
            # one end the iteration.
            pending = asyncio.ensure_future(it.__anext__())
            await asyncio.sleep(0.1)
            mesh.shutdown()
            with pytest.raises(StopAsyncIteration):
                await asyncio.wait_for(pending, 10)
            with pytest.raises(StopAsyncIteration):
                await it.__anext__()

        asyncio.run(run())
    finally:
        mesh.shutdown()
