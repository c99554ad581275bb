#!/usr/bin/python3
"""A replicated event-log channel on three mesh nodes of this process: the
nodes pair with each other, open the channel as one replication group,
append on the node that leads, read the events back on the others, lose
the leader, and go on appending on the node that leads next.

Between processes it is the same, with each node's id, key and address
handed over out of band (see docs/concepts.md).

Exits 0 when every step worked.
"""

import itertools
import secrets
import tempfile
import time

from orv import OrvMesh, Redex, RedexError, RedexFile

from _support import pair, wait_until

CHANNEL = "example/ledger"


class Member:
    """One node of the group: its mesh node, its log manager and channel."""

    def __init__(self, psk: str, directory: str) -> None:
        # Quick heartbeats and session timeouts so that a lost leader is
        # noticed within a second; the defaults (5 s, 30 s) suit real links.
        self.mesh = OrvMesh("127.0.0.1:0", psk, heartbeat_interval_ms=100, session_timeout_ms=600)
        self.redex = Redex(directory)
        self.log: RedexFile | None = None

    def open(self, group: list[int]) -> None:
        # Replication rides on this node's mesh; the group is named by node id.
        self.redex.enable_replication(self.mesh)
        self.log = self.redex.open_file(CHANNEL, persistent=True, replication=True,
                                        replication_placement="pinned", replication_pinned_nodes=group,
                                        replication_heartbeat_ms=100)

    def channel(self) -> RedexFile:
        assert self.log is not None
        return self.log


def append_on_leader(members: list[Member], payload: bytes, timeout: float = 10.0) -> tuple[Member, int]:
    """Appends on whichever member takes it. Only the leader its group
    confirms does; the others refuse ("does not lead its replication
    group"), as does a leader its group has not confirmed lately ("not
    confirmed by a majority"), and write nothing; for a moment after the
    group opens or loses its leader no one takes it."""
    deadline = time.monotonic() + timeout
    for member in itertools.cycle(members):
        try:
            return member, member.channel().append(payload)
        except RedexError as e:
            if "does not lead" not in str(e) and "not confirmed by a majority" not in str(e):
                raise
        if time.monotonic() > deadline:
            raise SystemExit(f"example failed: no member took an append within {timeout:.0f} s")
        time.sleep(0.02)
    raise AssertionError("unreachable")


def holds(member: Member, acknowledged: dict[int, bytes]) -> bool:
    log = member.channel()
    events = {e.seq: e.payload for e in log.read_range(0, len(log))}
    return all(events.get(seq) == payload for seq, payload in acknowledged.items())


def main() -> None:
    psk = secrets.token_hex(32)
    with tempfile.TemporaryDirectory(prefix="orv-example-replicated.") as root:
        members = [Member(psk, f"{root}/node{i}") for i in range(3)]
        a, b, c = members
        # Every pair once; each responder accepts before its start().
        pair(b.mesh, a.mesh)
        pair(c.mesh, a.mesh)
        pair(c.mesh, b.mesh)
        for m in members:
            m.mesh.start()
        group = [m.mesh.node_id for m in members]
        for m in members:
            m.open(group)

        acknowledged: dict[int, bytes] = {}
        leader, seq = append_on_leader(members, b"entry 0")
        acknowledged[seq] = b"entry 0"
        for i in range(1, 20):
            leader, seq = append_on_leader([leader] + members, f"entry {i}".encode())
            acknowledged[seq] = f"entry {i}".encode()
        print(f"node {members.index(leader)} leads; appended seqs 0..{max(acknowledged)}")

        # An append is durable on the replicas once they have pulled it.
        wait_until(lambda: all(holds(m, acknowledged) for m in members), "the replicas pulling every event")
        print("every node holds the 20 events")

        # The leader goes away; another member leads within a few heartbeats
        # and session timeouts, and appends go on there.
        leader.channel().close()
        leader.mesh.shutdown()
        survivors = [m for m in members if m is not leader]
        new_leader, seq = append_on_leader(survivors, b"after the leader left", timeout=20.0)
        acknowledged[seq] = b"after the leader left"
        print(f"node {members.index(new_leader)} leads now; appended seq {seq}")
        wait_until(lambda: all(holds(m, acknowledged) for m in survivors), "the survivors agreeing")
        print("both survivors hold all 21 events, nothing acknowledged was lost")

        for m in survivors:
            m.channel().close()
            m.mesh.shutdown()
    print("log_replicated example: ok")


if __name__ == "__main__":
    main()
