"""The calls of typed_mistakes.py written as the face takes them, and the
other forms it takes (None for a keyword left out, a bytearray or a list of
ints for a byte vector): type-checked, never run; mypy must report nothing.
"""

import orv


def bus_calls(bus: orv.Orv) -> None:
    orv.Orv(num_shards=2)
    orv.Orv(num_shards=None, redis_url=None, orv_batched_io=True)
    n: int = bus.num_shards()
    result: orv.IngestResult = bus.ingest({"token": "hello"})
    bus.ingest_raw('{"token": "hello"}')
    bus.ingest_raw_batch(['{"token": "a"}', '{"token": "b"}'])
    accepted: int = bus.ingest_raw_batch(('{"token": "a"}',))
    print(accepted)
    page: orv.PollResponse = bus.poll(limit=100)
    bus.poll(100, None, '{"path": "token", "op": "exists"}', "insertion_ts")
    print(n, result, page)


def mesh_calls(rpc: orv.MeshRpc, mesh: orv.OrvMesh, adapter: orv.MeshBlobAdapter) -> None:
    orv.MeshRpc(mesh)
    orv.serve_blob_transfer(mesh, adapter)
    orv.OrvMesh(bind_addr="127.0.0.1:0", psk="0" * 64)
    orv.OrvMesh("127.0.0.1:0", "0" * 64, identity_seed=b"\x01" * 32, num_shards=None)
    peers: int = mesh.peer_count()
    me: int = mesh.node_id
    stream: int = orv.transfer_stream_id(7) + orv.next_transfer_stream_id()
    print(peers, me, stream)
    mesh.match_islands(["gpu"], tags_any=[], region=None, max_load=0.5)
    reply: bytes = rpc.call(1, "echo", b"ping")
    print(reply)


def log_and_blob_calls(redex: orv.Redex) -> None:
    f: orv.RedexFile = redex.open_file("events")
    at: int = f.append(b"payload")
    first: int | None = f.append_batch([b"a", b"b"])
    print(at, first)
    f.read_range(0, 10)
    orv.Redex()
    orv.Redex("/tmp/redex")
    orv.MeshBlobAdapter(redex, "blobs", overflow=True)
    orv.MeshBlobAdapter(redex, "blobs", overflow={"enabled": False}, tree_node_cache_bytes=None)
    tasks: orv.TasksAdapter = orv.TasksAdapter.open(redex, 7, persistent=False)
    state, seq = tasks.snapshot()
    orv.TasksAdapter.open_from_snapshot(redex, 7, state, None)
    memories: orv.MemoriesAdapter = orv.MemoriesAdapter.open(redex, 7)
    flow: orv.WorkflowAdapter = orv.WorkflowAdapter.open(redex, 7)
    created: int = tasks.create(1, "title", 0)
    print(memories, flow, seq, created)
    blob: bytes = orv.blob_publish("memory", "blob://x", b"payload")
    orv.blob_resolve("memory", blob)


def db_and_agent_calls(db: orv.OrvDb, provider: orv.PaymentProvider, chain: orv.DelegationChain,
                       mesh: orv.OrvMesh) -> None:
    orv.OrvDb.open(origin_hash=7, persistent_dir=None, with_tasks=True)
    orv.OrvDb.open_from_snapshot(b"", origin_hash=7)
    bundle: bytes = db.snapshot()
    handle: orv.A2aServeHandle = provider.serve_a2a_configured(lambda task: None, {"svc": {}}, "journal.db")
    handle.stop()
    provider.a2a_resolve("{}", "task-1", "{}", generation=None)
    orv.CapabilityGateway(mesh, delegation_chain=bytearray(b"\x00"))
    orv.CapabilityGateway(mesh, delegation_chain=[0, 1, 2])
    print(bundle, chain)


def deck_calls(registry: orv.OperatorRegistry) -> None:
    orv.DeckClient(b"\x01" * 32, dazade_config={}, deck_config=None, operator_registry=registry)
    client = orv.DeckClient(b"\x01" * 32)
    # The audit builder's filters hand the builder back, so they chain.
    print(client.audit().recent(5).by_operator(1).between(0, 10).force_only().since(0).collect())


def context_calls() -> None:
    with orv.Orv(num_shards=2) as bus:
        shards: int = bus.num_shards()
    with orv.OrvMesh("127.0.0.1:0", "0" * 64) as mesh:
        mesh.start()
    print(shards)
