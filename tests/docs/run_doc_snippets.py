#!/usr/bin/python3
"""Runs every code block of one page of docs/ as the page shows it.

    run_doc_snippets.py SOURCE_DIR BUILD_DIR PAGE.md [REDIS_URL]

Each page has a scene below: the few names the page takes as given (two
paired nodes, a directory, a Redis URL, the x402 test servers) are set up
here, then the page's Python blocks run verbatim, in order, in one
namespace, and the scene checks that they did what the page says. Shell
blocks run with bash in a directory laid out like a built checkout; JSON
blocks must parse (and the payments page's policy is the file its fetch
uses). A page whose blocks are not all run, or a page with blocks and no
scene, fails: a new snippet needs its scene here.
"""

import asyncio
import json
import os
import pathlib
import re
import secrets
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass
from typing import Any, Callable

SOURCE = pathlib.Path(sys.argv[1]).resolve()
BUILD = pathlib.Path(sys.argv[2]).resolve()
PAGE = sys.argv[3]
REDIS_URL = sys.argv[4] if len(sys.argv) > 4 else None

sys.path.insert(0, str(BUILD / "python"))
sys.path.insert(0, str(SOURCE / "examples" / "python"))

import orv  # noqa: E402
from _support import pair, wait_until  # noqa: E402


@dataclass
class Block:
    lang: str
    code: str
    line: int
    ran: bool = False


def blocks_of(page: pathlib.Path) -> list[Block]:
    out: list[Block] = []
    lines = page.read_text().splitlines()
    i = 0
    while i < len(lines):
        m = re.match(r"^```(\w*)\s*$", lines[i])
        if m:
            start = i + 1
            i += 1
            while i < len(lines) and lines[i].rstrip() != "```":
                i += 1
            if i == len(lines):
                raise SystemExit(f"{page.name}:{start}: unterminated code block")
            out.append(Block(m.group(1), "\n".join(lines[start:i]) + "\n", start + 1))
        i += 1
    return out


class Page:
    def __init__(self, name: str) -> None:
        self.name = name
        self.blocks = blocks_of(SOURCE / "docs" / name)
        self.next = 0

    def take(self, lang: str) -> Block:
        """The page's next block, which must be of this language."""
        if self.next >= len(self.blocks):
            raise SystemExit(f"{self.name}: the scene wants another {lang or 'shell'} block; the page has no more")
        b = self.blocks[self.next]
        if b.lang != lang:
            raise SystemExit(f"{self.name}:{b.line}: block is {b.lang or 'shell'}, the scene expected {lang or 'shell'}")
        self.next += 1
        b.ran = True
        return b

    def python(self, ns: dict[str, Any]) -> None:
        b = self.take("python")
        exec(compile(b.code, f"docs/{self.name}:{b.line - 1}", "exec"), ns)

    def shell(self) -> None:
        b = self.take("")
        with tempfile.TemporaryDirectory(prefix="orv-docs-shell.") as view:
            # The commands are written for a checkout built into build/.
            for name, target in (("build", BUILD), ("tests", SOURCE / "tests"), ("examples", SOURCE / "examples")):
                os.symlink(target, os.path.join(view, name))
            for line in b.code.splitlines():
                if not line.strip() or line.lstrip().startswith("#"):
                    continue
                r = subprocess.run(["bash", "-euo", "pipefail", "-c", line], cwd=view, timeout=300,
                                   capture_output=True, text=True)
                if r.returncode != 0:
                    raise SystemExit(f"{self.name}:{b.line}: `{line}` exited {r.returncode}\n{r.stdout}\n{r.stderr}")
                print(f"ran: {line.split('#')[0].strip()}")

    def json(self) -> Any:
        b = self.take("json")
        return json.loads(b.code)

    def done(self) -> None:
        left = [b for b in self.blocks if not b.ran]
        if left:
            raise SystemExit(f"{self.name}: blocks at lines {[b.line for b in left]} were not run")
        print(f"{self.name}: {len(self.blocks)} blocks ran")


