"""Calls of the face with the wrong types for arguments it inspects by hand
(a mesh, a Redex, an overflow setting, an optional identity, a sequence of
texts) and results it hands on from the library: type-checked, never run.

Each line marked `# error: CODE` must be reported by mypy with that error
code, and nothing else in the file may be.
"""

import orv


def mesh_mistakes(mesh: orv.OrvMesh, redex: orv.Redex) -> None:
    orv.MeshRpc("127.0.0.1:0")  # error: arg-type
    orv.MeshRpc(redex)  # error: arg-type
    orv.CapabilityGateway(None)  # error: arg-type
    orv.CapabilityGateway(mesh, delegation_leaf="operator")  # error: arg-type
    peers: str = mesh.peer_count()  # error: assignment
    print(peers)


def log_mistakes(mesh: orv.OrvMesh, redex: orv.Redex, bus: orv.Orv) -> None:
    orv.Redex(persistent_dir=3)  # error: arg-type
    orv.MeshBlobAdapter("redex", "blobs")  # error: arg-type
    orv.MeshBlobAdapter(redex, "blobs", overflow="on")  # error: arg-type
    orv.TasksAdapter.open(mesh, 7)  # error: arg-type
    orv.WorkflowAdapter.open(redex, "7")  # error: arg-type
    bus.ingest_raw_batch([1])  # error: list-item
    accepted: str = bus.ingest_raw_batch(['{"token": "a"}'])  # error: assignment
    tasks: orv.MemoriesAdapter = orv.TasksAdapter.open(redex, 7)  # error: assignment
    print(accepted, tasks)
