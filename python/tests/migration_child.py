"""A node with a daemon runtime in a process of its own, for the migration
process tests, driven one line at a time over standard input.
argv: PSK hex, session timeout in ms. On start it prints
"ready <node_id> <public key hex> <port>", then answers:
  accept <node_id>                 -> accepted
  connect <addr> <pubkey> <id>     -> connected
  start [<orchestrator id>...]     -> started   (mesh, runtime, "fold.deliver")
  pad <bytes>                      -> ok        (state padding of new daemons)
  hold                             -> ok        (daemons here stop in their next event until release)
  held                             -> held <events stopped in>
  release                          -> ok
  spawn <seed hex>                 -> spawned <origin>
  expect <origin> <source> [<orch>]-> expected
  migrate <origin> <source> <target>  -> migrating (phases and wait run on)
  result                           -> pending | ok <phases> | error <text>
  phase <origin>                   -> this node's phase of the daemon's move, or None
  started                          -> yes | no (whether start_migration has returned)
  cancel                           -> cancelled <seconds the call took> | error <text>
  state <origin>                   -> state <count> <digest hex> | none
  count                            -> count <daemons>
  quit
"fold.deliver" takes the origin (8 bytes little-endian) and the payload,
and answers "ok" and the new digest, or "err " and the DaemonError text."""

import struct
import sys
import threading
import time

from orv import CausalEvent, DaemonError, DaemonRuntime, Identity, MeshRpc, OrvMesh

from daemon_support import FoldDaemon
import child_lines

CLIENT_ORIGIN = 0xC11E47


class HeldFold(FoldDaemon):
    """A fold daemon that, while this node holds its daemons, stops in
    every event it is given until the node releases them: a target that
    stops on its way between the source's handover and taking the daemon
    up, its events being replayed."""

    hold = threading.Event()  # set: events go through
    hold.set()
    lock = threading.Lock()
    stopped = 0

    def process(self, event):
        if not HeldFold.hold.is_set():
            with HeldFold.lock:
                HeldFold.stopped += 1
            HeldFold.hold.wait()
        return super().process(event)


def main():
    psk, timeout_ms = sys.argv[1], int(sys.argv[2])
    mesh = OrvMesh("127.0.0.1:0", psk, heartbeat_interval_ms=max(50, timeout_ms // 6), session_timeout_ms=timeout_ms)
    rt = None
    rpc = MeshRpc(mesh)
    outcome = {"text": "pending"}
    port = mesh.local_addr.rsplit(":", 1)[1]
    print("ready", mesh.node_id, mesh.public_key, port, flush=True)

    def deliver(req):
        origin = struct.unpack_from("<Q", req)[0]
        payload = req[8:]
        seq = struct.unpack_from("<Q", payload)[0] if len(payload) >= 8 else 0
        try:
            return b"ok " + rt.deliver(origin, CausalEvent(CLIENT_ORIGIN, seq, payload))[0].hex().encode()
        except DaemonError as e:
            return b"err " + str(e).encode()

    def migrate(origin, source, target):
        try:
            h = rt.start_migration(origin, source, target)
            outcome["handle"] = h
            outcome["started"] = True
            phases = list(h.phases())
            h.wait()
            outcome["text"] = "ok " + ",".join(phases)
        except DaemonError as e:
            outcome["text"] = "error " + str(e)

    for cmd, args in child_lines.commands():
        if cmd == "accept":
            mesh.accept(int(args[0]))
            answer = "accepted"
        elif cmd == "connect":
            mesh.connect(args[0], args[1], int(args[2]))
            answer = "connected"
        elif cmd == "start":
            mesh.start()
            rt = DaemonRuntime(mesh, orchestrators=[int(a) for a in args])
            rt.register_factory("fold", HeldFold)
            rt.start()
            served = rpc.serve("fold.deliver", deliver)  # noqa: F841 - serving lasts while it is held
            answer = "started"
        elif cmd == "pad":
            FoldDaemon.PAD = int(args[0])
            answer = "ok"
        elif cmd == "hold":
            HeldFold.hold.clear()
            answer = "ok"
        elif cmd == "held":
            with HeldFold.lock:
                answer = "held %d" % HeldFold.stopped
        elif cmd == "release":
            HeldFold.hold.set()
            answer = "ok"
        elif cmd == "spawn":
            answer = "spawned %d" % rt.spawn("fold", Identity.from_seed(bytes.fromhex(args[0]))).origin_hash
        elif cmd == "expect":
            orch = int(args[2]) if len(args) > 2 else None
            rt.expect_migration("fold", int(args[0]), source_node=int(args[1]), orchestrator_node=orch)
            answer = "expected"
        elif cmd == "migrate":
            outcome["text"] = "pending"
            outcome["started"] = False
            threading.Thread(target=migrate, args=tuple(int(a) for a in args), daemon=True).start()
            answer = "migrating"
        elif cmd == "result":
            answer = outcome["text"]
        elif cmd == "phase":
            answer = str(rt.migration_phase(int(args[0])))
        elif cmd == "cancel":
            began = time.monotonic()
            try:
                outcome["handle"].cancel()
                answer = "cancelled %.3f" % (time.monotonic() - began)
            except DaemonError as e:
                answer = "error " + str(e)
        elif cmd == "started":
            answer = "yes" if outcome.get("started") else "no"
        elif cmd == "state":
            try:
                snap = rt.snapshot(int(args[0]))
            except DaemonError:
                snap = None
            if snap is None:
                answer = "none"
            else:
                n = struct.unpack_from("<I", snap, 85)[0]
                state = snap[89:89 + n]
                count = struct.unpack_from("<Q", state, 32)[0]
                answer = "state %d %s" % (count, state[:32].hex())
        elif cmd == "count":
            answer = "count %d" % rt.daemon_count()
        elif cmd == "quit":
            break
        else:
            answer = "unknown " + cmd
        print(answer, flush=True)
    mesh.shutdown()


if __name__ == "__main__":
    main()