def namespace(**names: Any) -> dict[str, Any]:
    ns: dict[str, Any] = {"__name__": "__doc_snippet__", "json": json, "time": time, "threading": threading,
                          "asyncio": asyncio}
    ns.update({n: getattr(orv, n) for n in orv.__all__} if hasattr(orv, "__all__") else vars(orv))
    ns.update(names)
    return ns


def check(ok: bool, what: str) -> None:
    if not ok:
        raise SystemExit(f"{PAGE}: {what}")


def nodes(n: int = 2, **kw: Any) -> list[orv.OrvMesh]:
    psk = secrets.token_hex(32)
    return [orv.OrvMesh("127.0.0.1:0", psk, **kw) for _ in range(n)]


def paired_and_started(responder: orv.OrvMesh, initiator: orv.OrvMesh) -> None:
    pair(responder, initiator)
    responder.start()
    initiator.start()


# --- the scenes, one per page ---------------------------------------------

def scene_readme(page: Page) -> None:
    page.shell()


def scene_bus(page: Page) -> None:
    page.shell()
    check(REDIS_URL is not None, "the bus page needs a Redis URL")
    ns = namespace(url=REDIS_URL)         # a private server: the page's default prefix is safe
    page.python(ns)
    check(ns["clicks"] == [{"type": "click", "user": 7}], f"the filtered poll gave {ns['clicks']}")
    try:
        ns["bus"].poll(1, filter={"path": "type", "value": "click"})
    except TypeError:
        pass
    else:
        check(False, "a dict filter was taken")


def scene_mesh(page: Page) -> None:
    ns = namespace(psk=secrets.token_hex(32))
    page.python(ns)                       # pairing
    a, b = ns["a"], ns["b"]
    try:
        page.python(ns)                   # a stream
        got = ns["got"]
        check(got is not None and got.payload == b"one", f"the inbox gave {got!r}")
        page.python(ns)                   # a channel
        check(ns["report"]["delivered"] == 1, f"the publish report is {ns['report']}")
        events = list(ns["events"])

        def arrived() -> bool:
            events.extend(b.poll(16))
            return any(e.raw == "hello" for e in events)
        wait_until(arrived, "the channel event reaching the subscriber")
    finally:
        b.shutdown()
        a.shutdown()


def scene_rpc(page: Page) -> None:
    server_node, client_node = nodes()
    try:
        paired_and_started(server_node, client_node)
        ns = namespace(server_node=server_node, client_node=client_node, server_node_id=server_node.node_id)
        page.python(ns)                   # serving
        page.python(ns)                   # calling
        got = {k: ns[k] for k in ("body", "chunks", "total", "first")}
        check(got == {"body": b"HI", "chunks": [b"1", b"2", b"3"], "total": b"1", "first": b"ping"},
              f"the calls answered {got}")
    finally:
        client_node.shutdown()
        server_node.shutdown()


