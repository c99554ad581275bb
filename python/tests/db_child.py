"""Reopens persistent tasks and memories in a process of its own and prints
both lists (by id) and the counter of the next task event, as JSON."""

import json
import sys

from orv import OrvDb


def main(directory, origin):
    db = OrvDb.open(origin_hash=origin, persistent_dir=directory, persistent=True, with_tasks=True,
                    with_memories=True)
    tasks = [{"id": t.id, "title": t.title, "status": t.status, "created_ns": t.created_ns,
              "updated_ns": t.updated_ns} for t in db.tasks.list_tasks(order_by="id_asc")]
    memories = [{"id": m.id, "content": m.content, "tags": m.tags, "source": m.source, "created_ns": m.created_ns,
                 "updated_ns": m.updated_ns, "pinned": m.pinned} for m in db.memories.list_memories(order_by="id_asc")]
    probe = db.tasks.create(123456789, "probe", 0)
    db.close()
    print(json.dumps({"tasks": tasks, "memories": memories, "probe_seq": probe}))


if __name__ == "__main__":
    main(sys.argv[1], int(sys.argv[2], 0))
