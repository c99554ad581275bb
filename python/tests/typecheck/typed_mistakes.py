"""Calls of the face with the wrong types: type-checked, never run.

Each line marked `# error: CODE` must be reported by mypy with that error
code, and nothing else in the file may be.
"""

import orv


def bus_mistakes(bus: orv.Orv) -> None:
    orv.Orv(num_shards="two")  # error: arg-type
    n: str = bus.num_shards()  # error: assignment
    bus.ingest(12345)  # error: arg-type
    bus.poll(limit="100")  # error: arg-type


def mesh_mistakes(rpc: orv.MeshRpc) -> None:
    orv.OrvMesh(bind_addr=42, psk="0" * 64)  # error: arg-type
    reply: str = rpc.call(1, "echo", b"ping")  # error: assignment


def log_and_blob_mistakes(redex: orv.Redex) -> None:
    redex.open_file("events").append("not bytes")  # error: arg-type
    orv.blob_publish("memory", "blob://x", "not bytes")  # error: arg-type


def db_and_agent_mistakes(db: orv.OrvDb, provider: orv.PaymentProvider) -> None:
    bundle: str = db.snapshot()  # error: assignment
    provider.serve_a2a_configured(lambda task: None, {"svc": {}}, 42)  # error: arg-type
