"""Async handlers that end with SystemExit or KeyboardInterrupt, between two
real nodes of this process: the task that raised fails with the exception's
text, and the tasks after it still run (every coroutine handler of the
module shares one loop, so a handler that stopped it would leave every later
acknowledged task running forever)."""

import asyncio
import json

import pytest

from orv import OrvMesh
from mesh_helpers import eventually, pair

PSK = "5e" * 32


@pytest.fixture(scope="module")
def nodes():
    provider = OrvMesh("127.0.0.1:0", PSK)
    caller = OrvMesh("127.0.0.1:0", PSK)
    pair(provider, caller)
    provider.start()
    caller.start()
    yield provider, caller
    provider.shutdown()
    caller.shutdown()


async def execute(task_id, prompt, context_refs, tags):
    if prompt == "exit":
        raise SystemExit(3)
    if prompt == "interrupt":
        raise KeyboardInterrupt("stop")
    if prompt == "stop":
        asyncio.get_running_loop().stop()
    await asyncio.sleep(0)
    return "ref:" + prompt


def final_state(mesh, target, task_id):
    got = {}

    def ended():
        text = mesh.task_status(target, task_id)
        got["state"] = None if text is None else json.loads(text)["state"]
        return got["state"] is not None and got["state"]["state"] in ("completed", "failed")

    assert eventually(ended, timeout=30), got
    return got["state"]


@pytest.mark.parametrize("prompt, error", [("exit", "a2a task handler raised: SystemExit: 3"),
                                           ("interrupt", "a2a task handler raised: KeyboardInterrupt: stop")])
def test_a_handler_ending_the_interpreter_fails_its_task_and_later_tasks_still_run(nodes, prompt, error):
    provider, caller = nodes
    handle = provider.serve_a2a(execute)
    try:
        target = provider.node_id
        assert caller.submit_task(target, prompt, task_id=f"{prompt}-1") == f"{prompt}-1"
        assert final_state(caller, target, f"{prompt}-1") == {"state": "failed", "error": error}
        assert caller.submit_task(target, "after", task_id=f"{prompt}-2") == f"{prompt}-2"
        assert final_state(caller, target, f"{prompt}-2") == {"state": "completed", "result_ref": "ref:after"}
    finally:
        handle.stop()


def test_a_handler_stopping_the_shared_loop_does_not_end_it(nodes):
    """The loop every coroutine handler shares runs on after a handler stops
    it: the handler itself completes, and the tasks after it run."""
    provider, caller = nodes
    handle = provider.serve_a2a(execute)
    try:
        target = provider.node_id
        assert caller.submit_task(target, "stop", task_id="stop-1") == "stop-1"
        assert final_state(caller, target, "stop-1") == {"state": "completed", "result_ref": "ref:stop"}
        assert caller.submit_task(target, "after", task_id="stop-2") == "stop-2"
        assert final_state(caller, target, "stop-2") == {"state": "completed", "result_ref": "ref:after"}
    finally:
        handle.stop()
