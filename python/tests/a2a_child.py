"""An OrvMesh serving the free A2A task service in a child process, driven
one line at a time over its standard input. argv[1] is the PSK in hex. On
start it prints "ready <node_id> <public key hex> <port>", then answers:
  accept <node id>  -> "accepted"
  connect <addr> <key hex> <node id> -> "connected"
  start             -> "started"
  serve [plain]     -> "served": serves the coroutine executor below, or
                       with "plain" a plain function returning a str; a
                       handle already serving is stopped first
  runs              -> "runs <task ids that started, comma-separated>"
  quit              -> exits
The executor answers "done:<prompt>:<refs>:<tags>"; a prompt "hold" waits
until the task is cancelled, "none" returns None, and "long:<na>:<nz>"
returns na letters a then nz letters z."""

import asyncio
import sys

from orv import OrvMesh
import child_lines

STARTED = []


async def execute(task_id, prompt, context_refs, tags):
    STARTED.append(task_id)
    if prompt == "hold":
        await asyncio.sleep(3600)
    if prompt == "none":
        return None
    if prompt.startswith("long:"):
        _, na, nz = prompt.split(":")
        return "a" * int(na) + "z" * int(nz)
    return f"done:{prompt}:{len(context_refs)}:{len(tags)}"


def plain(task_id, prompt, context_refs, tags):
    STARTED.append(task_id)
    return "ref"


def main():
    mesh = OrvMesh("127.0.0.1:0", sys.argv[1])
    port = mesh.local_addr.rsplit(":", 1)[1]
    print("ready", mesh.node_id, mesh.public_key, port, flush=True)
    handle = None
    for cmd, args in child_lines.commands():
        if cmd in child_lines.SESSION_VERBS:
            answer = child_lines.session_verb(mesh, cmd, args)
        elif cmd == "serve":
            if handle is not None:
                handle.stop()
            handle = mesh.serve_a2a(plain if args == ["plain"] else execute)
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
