"""What the Python examples share: pairing two mesh nodes of one process, and
waiting for a condition. Ordinary host code, not part of the orv package."""

import threading
import time
from typing import Callable

from orv import OrvMesh


def pair(responder: OrvMesh, initiator: OrvMesh) -> None:
    """Connects two unstarted nodes built with the same pre-shared key.

    The responder accepts the initiator by node id, and must do so before
    its start(): a started node refuses accept(). The initiator needs three
    things of the responder: its address, its static public key and its node
    id (between processes they travel out of band). accept() blocks until
    the handshake is done, so it runs on a thread while this one connects."""
    failure: list[BaseException] = []

    def accept() -> None:
        try:
            responder.accept(initiator.node_id)
        except BaseException as e:  # reported by the caller's thread below
            failure.append(e)

    t = threading.Thread(target=accept)
    t.start()
    initiator.connect(responder.local_addr, responder.public_key, responder.node_id)
    t.join()
    if failure:
        raise failure[0]


def wait_until(check: Callable[[], bool], what: str, timeout: float = 10.0) -> None:
    """Polls `check` until it holds; ends the example when it never does."""
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            raise SystemExit(f"example failed: {what} did not happen within {timeout:.0f} s")
        time.sleep(0.02)


def check(what: str, got: object, want: object) -> None:
    """Prints a step's result; ends the example when it is not the one expected."""
    print(f"{what}: {got!r}")
    if got != want:
        raise SystemExit(f"example failed: {what} gave {got!r}, expected {want!r}")
