#!/usr/bin/python3
"""A2A tasks between two mesh nodes of this process: a provider serves the
free task service with a coroutine as its executor; a caller submits tasks,
follows their state and cancels one that runs too long.

Exits 0 when every step worked.
"""

import asyncio
import json
import secrets
import time
from typing import Any

from orv import OrvMesh

from _support import pair


async def executor(task_id: str, prompt: str, context_refs: list[str], tags: list[str]) -> str:
    """Runs one admitted task; the string returned is the task's result
    reference (a real executor would store its output somewhere and return
    where)."""
    if prompt == "take your time":
        await asyncio.sleep(3600)  # until cancelled
    return "reversed:" + prompt[::-1]


def state_of(caller: OrvMesh, provider: OrvMesh, task_id: str) -> dict[str, Any]:
    record = caller.task_status(provider.node_id, task_id)  # None: the provider holds no such task
    if record is None:
        raise SystemExit(f"example failed: the provider does not know task {task_id}")
    return dict(json.loads(record)["state"])


def wait_for_state(caller: OrvMesh, provider: OrvMesh, task_id: str, name: str) -> dict[str, Any]:
    deadline = time.monotonic() + 30
    while (state := state_of(caller, provider, task_id))["state"] != name:
        if time.monotonic() > deadline:
            raise SystemExit(f"example failed: task {task_id} is {state}, not {name}")
        time.sleep(0.02)
    return state


def main() -> None:
    psk = secrets.token_hex(32)
    with OrvMesh("127.0.0.1:0", psk) as provider, OrvMesh("127.0.0.1:0", psk) as caller:
        pair(provider, caller)
        provider.start()
        caller.start()

        # Keep the handle: stop() or dropping it withdraws the services
        # (tasks already running finish).
        serving = provider.serve_a2a(executor)

        # submit_task returns once the provider has admitted the task; the
        # work runs on. Naming the task id makes a resubmission converge on
        # the first instead of running twice.
        task_id = caller.submit_task(provider.node_id, "hello", task_id="example-1")
        done = wait_for_state(caller, provider, task_id, "completed")
        print(f"task {task_id}: {done}")
        if done.get("result_ref") != "reversed:olleh":
            raise SystemExit(f"example failed: unexpected result {done}")
        if caller.submit_task(provider.node_id, "hello", task_id="example-1") != task_id:
            raise SystemExit("example failed: a resubmission did not converge")

        slow = caller.submit_task(provider.node_id, "take your time")
        wait_for_state(caller, provider, slow, "running")
        print(f"cancel {slow}: {caller.cancel_task(provider.node_id, slow)}")
        print(f"task {slow}: {wait_for_state(caller, provider, slow, 'cancelled')}")
        serving.stop()
    print("a2a example: ok")


if __name__ == "__main__":
    main()
