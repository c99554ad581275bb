"""A bridge provider written in Python, in a process of its own: it runs
the MCP server it is given as its child (a small stdio JSON-RPC client
below) and publishes that server's tools with OrvMesh.publish_tools, the
callback forwarding each call to the server's tools/call. argv: the PSK in
hex, then the server's program and arguments. On start it prints
"ready <node_id> <public key hex> <port>", then answers one line each:
  accept <id>       -> "accepted" | "error <text>"
  start             -> "started"
  publish <origin>  -> "published <json list of the tool ids lower_mcp_tool gives>"
  quit              -> exits 0"""

import asyncio
import json
import os
import subprocess
import sys
import threading

from orv import OrvMesh
from orv._orv import lower_mcp_tool


class StdioServer:
    """Newline-delimited JSON-RPC 2.0 to a child MCP server, one call at a time."""

    def __init__(self, argv):
        env = {"PATH": os.environ.get("PATH", "/usr/bin:/bin")}
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, env=env, text=True)
        self.lock = threading.Lock()
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "orv-test", "version": "0"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message):
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method, params):
        with self.lock:
            rid = self.next_id
            self.next_id += 1
            self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
            while True:
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError("server closed its output")
                message = json.loads(line)
                if message.get("id") == rid and "method" not in message:
                    if "error" in message:
                        raise RuntimeError(message["error"]["message"])
                    return message["result"]
                if "method" in message and "id" in message:  # a request of the server's
                    self.send({"jsonrpc": "2.0", "id": message["id"], "result": {}})


def main():
    server = StdioServer(sys.argv[2:])
    tools = server.request("tools/list", {})["tools"]
    # A test that kills this process mid-call tunes its heartbeat down, so
    # the consumer can give up a silent provider quickly and still hear a
    # live one in time.
    heartbeat = os.environ.get("ORV_PROVIDER_HEARTBEAT_MS")
    mesh = OrvMesh("127.0.0.1:0", sys.argv[1], heartbeat_interval_ms=int(heartbeat) if heartbeat else None)
    port = int(mesh.local_addr.rsplit(":", 1)[1])
    print("ready", mesh.node_id, mesh.public_key, port, flush=True)

    async def forward(name, args_json):
        result = await asyncio.to_thread(server.request, "tools/call",
                                         {"name": name, "arguments": json.loads(args_json)})
        text = "".join(c.get("text", "") for c in result.get("content", []) if c.get("type") == "text")
        return (text, bool(result.get("isError", False)))

    handle = None
    for line in sys.stdin:
        words = line.split()
        if not words:
            continue
        cmd, args = words[0], words[1:]
        if cmd == "accept":
            try:
                mesh.accept(int(args[0]))
                answer = "accepted"
            except Exception as e:  # the parent reads the text
                answer = f"error {e}"
        elif cmd == "start":
            mesh.start()
            answer = "started"
        elif cmd == "publish":
            entries = [(t["name"], t.get("description"), json.dumps(t.get("inputSchema", {}))) for t in tools]
            ids = [json.loads(lower_mcp_tool(json.dumps(t), "2026.8.31", "none"))["tool_id"] for t in tools]
            handle = mesh.publish_tools(entries, forward, version="2026.8.31", owner_origin=int(args[0]))
            served = sorted(handle.tools)
            answer = "published " + json.dumps(served if served == sorted(ids) else ["mismatch"])
        elif cmd == "quit":
            break
        else:
            answer = f"error unknown command {cmd}"
        print(answer, flush=True)
    if handle is not None:
        handle.withdraw()
    mesh.shutdown()
    server.proc.kill()


if __name__ == "__main__":
    main()
