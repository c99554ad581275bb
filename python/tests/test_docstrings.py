"""Every public callable of _orv says what it does: the module's classes and
functions, and each method, static method and class method a class defines,
carry a docstring beyond their text signature (help() and the stubs show
it), except those specified to carry none, which carry none; where a text is
specified, the callable carries that text. The same holds for every public
property a class defines."""

import inspect
import types

import pytest

from orv import _orv


def _documented(obj):
    doc = getattr(obj, "__doc__", None)
    return bool(doc and doc.strip())


def _public_callables():
    for name in _orv.__all__:
        obj = getattr(_orv, name)
        if inspect.isclass(obj):
            yield name, obj
            for attr, raw in vars(obj).items():
                if attr.startswith("_"):
                    continue
                if isinstance(raw, (staticmethod, classmethod)):
                    yield f"{name}.{attr}", getattr(obj, attr)
                elif callable(raw):
                    yield f"{name}.{attr}", raw
        elif callable(obj):
            yield name, obj


def test_the_walk_sees_the_whole_module():
    names = dict(_public_callables())
    assert "OrvMesh" in names and "MeshRpc.serve" in names and "BlobRef.from_encoded" in names
    assert len(names) > 900


# Callables whose interface gives them their text signature and no
# docstring beyond it.
ADMIN_VERBS = ("drain", "enter_maintenance", "exit_maintenance", "cordon", "uncordon", "drop_replicas",
               "invalidate_placement", "restart_all_daemons", "clear_avoid_list")
ICE_FACTORIES = ("freeze_cluster", "thaw_cluster", "flush_avoid_lists", "force_evict_replica", "force_restart_daemon",
                 "force_cutover", "kill_migration")
SIGNATURE_ONLY = {
    "AsyncRegistryClient.with_deadline",
    "AsyncFoldQueryClient.with_ttl",
    "AsyncFoldQueryClient.with_deadline",
    "AsyncFoldQueryClient.invalidate_cache",
    "AsyncFoldQueryClient.invalidate_target",
    *(f"AdminCommands.{v}" for v in ADMIN_VERBS if v not in ("drain", "enter_maintenance")),
    *(f"AsyncAdminCommands.{v}" for v in ADMIN_VERBS),
    *(f"IceCommands.{f}" for f in ICE_FACTORIES if f != "force_restart_daemon"),
    *(f"AsyncIceCommands.{f}" for f in ICE_FACTORIES),
    "AsyncSimulatedIceProposal.blast_radius",
    "AsyncSimulatedIceProposal.blast_hash",
    "AsyncSimulatedIceProposal.signing_payload",
    *(f"{g}.on_node_recovery" for g in ("ReplicaGroup", "ForkGroup", "StandbyGroup")),
    "ForkGroup.route_event",
    "ForkGroup.on_node_failure",
    "ForkGroup.verify_lineage",
    "StandbyGroup.on_node_failure",
    "StandbyGroup.synced_through",
    "AsyncDaemonRuntime.expect_migration",
    "AsyncDaemonRuntime.register_migration_target_identity",
    "AsyncDaemonRuntime.migration_phase",
    "AsyncMigrationHandle.phase",
    *(f"AuditQuery.{m}" for m in ("recent", "by_operator", "between", "force_only", "since")),
    "AuditStream.close",
}
# Classes whose interface gives them no docstring at all.
UNDOCUMENTED_CLASSES = {"IceCommands", "IceProposal", "SimulatedIceProposal", "AuditStream", "StatusSummaryStream",
                        "FailureStream", "ForkGroup", "StandbyGroup"}
