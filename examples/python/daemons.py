#!/usr/bin/python3
"""Hosted daemons on two mesh nodes of this process: a factory, a daemon
spawned under its own identity, events delivered to it, its state
snapshot and a copy spawned from it, and a live migration of the daemon
from one node to the other with its state.

Exits 0 when every step worked.
"""

import secrets

from orv import CausalEvent, DaemonError, DaemonRuntime, Identity, OrvMesh

from _support import check, pair


class Tally:
    """A daemon: adds up the first byte of each payload it is given.

    `process` answers each event with the outputs it emits (a list of byte
    strings); `snapshot` and `restore` carry the state across a copy or a
    migration. The daemon's methods run while the runtime holds it: a
    blocking call of the runtime from inside them is refused."""

    def __init__(self):
        self.total = 0

    def process(self, event):
        self.total += event.payload[0] if event.payload else 0
        return [str(self.total).encode()]

    def snapshot(self):
        return self.total.to_bytes(8, "little")

    def restore(self, state):
        self.total = int.from_bytes(state, "little")


def main() -> None:
    psk = secrets.token_hex(32)
    with OrvMesh("127.0.0.1:0", psk) as b, OrvMesh("127.0.0.1:0", psk) as a:
        # The source seals the daemon's identity with the target's static
        # key, which the side that dialled knows: here a dials b.
        pair(b, a)
        a.start()
        b.start()
        # Each node hosts daemons through its own runtime; a runtime takes
        # migrations only from the orchestrators it lists (here the node
        # that starts the move is the source itself, always allowed).
        ra, rb = DaemonRuntime(a), DaemonRuntime(b)
        for rt in (ra, rb):
            rt.register_factory("tally", Tally)
            rt.start()
        try:
            me = Identity.generate()
            h = ra.spawn("tally", me)
            origin = h.origin_hash  # the daemon's address on every node
            for n in (1, 2, 3):
                out = ra.deliver(origin, CausalEvent(0x51, n, bytes([n])))
            check("outputs of the third event", out, [b"6"])

            # A snapshot can spawn the daemon again later, on any node; an
            # identity runs at most once on each node.
            snap = ra.snapshot(origin)
            check("snapshot taken", snap is not None, True)

            # A live move to b: b expects the daemon, a hands it over.
            rb.expect_migration("tally", origin, source_node=a.node_id)
            move = ra.start_migration(origin, a.node_id, b.node_id)
            move.wait()
            check("daemons on a after the move", ra.daemon_count(), 0)
            check("daemons on b after the move", rb.daemon_count(), 1)
            check("b continues the state", rb.deliver(origin, CausalEvent(0x51, 4, bytes([4]))), [b"10"])
            try:
                ra.deliver(origin, CausalEvent(0x51, 5, b"\x01"))
                raise SystemExit("example failed: a still served the daemon it handed over")
            except DaemonError as e:
                check("a after the move", "daemon not found" in str(e), True)

            # The snapshot taken before the move still spawns a copy, on a.
            copy = ra.spawn_from_snapshot("tally", me, snap)
            check("the copy resumes at the snapshot", ra.deliver(copy.origin_hash, CausalEvent(0x51, 6, b"\x00")),
                  [b"6"])
            ra.stop(copy.origin_hash)
        finally:
            ra.shutdown()
            rb.shutdown()
    print("daemons example: every step worked")


if __name__ == "__main__":
    main()
