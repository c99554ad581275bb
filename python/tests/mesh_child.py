"""An OrvMesh in a child process, driven one line at a time over its
standard input, for the three-process channel tests. argv[1] is the PSK in
hex. On start it prints "ready <node_id> <public key hex> <entity id hex>",
then answers each command with one line:
  connect <addr> <key hex> <node id>    -> "connected" | "error <text>"
  start                                 -> "started"
  subscribe <pub> <chan> [<token hex>]  -> "subscribed" | "refused <exception> <text>"
  events <count> <wait s>               -> "events <json list of payload texts>"
  quit                                  -> shuts the node down and exits 0"""

import json
import sys
import time

from orv import OrvMesh
import child_lines


def main():
    mesh = OrvMesh("127.0.0.1:0", sys.argv[1], session_timeout_ms=30000)
    print("ready", mesh.node_id, mesh.public_key, mesh.entity_id.hex(), flush=True)
    for cmd, args in child_lines.commands():
        if cmd == "connect":
            try:
                mesh.connect(args[0], args[1], int(args[2]))
                answer = "connected"
            except Exception as e:  # the parent reads the text
                answer = f"error {e}"
        elif cmd == "start":
            mesh.start()
            answer = "started"
        elif cmd == "subscribe":
            token = bytes.fromhex(args[2]) if len(args) > 2 else None
            try:
                mesh.subscribe_channel(int(args[0]), args[1], token)
                answer = "subscribed"
            except Exception as e:
                answer = f"refused {type(e).__name__} {e}"
        elif cmd == "events":
            want, deadline = int(args[0]), time.monotonic() + float(args[1])
            got = []
            while len(got) < want and time.monotonic() < deadline:
                got += [e.raw for e in mesh.poll(100)]
                if len(got) < want:
                    time.sleep(0.02)
            answer = "events " + json.dumps(got)
        elif cmd == "quit":
            break
        else:
            answer = f"error unknown command {cmd}"
        print(answer, flush=True)
    mesh.shutdown()


if __name__ == "__main__":
    main()