# Members that carry no docstring at all, as their interface has it.
UNDOCUMENTED = {
    "AsyncOrvMesh.discovered_nodes",
    "MeshRpc",
    "AsyncMeshRpc",
    "RpcStream",
    "AsyncRpcStream",
    "AsyncClientStreamCall",
    "AsyncDuplexCall",
    "AsyncDuplexSink",
    "AsyncDuplexSink.send",
    "AsyncDuplexSink.call_id",
    "AsyncDuplexSink.flow_controlled",
    "AsyncDuplexSink.close",
    "AsyncDuplexSink.aclose",
    "AsyncDuplexStream",
    "AsyncDuplexStream.call_id",
    "AsyncDuplexStream.close",
    "AsyncDuplexStream.aclose",
    "ServeHandle",
    "DuplexStream.call_id",
    "DuplexStream.close",
    "AsyncRedexFile.append",
    "AsyncRedexFile.append_batch",
    "AsyncRedexFile.read_range",
    "AsyncRedexFile.sync",
    "AsyncRedexFile.close",
    "AsyncRedexTailIter.close",
    "AsyncRedexTailIter.aclose",
    "MemoriesAdapter.store",
    "MemoriesAdapter.retag",
    "MemoriesAdapter.pin",
    "MemoriesAdapter.unpin",
    "MemoriesAdapter.delete",
    "MemoriesAdapter.watch_memories",
    "MemoriesAdapter.count",
    "MemoriesAdapter.close",
    "MemoriesAdapter.is_running",
    "AsyncTasksAdapter.create",
    "AsyncTasksAdapter.rename",
    "AsyncTasksAdapter.complete",
    "AsyncTasksAdapter.delete",
    "AsyncTasksAdapter.close",
    "AsyncTasksAdapter.is_running",
    "AsyncTasksAdapter.count",
    "AsyncMemoriesAdapter.store",
    "AsyncMemoriesAdapter.retag",
    "AsyncMemoriesAdapter.pin",
    "AsyncMemoriesAdapter.unpin",
    "AsyncMemoriesAdapter.delete",
    "AsyncMemoriesAdapter.close",
    "AsyncMemoriesAdapter.is_running",
    "AsyncMemoriesAdapter.count",
    "MemoryWatchIter.close",
    "AsyncTaskWatchIter.close",
    "AsyncTaskWatchIter.aclose",
    "AsyncDaemonRuntime.is_ready",
    "AsyncDaemonRuntime.daemon_count",
}
UNDOCUMENTED_DUNDERS = [
    ("OrvMesh", "__enter__"),
    ("OrvMesh", "__exit__"),
    ("DuplexCall", "__exit__"),
]


def test_every_public_callable_has_a_docstring():
    missing = [name for name, obj in _public_callables()
               if not _documented(obj) and name not in SIGNATURE_ONLY | UNDOCUMENTED_CLASSES | UNDOCUMENTED]
    assert missing == []


def test_the_signature_only_callables_carry_their_text_signature_alone():
    names = dict(_public_callables())
    for name in SIGNATURE_ONLY:
        obj = names[name]
        assert not _documented(obj), name
        assert obj.__text_signature__, name
    for name in UNDOCUMENTED_CLASSES:
        assert getattr(_orv, name).__doc__ is None, name
    assert _orv.IceCommands.force_restart_daemon.__doc__.startswith("Proposes force-restarting a daemon")
    assert _orv.AdminCommands.drain.__doc__ == (
        "Drain a node \u2014 start draining workloads. `drain_for_ms` is\nthe maximum drain duration in milliseconds "
        "(substrate\nhonors this as a deadline).")


def test_the_async_ice_steps_say_what_they_consume_and_resolve_to():
    simulate = _orv.AsyncIceProposal.simulate.__doc__
    assert "pre-execution preview" in simulate and "AsyncSimulatedIceProposal" in simulate
    assert "`already_simulated`" in simulate
    commit = _orv.AsyncSimulatedIceProposal.commit.__doc__
    assert "same chain-commit dict shape as the sync commit" in commit
    assert "consumed on success or on failure in the core" in commit


def test_the_members_specified_without_a_docstring_have_none():
    callables = dict(_public_callables())
    found = {name: callables[name].__doc__ for name in UNDOCUMENTED}
    found.update({f"{cls}.{name}": getattr(getattr(_orv, cls), name).__doc__ for cls, name in UNDOCUMENTED_DUNDERS})
    # A class shows an empty text, a method None.
    assert {name: doc for name, doc in found.items() if doc} == {}


