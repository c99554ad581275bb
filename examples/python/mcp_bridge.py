#!/usr/bin/python3
"""An MCP server's tools on the mesh. A provider node runs the MCP reference
server ("server-everything", installed under tests/mcp by
scripts/install-deps) as its child over standard input and output, and
publishes the server's tools; a consumer node finds them with a
CapabilityGateway, approves them in its pin store, and calls them.

Both nodes live in this process here; between processes nothing changes but
the pairing. Exits 0 when every step worked.
"""

import asyncio
import json
import pathlib
import secrets
import subprocess
import tempfile
import threading
from typing import Any

from orv import CapabilityGateway, Identity, OrvMesh, PinStore

from _support import pair, wait_until

SERVER = (pathlib.Path(__file__).resolve().parents[2] / "tests" / "mcp" / "server-everything" / "node_modules" /
          "@modelcontextprotocol" / "server-everything" / "dist" / "index.js")


class StdioMcpServer:
    """A child MCP server spoken to in newline-delimited JSON-RPC 2.0, one
    request at a time. The Python face has no MCP client of its own: this is
    the host's part."""

    def __init__(self, argv: list[str]) -> None:
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.DEVNULL, text=True)
        self.lock = threading.Lock()
        self.next_id = 1
        self.request("initialize", {"protocolVersion": "2025-06-18", "capabilities": {},
                                    "clientInfo": {"name": "orv-example", "version": "1"}})
        self.send({"jsonrpc": "2.0", "method": "notifications/initialized"})

    def send(self, message: dict[str, Any]) -> None:
        assert self.proc.stdin is not None
        self.proc.stdin.write(json.dumps(message) + "\n")
        self.proc.stdin.flush()

    def request(self, method: str, params: dict[str, Any]) -> Any:
        assert self.proc.stdout is not None
        with self.lock:
            rid = self.next_id
            self.next_id += 1
            self.send({"jsonrpc": "2.0", "id": rid, "method": method, "params": params})
            while True:
                line = self.proc.stdout.readline()
                if not line:
                    raise RuntimeError("the MCP server closed its output")
                message = json.loads(line)
                if message.get("id") == rid and "method" not in message:
                    if "error" in message:
                        raise RuntimeError(message["error"]["message"])
                    return message["result"]

    def close(self) -> None:
        self.proc.kill()
        self.proc.wait()


def main() -> None:
    if not SERVER.exists():
        raise SystemExit(f"example failed: the MCP reference server is not installed at {SERVER}; "
                         "run scripts/install-deps")
    server = StdioMcpServer(["node", str(SERVER), "stdio"])
    tools = server.request("tools/list", {})["tools"]
    print(f"the MCP server offers {len(tools)} tools")

    psk = secrets.token_hex(32)
    # Only the owner's origin may call a published tool. The consumer is
    # built from a seed so that its origin hash is known here.
    consumer_seed = secrets.token_bytes(32)
    owner = Identity.from_seed(consumer_seed).origin_hash
    try:
        with OrvMesh("127.0.0.1:0", psk) as provider, \
                OrvMesh("127.0.0.1:0", psk, identity_seed=consumer_seed) as consumer, \
                tempfile.TemporaryDirectory(prefix="orv-example-mcp.") as tmp:
            pair(provider, consumer)
            provider.start()
            consumer.start()

            # The callback runs on an asyncio loop of the library's; the
            # blocking server call goes to a thread so calls can overlap.
            async def forward(tool: str, args_json: str) -> tuple[str, bool]:
                result = await asyncio.to_thread(server.request, "tools/call",
                                                 {"name": tool, "arguments": json.loads(args_json)})
                text = "".join(c.get("text", "") for c in result.get("content", []) if c.get("type") == "text")
                return text, bool(result.get("isError", False))

            entries = [(t["name"], t.get("description"), json.dumps(t.get("inputSchema", {}))) for t in tools]
            # Keep the handle: dropping it withdraws the tools.
            publication = provider.publish_tools(entries, forward, version="1.0", owner_origin=owner)

            # Consent: a bridged tool needs an approval in the consumer's pin
            # store before it is called; the store is a file, shared by every
            # program that uses the same path.
            pins = str(pathlib.Path(tmp) / "pins.json")
            gateway = CapabilityGateway(consumer, pin_store_path=pins)
            found: list[dict[str, Any]] = []

            def all_listed() -> bool:
                found[:] = json.loads(gateway.search(""))["capabilities"]
                return len(found) >= len(publication.tools)

            wait_until(all_listed, "finding the published tools", timeout=60)
            echo = f"{provider.node_id}/echo"  # capability ids are "<provider node id>/<tool>"
            print(f"found {len(found)} tools, e.g. {echo}")

            refused = json.loads(gateway.invoke(echo, json.dumps({"message": "hi"})))
            print(f"before approval: {refused['status']}")
            for cap in (echo, f"{provider.node_id}/get-sum"):
                PinStore(pins).approve(cap)

            answer = json.loads(gateway.invoke(echo, json.dumps({"message": "hi"})))
            print(f"echo: {answer['status']} {answer['text']!r}")
            total = json.loads(gateway.invoke(f"{provider.node_id}/get-sum", json.dumps({"a": 2, "b": 3})))
            print(f"get-sum: {total['text']!r}")
            # Arguments are checked against the tool's schema before sending.
            invalid = json.loads(gateway.invoke(f"{provider.node_id}/get-sum", json.dumps({"a": 2})))
            print(f"get-sum without b: {invalid}")
            if (refused["status"] != "requires_approval" or answer["text"] != "Echo: hi"
                    or "5" not in total["text"] or invalid["status"] != "validation_error"):
                raise SystemExit("example failed: an answer was not the expected one")
            publication.withdraw()
    finally:
        server.close()
    print("mcp_bridge example: ok")


if __name__ == "__main__":
    main()
