"""An independent replay of the task and memory channels: the events are
read raw through the event log and their bodies decoded by hand here, so a
test can compare what the models fold with what the bytes say."""

import struct

from orv import Redex


def varint(b, i):
    v = shift = 0
    while True:
        c = b[i]
        i += 1
        v |= (c & 0x7F) << shift
        shift += 7
        if c < 0x80:
            return v, i


def text(b, i):
    n, i = varint(b, i)
    return b[i:i + n].decode(), i + n


def texts(b, i):
    n, i = varint(b, i)
    out = []
    for _ in range(n):
        s, i = text(b, i)
        out.append(s)
    return out, i


def envelope(payload):
    kind = payload[0]
    origin, origin_seq = struct.unpack_from("<QQ", payload, 4)
    return kind, origin, origin_seq


def raw_events(directory, channel):
    f = Redex(str(directory)).open_file(channel, persistent=True)
    events = [(e.seq, bytes(e.payload)) for e in f.read_range(0, 2**64 - 1)]
    f.close()
    return events


def replay_tasks(events):
    tasks = {}
    for _, p in events:
        kind, b, i = p[0], p, 24
        if kind in (1, 2):
            tid, i = varint(b, i)
            title, i = text(b, i)
            now, i = varint(b, i)
            if kind == 1:
                tasks[tid] = {"id": tid, "title": title, "status": "pending", "created_ns": now, "updated_ns": now}
            elif tid in tasks:
                tasks[tid]["title"] = title
                tasks[tid]["updated_ns"] = now
        elif kind == 3:
            tid, i = varint(b, i)
            now, i = varint(b, i)
            if tid in tasks:
                tasks[tid]["status"] = "completed"
                tasks[tid]["updated_ns"] = now
        elif kind == 4:
            tid, i = varint(b, i)
            tasks.pop(tid, None)
    return [tasks[k] for k in sorted(tasks)]


def replay_memories(events):
    mems = {}
    for _, p in events:
        kind, b, i = p[0], p, 24
        mid, i = varint(b, i)
        if kind == 16:
            content, i = text(b, i)
            tags, i = texts(b, i)
            source, i = text(b, i)
            now, i = varint(b, i)
            if mid in mems:
                mems[mid].update(content=content, tags=tags, source=source, updated_ns=now)
            else:
                mems[mid] = {"id": mid, "content": content, "tags": tags, "source": source, "created_ns": now,
                             "updated_ns": now, "pinned": False}
        elif kind == 17:
            tags, i = texts(b, i)
            now, i = varint(b, i)
            if mid in mems:
                mems[mid].update(tags=tags, updated_ns=now)
        elif kind in (18, 19):
            now, i = varint(b, i)
            if mid in mems:
                mems[mid].update(pinned=kind == 18, updated_ns=now)
        elif kind == 20:
            mems.pop(mid, None)
    return [mems[k] for k in sorted(mems)]