def test_call_classes_carry_the_documented_texts():
    assert _orv.DuplexSink.__doc__ == "Send-half of a ``DuplexCall`` after ``into_split``."
    assert _orv.DuplexStream.__doc__ == (
        "Receive-half of a ``DuplexCall`` after ``into_split``.\nPython iterator over response chunks.")
    assert _orv.ClientStreamCall.__doc__.startswith("Open client-streaming call. ")
    assert _orv.DuplexCall.__doc__.startswith("Open duplex call. ")
    assert _orv.Cancellable.__doc__.startswith("Caller-side cancel token. ")


@pytest.mark.parametrize("name, opening", [
    ("DuplexCall.send", "Push one body chunk to the server."),
    ("AsyncDuplexCall.send", "Async push of one body chunk to the server."),
    ("AsyncDuplexSink.finish",
     "Close the upload direction (emit REQUEST_END). Consumes\nthe sink \u2014 subsequent ``send`` raises ``RpcError``."),
    ("MeshRpc.call", "Direct-addressed unary call."),
    ("AsyncMeshRpc.call", "Direct-addressed unary call."),
    ("Cancellable.is_cancelled", "`True` once cancel() has been called."),
])
def test_call_methods_open_with_their_specified_texts(name, opening):
    cls, attr = name.split(".")
    assert getattr(getattr(_orv, cls), attr).__doc__.startswith(opening)


@pytest.mark.parametrize("cls, methods", [
    ("MeshRpc", ["serve", "call", "call_service", "call_streaming", "call_service_streaming", "call_client_stream",
                 "call_duplex", "serve_client_stream", "serve_duplex", "serve_streaming", "find_service_nodes",
                 "set_observer", "metrics_snapshot"]),
    ("AsyncMeshRpc", ["serve", "serve_client_stream", "serve_duplex", "serve_streaming", "call", "call_service",
                      "find_service_nodes", "call_client_stream", "call_duplex", "call_streaming",
                      "call_service_streaming"]),
    ("ClientStreamCall", ["send", "finish", "call_id", "flow_controlled", "close", "__enter__", "__exit__"]),
    ("DuplexCall", ["send", "finish_sending", "into_split", "call_id", "flow_controlled", "close", "__enter__",
                    "__exit__"]),
    ("DuplexSink", ["send", "finish", "call_id", "flow_controlled", "close", "__enter__", "__exit__"]),
    ("DuplexStream", ["call_id", "close"]),
    ("AsyncDuplexCall", ["send", "finish_sending", "into_split", "call_id", "flow_controlled", "close", "aclose"]),
    ("AsyncDuplexSink", ["send", "finish", "call_id", "flow_controlled", "close", "aclose"]),
    ("AsyncDuplexStream", ["call_id", "close", "aclose"]),
    ("AsyncClientStreamCall", ["send", "finish", "call_id", "flow_controlled", "close", "aclose"]),
    ("ServeHandle", ["close", "is_closed", "__enter__", "__exit__"]),
])
def test_call_classes_list_their_methods_in_table_order(cls, methods):
    listed = [k for k, v in vars(getattr(_orv, cls)).items() if callable(v) and k in methods]
    assert listed == methods


@pytest.mark.parametrize("name, text", [
    ("RedexFile.append", "Append one payload. Returns the assigned sequence number."),
    ("RedexFile.tail", "Open a live tail. Returns a sync Python iterator that yields\n"
                       "events with `seq >= from_seq` (default `0`) \u2014 backfills the\n"
                       "retained range atomically, then streams live appends. Stop\n"
                       "early with `iter.close()` or let the iterator run to\n"
                       "`StopIteration` when the file closes."),
    ("OrvDb.close", "Close every enabled adapter. Idempotent."),
    ("TasksAdapter.create", "Create a new task. Returns the RedEX sequence."),
    ("TasksAdapter.rename", "Rename an existing task. No-op at fold time if `id` is unknown."),
    ("TasksAdapter.complete", "Mark a task completed."),
    ("TasksAdapter.delete", "Delete a task."),
    ("TasksAdapter.close", "Close the adapter. Idempotent."),
    ("TasksAdapter.count", "Total task count (ignores filters)."),
    ("TasksAdapter.is_running", "True if the fold task is currently running."),
    ("TasksAdapter.list_tasks", "Snapshot query. All filter args are keyword-only."),
    ("TasksAdapter.open_from_snapshot", "Open from a snapshot captured via `snapshot()`."),
    ("MemoriesAdapter.open_from_snapshot", "Open from a snapshot captured via `snapshot()`."),
    ("MemoriesAdapter.snapshot", "Capture a state snapshot for restore via `open_from_snapshot`."),
    ("AsyncTasksAdapter.snapshot", "Capture a state snapshot. Sync."),
    ("AsyncMemoryWatchIter.close",
     "Stop the iterator. Idempotent. Subsequent `__anext__` calls\nraise `StopAsyncIteration`."),
    ("TaskWatchIter.close", "Terminate the iterator. Subsequent `__next__` raises\n`StopIteration`. Idempotent."),
    ("OrvDb.tasks", "The tasks adapter, or `None` if tasks weren't enabled."),
    ("OrvDb.memories", "The memories adapter, or `None` if memories weren't enabled."),
])
def test_log_and_database_members_carry_their_specified_texts(name, text):
    cls, attr = name.split(".")
    assert getattr(getattr(_orv, cls), attr).__doc__ == text


