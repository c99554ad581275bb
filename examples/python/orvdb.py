#!/usr/bin/python3
"""OrvDB: tasks and memories kept as folds over event-log channels, in a
temporary directory. Writes return at once with a sequence number; a reader
that must see its own write waits for it first. A watch follows the list
as it changes, and the second half opens the directory again, as a
restarted program would.

Exits 0 when every step worked.
"""

import tempfile
import time

from orv import Identity, OrvDb, WriteToken


def open_db(directory: str, origin: int) -> OrvDb:
    return OrvDb.open(origin_hash=origin, persistent_dir=directory, persistent=True, with_tasks=True,
                      with_memories=True)


def main() -> None:
    # The writer's origin hash: a 64-bit id derived from an identity's public
    # key. Every event a model writes carries it, and a WriteToken (origin
    # and sequence number) is only answered by a model of the same origin.
    # Keep the identity's seed (Identity.to_bytes) to write as the same
    # origin after a restart.
    origin = Identity.generate().origin_hash

    with tempfile.TemporaryDirectory(prefix="orv-example-orvdb.") as directory:
        db = open_db(directory, origin)
        tasks, memories = db.tasks, db.memories
        assert tasks is not None and memories is not None  # both asked for above

        tasks.create(1, "read the concepts page", time.time_ns())
        tasks.create(2, "run the examples", time.time_ns())
        seq = tasks.complete(1, time.time_ns())
        # Read your own write. A token is what you hand to a reader elsewhere
        # (str(token) travels as text); wait_for_seq does the same locally.
        token = WriteToken(origin, seq)
        tasks.wait_for_token(token, deadline_ms=5000)
        pending = tasks.list_tasks(status="pending", order_by="id_asc")
        print(f"after {token}: pending {pending}")
        if [t.id for t in pending] != [2]:
            raise SystemExit(f"example failed: pending tasks are {pending}")

        memories.wait_for_seq(memories.store(1, "the mesh runs on loopback here", ["net", "example"], "orvdb.py",
                                             time.time_ns()))

        # A watch yields the whole filtered list now, then again after
        # changes (several quick changes may come as one list).
        watch = tasks.watch_tasks(status="pending", order_by="id_asc")
        print("watch:", [t.title for t in next(watch)])
        tasks.create(3, "write a program of your own", time.time_ns())
        for listing in watch:
            print("watch:", [t.title for t in listing])
            if 3 in [t.id for t in listing]:
                break
        watch.close()

        # close() stops the folds and lets the channels go, so the directory
        # can be opened again at once.
        db.close()

        db = open_db(directory, origin)
        assert db.tasks is not None and db.memories is not None
        titles = {t.id: (t.title, t.status) for t in db.tasks.list_tasks()}
        tagged = [m.content for m in db.memories.list_memories(tag="net")]
        print(f"after reopening: tasks {titles}, memories tagged net {tagged}")
        if titles.get(1) != ("read the concepts page", "completed") or len(titles) != 3 or not tagged:
            raise SystemExit("example failed: the reopened database lost a write")
        db.close()
    print("orvdb example: ok")


if __name__ == "__main__":
    main()
