"""Every public callable of _orv says what it does: the module's classes and
functions, and each method, static method and class method a class defines,
carry a docstring beyond their text signature (help() and the stubs show
it)."""

import inspect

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
}
# Classes whose interface gives them no docstring at all.
UNDOCUMENTED_CLASSES = {"IceCommands", "IceProposal", "SimulatedIceProposal", "AuditStream", "StatusSummaryStream",
                        "FailureStream", "ForkGroup", "StandbyGroup"}
# Members that carry no docstring at all, as their interface has it.
UNDOCUMENTED = {
    "AsyncOrvMesh.discovered_nodes",
}
UNDOCUMENTED_DUNDERS = [
    ("OrvMesh", "__enter__"),
    ("OrvMesh", "__exit__"),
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


def test_the_members_specified_without_a_docstring_have_none():
    callables = dict(_public_callables())
    found = {name: callables[name].__doc__ for name in UNDOCUMENTED}
    found.update({f"{cls}.{name}": getattr(getattr(_orv, cls), name).__doc__ for cls, name in UNDOCUMENTED_DUNDERS})
    assert found == {name: None for name in found}


def test_call_classes_carry_the_documented_texts():
    assert _orv.DuplexSink.__doc__ == "Send-half of a ``DuplexCall`` after ``into_split``."
    assert _orv.DuplexStream.__doc__ == (
        "Receive-half of a ``DuplexCall`` after ``into_split``.\nPython iterator over response chunks.")
    assert _orv.ClientStreamCall.__doc__.startswith("Open client-streaming call. ")
    assert _orv.DuplexCall.__doc__.startswith("Open duplex call. ")
    assert _orv.Cancellable.__doc__.startswith("Caller-side cancel token. ")