def _public_properties():
    for name in _orv.__all__:
        obj = getattr(_orv, name)
        if not inspect.isclass(obj):
            continue
        for attr, raw in vars(obj).items():
            if not attr.startswith("_") and isinstance(
                    raw, (types.GetSetDescriptorType, types.MemberDescriptorType, property)):
                yield f"{name}.{attr}", raw


# Properties that carry no docstring, as their interface has it.
UNDOCUMENTED_PROPERTIES = {
    "RedexEvent.seq",
    "RedexEvent.payload",
    "WriteToken.origin_hash",
    "WriteToken.seq",
    "ExecuteOptions.bypass_cache",
    "AsyncDazaDeDaemonHandle.daemon_id",
    "AsyncDazaDeDaemonHandle.daemon_name",
    "AsyncMigrationHandle.origin_hash",
    "AsyncMigrationHandle.source_node",
    "AsyncMigrationHandle.target_node",
}


def test_the_property_walk_sees_the_whole_module():
    names = dict(_public_properties())
    assert {"OrvMesh.node_id", "Task.status", "StandbyGroup.buffered_event_count", "ServiceMetrics.in_flight"} <= set(names)
    assert len(names) > 250
    assert UNDOCUMENTED_PROPERTIES <= set(names)


def test_every_public_property_has_a_docstring():
    missing = [name for name, raw in _public_properties()
               if not _documented(raw) and name not in UNDOCUMENTED_PROPERTIES]
    assert missing == []


def test_the_properties_specified_without_a_docstring_have_none():
    names = dict(_public_properties())
    assert {name: names[name].__doc__ for name in UNDOCUMENTED_PROPERTIES if names[name].__doc__} == {}


@pytest.mark.parametrize("name, text", [
    ("RedexEvent.checksum", "Low-28-bit xxh3 truncation of the payload at append time."),
    ("RedexEvent.is_inline", "True if the payload was stored inline in the 20-byte entry."),
    ("WorkflowTaskState.status", "`submitted` / `running` / `waiting` / `blocked` / `done` / `failed`."),
    ("MigrationHandle.origin_hash", "64-bit origin hash of the daemon being migrated."),
    ("MigrationHandle.source_node", "Source node ID (currently hosting the daemon)."),
    ("MigrationHandle.target_node", "Target node ID (post-cutover)."),
    ("CapabilityId.provider", "The provider node qualifier (canonical spelling)."),
    ("CapabilityId.capability", "The capability / tool name."),
    ("PinStore.path", "The store's file path."),
    ("AsyncPinStore.path", "The store's file path."),
    ("PinChange.added", "Capabilities newly `approved` (display ids)."),
    ("PinChange.removed", "Capabilities no longer `approved` (display ids)."),
    ("LineageEntry.tip_seq", "Best-known tip seq for this chain, if any. Surfaces in\n"
                             "the emitted row's `seq` field (defaults to `0` when\n`None`)."),
])
def test_properties_carry_their_specified_texts(name, text):
    assert dict(_public_properties())[name].__doc__ == text
