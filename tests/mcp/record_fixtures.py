#!/usr/bin/env python3
"""Records the pinned reference server's answers into fixtures/.

Run after scripts/install-deps: python3 tests/mcp/record_fixtures.py
The offline invoker tests replay these through the scripted peer.
"""
import json
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
SERVER = os.path.join(HERE, "server-everything", "node_modules", "@modelcontextprotocol",
                      "server-everything", "dist", "index.js")
CALLS = [
    ("call-echo", "echo", {"message": "hi"}),
    ("call-get-sum", "get-sum", {"a": 2, "b": 3}),
    ("call-get-structured-content", "get-structured-content", {"location": "New York"}),
    ("call-get-tiny-image", "get-tiny-image", {}),
]


def main():
    p = subprocess.Popen(["node", SERVER, "stdio"], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, env={"PATH": os.environ["PATH"]})
    next_id = [0]

    def ask(method, params):
        next_id[0] += 1
        msg = {"jsonrpc": "2.0", "id": next_id[0], "method": method, "params": params}
        p.stdin.write((json.dumps(msg) + "\n").encode())
        p.stdin.flush()
        while True:
            m = json.loads(p.stdout.readline())
            if m.get("id") == next_id[0] and "method" not in m:
                return m["result"]

    def save(name, result):
        with open(os.path.join(HERE, "fixtures", name + ".json"), "w", encoding="utf-8") as f:
            f.write(json.dumps(result, separators=(",", ":"), ensure_ascii=False) + "\n")

    save("initialize", ask("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                          "clientInfo": {"name": "orv", "version": "1"}}))
    p.stdin.write(b'{"jsonrpc":"2.0","method":"notifications/initialized"}\n')
    save("tools-list", ask("tools/list", {}))
    for name, tool, args in CALLS:
        save(name, ask("tools/call", {"name": tool, "arguments": args}))
    p.stdin.close()
    p.wait()
    return 0


if __name__ == "__main__":
    sys.exit(main())