def scene_log(page: Page) -> None:
    with tempfile.TemporaryDirectory(prefix="orv-docs-log.") as tmp:
        ns = namespace(directory=f"{tmp}/log")
        page.python(ns)                   # a manager and a channel
        check(ns["seq"] == 0 and [e.payload for e in ns["events"]] == [b"order 1"],
              f"append/read gave {ns['seq']}, {ns['events']}")
        orders = ns["orders"]
        orders.append(b"order 2")
        seen: list[Any] = []

        def handle(event: Any) -> None:
            seen.append(event.payload)
            if event.payload == b"order 3":
                orders.close()            # ends the tail once its events are out
            elif event.payload == b"order 2":
                orders.append(b"order 3")  # a live append reaches the tail too
        ns.update(from_seq=0, handle=handle)
        page.python(ns)                   # the tail
        check(seen == [b"order 1", b"order 2", b"order 3"], f"the tail gave {seen}")

        # Replication: the page's block runs on each of three nodes of one group.
        members = nodes(3, heartbeat_interval_ms=100, session_timeout_ms=600)
        try:
            a, b, c = members
            pair(b, a)
            pair(c, a)
            pair(c, b)
            for m in members:
                m.start()
            ids = [m.node_id for m in members]
            spaces = []
            block = page.take("python")
            for i, m in enumerate(members):
                rns = namespace(directory=f"{tmp}/node{i}", mesh=m, id_a=ids[0], id_b=ids[1], id_c=ids[2])
                exec(compile(block.code, f"docs/{page.name}:{block.line - 1}", "exec"), rns)
                check(rns["role"] in ("leader", "replica", "candidate", "idle"),
                      f"replication_status gave {rns['role']!r}")
                spaces.append(rns)

            # As the page says: one node comes to lead, and only it takes appends.
            def one_leads() -> bool:
                return [s["redex"].replication_status("shop/orders")[0] for s in spaces].count("leader") == 1
            wait_until(one_leads, "one node of the group leading", timeout=20)
            for s in spaces:
                role = s["redex"].replication_status("shop/orders")[0]
                try:
                    s["log"].append(b"order 1")
                    check(role == "leader", f"a {role} took an append")
                except orv.RedexError as e:
                    check(role != "leader" and "does not lead" in str(e), f"the {role} refused: {e}")
            wait_until(lambda: all(len(s["log"]) >= 1 for s in spaces), "every node holding the append")
            for s in spaces:
                s["log"].close()
        finally:
            for m in members:
                m.shutdown()


def scene_orvdb(page: Page) -> None:
    with tempfile.TemporaryDirectory(prefix="orv-docs-db.") as tmp:
        ident = orv.Identity.generate()
        ns = namespace(origin=ident.origin_hash, path=tmp)
        page.python(ns)
        db = orv.OrvDb.open(origin_hash=ident.origin_hash, persistent_dir=tmp, persistent=True, with_tasks=True)
        try:
            titles = [t.title for t in db.tasks.list_tasks()]
            check(titles == ["read the guide"], f"the reopened tasks are {titles}")
        finally:
            db.close()


def scene_a2a(page: Page) -> None:
    provider, caller = nodes()
    try:
        paired_and_started(provider, caller)
        ns = namespace(provider=provider, caller=caller, provider_node_id=provider.node_id)
        page.python(ns)                   # the provider
        page.python(ns)                   # the caller
        check(ns["record"] is not None and "state" in ns["record"], f"the status record is {ns['record']}")

        # The page's last line cancels the task, which may have completed
        # before: either way it ends, and a completed one holds the result.
        def ended() -> bool:
            text = caller.task_status(provider.node_id, ns["task_id"])
            return text is not None and json.loads(text)["state"]["state"] in ("completed", "cancelled")
        wait_until(ended, "the task ending", timeout=30)
        record = json.loads(caller.task_status(provider.node_id, ns["task_id"]))
        if record["state"]["state"] == "completed":
            check(record["state"].get("result_ref") == "where-the-result-is", f"the task ended as {record}")
        ns["handle"].stop()
    finally:
        caller.shutdown()
        provider.shutdown()


def scene_mcp(page: Page) -> None:
    seed = secrets.token_bytes(32)
    psk = secrets.token_hex(32)
    provider = orv.OrvMesh("127.0.0.1:0", psk)
    consumer = orv.OrvMesh("127.0.0.1:0", psk, identity_seed=seed)
    try:
        paired_and_started(provider, consumer)
        with tempfile.TemporaryDirectory(prefix="orv-docs-mcp.") as tmp:
            ns = namespace(provider=provider, consumer=consumer,
                           consumer_origin_hash=orv.Identity.from_seed(seed).origin_hash,
                           path=str(pathlib.Path(tmp) / "pins.json"))
            page.python(ns)               # publishing
            page.python(ns)               # calling
            check(ns["cap_id"] == f"{provider.node_id}/echo", f"found {ns['found']}")
            check(ns["result"].get("status") == "ok" and ns["result"].get("text") == "hi",
                  f"the call answered {ns['result']}")
            ns["handle"].stop()
    finally:
        consumer.shutdown()
        provider.shutdown()


