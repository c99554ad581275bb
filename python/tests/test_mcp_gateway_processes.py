"""Three processes: this one is the consumer (CapabilityGateway), a
provider node runs in a process of its own (the core provider of
tests/mcp/provider_peer.cpp, or the Python one of tests/mcp/python_provider.py)
and runs the pinned reference MCP server as its child. The consumer finds
the server's 13 tools, approves them in its pin store and calls them."""

import json
import os
import pathlib
import signal
import subprocess
import sys
import threading
import time

import pytest

from orv import OrvMesh
from orv._orv import AsyncCapabilityGateway, CapabilityGateway, Identity, PinStore
from mesh_helpers import eventually
from build_tree import built

PSK = "7f" * 32
SEED = bytes(range(7, 39))
MCP_DIR = pathlib.Path(__file__).resolve().parents[2] / "tests" / "mcp"
SERVER = MCP_DIR / "server-everything" / "node_modules" / "@modelcontextprotocol" / "server-everything" / "dist" / \
    "index.js"


def provider_command(kind):
    server = ["node", str(SERVER), "stdio"]
    if kind == "python":
        return [sys.executable, str(MCP_DIR / "python_provider.py"), PSK, *server]
    path = built("tests", "mcp", "orv_mcp_provider_peer")
    return [str(path), PSK, *server]


