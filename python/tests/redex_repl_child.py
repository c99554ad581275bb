"""A replicating event-log node on the Python face, one OrvMesh and one Redex
with a persistent directory, driven line by line over standard input. It
speaks the line protocol of the C node (tests/c/redex_repl_peer_c11.c):

  redex_repl_child.py PORT PSK_HEX SEED_HEX HEARTBEAT_MS SESSION_TIMEOUT_MS DIR

prints "ready <node_id> <public key hex>", then answers accept, connect,
start, open, role, append, len, verify, put, tagof, status and quit as that program
does."""

import sys

from orv import OrvMesh, Redex
import child_lines

CHANNEL = "acc"
MASK = (1 << 64) - 1
_BASE = bytes(range(256)) * 258


def payload_of(seq):
    """Sizes 0..65536, every byte (seq * 7 + 13 + j) mod 256."""
    x = (seq * 0x9E3779B97F4A7C15) & MASK
    x ^= x >> 29
    start = (seq * 7 + 13) & 0xFF
    return _BASE[start:start + x % 65537]


def role_of(redex):
    status = redex.replication_status(CHANNEL)
    return status[0] if status else "none"


def main(argv):
    port, psk, seed, heartbeat_ms, session_timeout_ms, directory = argv[1:7]
    mesh = OrvMesh(f"127.0.0.1:{port}", psk, heartbeat_interval_ms=int(heartbeat_ms),
                   session_timeout_ms=int(session_timeout_ms), identity_seed=bytes.fromhex(seed))
    redex = Redex(directory)
    file = None
    print(f"ready {mesh.node_id} {mesh.public_key}", flush=True)
    for cmd, args in child_lines.commands():
        try:
            if cmd == "accept":
                answer = f"accepted {mesh.accept(int(args[0]))}"
            elif cmd == "connect":
                mesh.connect(args[0], args[1], int(args[2]))
                answer = "connected"
            elif cmd == "start":
                mesh.start()
                answer = "started 0"
            elif cmd == "open":
                redex.enable_replication(mesh)
                file = redex.open_file(CHANNEL, persistent=True, replication=True,
                                       replication_placement="pinned",
                                       replication_pinned_nodes=[int(i) for i in args[1].split(",")],
                                       replication_heartbeat_ms=int(args[0]))
                answer = "opened 0"
            elif cmd == "role":
                answer = f"role {role_of(redex)}"
            elif cmd == "append":
                first = len(file)
                seq = first
                for i in range(int(args[0])):
                    got = file.append(payload_of(first + i))
                    if got != first + i:
                        raise RuntimeError(f"append gave seq {got} where {first + i} was due")
                    seq = got + 1
                answer = f"appended {first} {seq}"
            elif cmd == "len":
                answer = f"len {len(file) if file is not None else 0}"
            elif cmd == "verify":
                total, due = len(file), 0
                for at in range(0, total, 64):
                    for event in file.read_range(at, min(at + 64, total)):
                        if event.seq != due or event.payload != payload_of(event.seq):
                            break
                        due += 1
                    if due != min(at + 64, total):
                        break
                answer = f"verified {due}" if due == total else f"bad {due}"
            elif cmd == "put":
                count, tag = int(args[0]), args[1]
                acked, code = 0, 0
                for _ in range(count):
                    head = f"{tag}:{len(file)}:".encode()
                    try:
                        file.append(head + b"." * (1024 - len(head)))
                    except Exception:  # noqa: BLE001 - a refusal ends the run, as in the C node
                        code = 1
                        break
                    acked += 1
                answer = f"put {acked} {len(file)} {code}"
            elif cmd == "status":
                status = redex.replication_status(CHANNEL)
                answer = f"status {status[0] if status else 'none'} {status[1] if status else 0} {len(file)}"
            elif cmd == "tagof":
                events = file.read_range(int(args[0]), int(args[0]) + 1)
                answer = f"tag {events[0].payload.split(b':')[0].decode() if events else '-'}"
            elif cmd == "quit":
                break
            else:
                answer = f"unknown {cmd}"
        except Exception as e:  # noqa: BLE001 - reported to the driver as a line
            answer = f"error {type(e).__name__}: {e}".replace("\n", " ")
        print(answer, flush=True)
    mesh.shutdown()


if __name__ == "__main__":
    main(sys.argv)