def scene_payments(page: Page) -> None:
    x402 = SOURCE / "tests" / "x402"
    if not (x402 / "node_modules" / "@x402" / "express").exists():
        raise SystemExit(f"the x402 test servers are not installed in {x402}; run scripts/install-deps")
    code = page.take("python")            # the fetch; run below, with the page's own policy
    policy = page.json()
    check(set(policy) == {"defaults", "per_capability"}, f"the policy's members are {sorted(policy)}")
    peers = subprocess.Popen(["node", "server.mjs"], cwd=x402, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                             text=True)
    try:
        assert peers.stdout is not None
        ports = json.loads(peers.stdout.readline())
        with tempfile.TemporaryDirectory(prefix="orv-docs-pay.") as tmp:
            policy_path = pathlib.Path(tmp) / "spend.json"
            policy_path.write_text(json.dumps(policy))
            ns = namespace(policy_path=str(policy_path), url=f"http://127.0.0.1:{ports['resource']}/mock")
            exec(compile(code.code, f"docs/{page.name}:{code.line - 1}", "exec"), ns)
            check(ns["status"] == "paid" and ns["body"] == b"paid content",
                  f"the page's fetch under the page's policy answered {ns['status_json']}")
    finally:
        if peers.stdin is not None:
            peers.stdin.close()
        peers.wait(timeout=30)


def scene_daemons(page: Page) -> None:
    b, a = nodes()
    try:
        paired_and_started(b, a)          # a dials b, so a can seal a daemon's keys to b
        ns = namespace(mesh=a, origin=0x51, seq=1)
        page.python(ns)                   # a daemon and its runtime
        check(isinstance(ns["snap"], bytes) and ns["h"].origin_hash == ns["me"].origin_hash,
              f"the snapshot is {ns['snap']!r}")
        ra, rb = orv.DaemonRuntime(a), orv.DaemonRuntime(b)
        try:
            for rt in (ra, rb):
                rt.register_factory("tally", ns["Tally"])
                rt.start()
            h = ra.spawn("tally", orv.Identity.generate())
            ra.deliver(h.origin_hash, orv.CausalEvent(0x51, 1, b"\x05"))
            ns.update(a=a, b=b, ra=ra, rb=rb, h=h)
            page.python(ns)               # moving it live
            check((ra.daemon_count(), rb.daemon_count()) == (0, 1), "the daemon did not move")
            got = rb.deliver(h.origin_hash, orv.CausalEvent(0x51, 2, b"\x01"))
            check(got == [b"6"], f"the moved daemon answered {got}")
        finally:
            ra.shutdown()
            rb.shutdown()
    finally:
        a.shutdown()
        b.shutdown()


def scene_none(page: Page) -> None:
    pass


SCENES: dict[str, Callable[[Page], None]] = {
    "README.md": scene_readme,
    "bus.md": scene_bus,
    "mesh.md": scene_mesh,
    "rpc.md": scene_rpc,
    "log.md": scene_log,
    "blobs.md": scene_none,
    "orvdb.md": scene_orvdb,
    "a2a.md": scene_a2a,
    "daemons.md": scene_daemons,
    "mcp.md": scene_mcp,
    "payments.md": scene_payments,
    "concepts.md": scene_none,
    "faces.md": scene_none,
}


def main() -> None:
    page = Page(PAGE)
    scene = SCENES.get(PAGE)
    if scene is None:
        raise SystemExit(f"docs/{PAGE} has no scene in {__file__}: add one that runs its blocks")
    scene(page)
    page.done()


if __name__ == "__main__":
    main()
