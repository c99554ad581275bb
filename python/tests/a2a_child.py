"""An OrvMesh serving the free A2A task service in a child process, driven
one line at a time over its standard input. argv[1] is the PSK in hex. On
start it prints "ready <node_id> <public key hex> <port>", then answers:
  accept <node id>  -> "accepted"
  start             -> "started"
  serve             -> "served"
  runs              -> "runs <task ids that started, comma-separated>"
  quit              -> exits
The executor answers "done:<prompt>"; a prompt "hold" waits until the task
is cancelled."""

import asyncio
import sys

from orv import OrvMesh

STARTED = []


async def execute(task_id, prompt, context_refs, tags):
    STARTED.append(task_id)
    if prompt == "hold":
        await asyncio.sleep(3600)
    return f"done:{prompt}:{len(context_refs)}:{len(tags)}"


def main():
    mesh = OrvMesh("127.0.0.1:0", sys.argv[1])
    port = mesh.local_addr.rsplit(":", 1)[1]
    print("ready", mesh.node_id, mesh.public_key, port, flush=True)
    handle = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "accept":
            mesh.accept(int(args[0]))
            answer = "accepted"
        elif cmd == "start":
            mesh.start()
            answer = "started"
        elif cmd == "serve":
            handle = mesh.serve_a2a(execute)
            answer = "served"
        elif cmd == "runs":
            answer = "runs " + ",".join(STARTED)
        elif cmd == "quit":
            break
        else:
            answer = f"unknown {cmd}"
        print(answer, flush=True)
    if handle is not None:
        handle.stop()
    mesh.shutdown()


if __name__ == "__main__":
    main()
