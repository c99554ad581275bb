"""What the mesh tests share: pairing two nodes of this process, and waiting
for a condition."""

import threading
import time


def accept_while(a, peer_node_id, connect):
    """Runs `connect()` while a accepts peer_node_id; returns what a's accept
    returned."""
    got = {}

    def accept():
        try:
            got["addr"] = a.accept(peer_node_id)
        except Exception as e:  # noqa: BLE001 - reported below
            got["error"] = e

    t = threading.Thread(target=accept)
    t.start()
    time.sleep(0.05)
    connect()
    t.join(30)
    assert "error" not in got, got
    assert "addr" in got, "accept did not return"
    return got["addr"]


def pair(a, b):
    """b connects while a accepts; returns what a's accept returned."""
    return accept_while(a, b.node_id, lambda: b.connect(a.local_addr, a.public_key, a.node_id))


def eventually(check, timeout=10.0, step=0.02):
    """Whether `check` holds within `timeout` seconds, polled every `step`."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if check():
            return True
        time.sleep(step)
    return check()