class Provider:
    def __init__(self, kind, env_extra=None):
        env = dict(os.environ)
        env.update(env_extra or {})
        # Its own process group, so a test that kills the provider takes the
        # server it runs with it rather than leaving it orphaned.
        self.proc = subprocess.Popen(provider_command(kind), stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     text=True, bufsize=1, env=env, start_new_session=True)
        ready = self.proc.stdout.readline().split()
        assert ready and ready[0] == "ready", ready
        self.node_id, self.key, self.port = int(ready[1]), ready[2], int(ready[3])

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def answer(self):
        return self.proc.stdout.readline().rstrip("\n")

    def ask(self, line):
        self.send(line)
        return self.answer()

    def kill(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()

    def close(self):
        if self.proc.poll() is None:
            self.send("quit")
            try:
                self.proc.wait(30)
            except subprocess.TimeoutExpired:
                self.kill()


def pair_and_publish(consumer, provider):
    """The provider accepts the consumer, both start, and the provider
    publishes the server's tools for the consumer's owner."""
    provider.send(f"accept {consumer.node_id}")
    consumer.connect(f"127.0.0.1:{provider.port}", provider.key, provider.node_id)
    assert provider.answer() == "accepted"
    assert provider.ask("start") == "started"
    consumer.start()
    published = provider.ask(f"publish {Identity.from_seed(SEED).origin_hash}")
    assert published.startswith("published "), published


def fixture_result(name):
    with open(MCP_DIR / "fixtures" / f"call-{name}.json") as f:
        return json.load(f)


@pytest.mark.skipif(not SERVER.exists(), reason="the MCP reference server is not installed: run scripts/install-deps")
@pytest.mark.parametrize("kind", ["core", "python"])
def test_a_python_consumer_calls_the_reference_server_behind_a_provider(kind, tmp_path):
    consumer = OrvMesh("127.0.0.1:0", PSK, identity_seed=SEED)
    provider = Provider(kind)
    try:
        pair_and_publish(consumer, provider)
        pid = provider.node_id

        pins = str(tmp_path / "pins.json")
        g = CapabilityGateway(consumer, pin_store_path=pins)
        rows = []

        def all_listed():
            rows[:] = json.loads(g.search(""))["capabilities"]
            return len(rows) == 13

        assert eventually(all_listed, timeout=90), rows
        for r in rows:
            assert r["providers"] == [pid] and r["cap_id"].startswith(f"{pid}/"), r
            assert r["credential_status"] == "none" and r["requires_approval"] is True
        tools = {r["cap_id"].split("/", 1)[1] for r in rows}
        assert {"echo", "get-sum", "get-structured-content", "get-tiny-image"} <= tools
        echo_rows = json.loads(g.search("ECHO"))["capabilities"]
        assert f"{pid}/echo" in [r["cap_id"] for r in echo_rows]
        assert len(echo_rows) < 13
        for r in rows:
            PinStore(pins).approve(r["cap_id"])

        described = json.loads(g.describe(f"{pid}/get-sum"))
        assert described["status"] == "ok" and described["requires_approval"] is False
        assert set(described["input_schema"]["required"]) == {"a", "b"}
        assert described["version"] == "2026.8.31"

        echo = json.loads(g.invoke(f"{pid}/echo", '{"message":"hi"}'))
        assert (echo["status"], echo["text"], echo["is_error"]) == ("ok", "Echo: hi", False), echo
        assert json.loads(g.invoke(f"{pid}/get-sum", '{"a":2,"b":3}'))["text"] == "The sum of 2 and 3 is 5."
        # The schema is checked here before anything is sent.
        assert json.loads(g.invoke(f"{pid}/get-sum", '{"a":2}')) == {
            "error": "invalid argument `b`: missing required field `b`", "status": "validation_error"}
        structured = json.loads(g.invoke(f"{pid}/get-structured-content", '{"location":"New York"}'))
        assert structured["status"] == "ok"
        if kind == "core":
            assert structured["structured_content"] == json.loads(structured["text"])
            # The image bytes as a direct call to the server returns them.
            image = json.loads(g.invoke(f"{pid}/get-tiny-image"))
            assert image["content"] == fixture_result("get-tiny-image")["content"]
        else:
            # The Python provider forwards the text of the server's answer.
            assert json.loads(structured["text"]) == fixture_result("get-structured-content")["structuredContent"]

        async def awaited():
            ag = AsyncCapabilityGateway(consumer, pin_store_path=pins)
            return json.loads(await ag.invoke(f"{pid}/echo", '{"message":"async"}'))["text"]

        import asyncio
        assert asyncio.run(awaited()) == "Echo: async"
    finally:
        provider.close()
        consumer.shutdown()


@pytest.mark.skipif(not SERVER.exists(), reason="the MCP reference server is not installed: run scripts/install-deps")
def test_a_blocking_invoke_to_a_provider_killed_mid_call_ends_with_a_transport_error(tmp_path):
    # Both sides beat every 100 ms; the consumer gives a peer up after three
    # silent seconds (thirty missed beats, so a loaded machine does not give up
    # a live one), not after the minutes its call's own bound allows.
    consumer = OrvMesh("127.0.0.1:0", PSK, identity_seed=SEED, heartbeat_interval_ms=100, session_timeout_ms=1000)
    provider = Provider("python", {"ORV_PROVIDER_HEARTBEAT_MS": "100"})
    try:
        pair_and_publish(consumer, provider)
        pid = provider.node_id
        pins = str(tmp_path / "pins.json")
        g = CapabilityGateway(consumer, pin_store_path=pins)
        long_op = f"{pid}/trigger-long-running-operation"
        assert eventually(lambda: long_op in [r["cap_id"] for r in json.loads(g.search(""))["capabilities"]],
                          timeout=90)
        PinStore(pins).approve(long_op)
        assert json.loads(g.describe(long_op))["status"] == "ok"

        def kill_once_running():
            time.sleep(1.0)
            provider.kill()

        killer = threading.Thread(target=kill_once_running)
        killer.start()
        started = time.monotonic()
        got = json.loads(g.invoke(long_op, '{"duration":600,"steps":600}'))
        waited = time.monotonic() - started
        killer.join()
        assert got["status"] == "transport_error", got
        assert got["error"].startswith(f"transport error: all providers for `{long_op}` are unreachable"), got
        # Not a speed check: a wait that outlasted the peer's failure would
        # have run out the first attempt's own two-minute bound.
        assert waited < 120, waited
    finally:
        provider.kill()
        consumer.shutdown()
