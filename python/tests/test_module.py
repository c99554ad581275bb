"""Import of the extension: module object, registration order, re-import."""

import os
import subprocess
import sys
import textwrap

import pytest

import orv
from orv import _orv

# The exception types and constants in registration order; class families
# add their classes and functions around them.
REGISTERED_ORDER = [
    "BackpressureError", "NotConnectedError", "SessionSupersededError", "ChannelError", "ChannelAuthError",
    "PinsError",
    "IdentityError", "TokenError",
    "RevocationRegistry",
    "GATEWAY_DELEGATION_CHANNEL",
    "OrgError", "OrgCredentialsError", "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgUnclassifiedError",
    "SubnetProvisionError",
    "PaymentRefused", "JournalOwnedElsewhere",
    "DaduzoError", "OrvDbError", "RedexError",
    "RpcError", "RpcNoRouteError", "RpcTimeoutError", "RpcServerError", "RpcTransportError", "RpcCodecError",
    "RpcAppError", "RpcCancelledError", "RpcCapabilityDeniedError",
    "DUZARIRAD_BLOB_TREE_SUPPORTED", "DUZARIRAD_BLOB_CDC_SUPPORTED", "DUZARIRAD_BLOB_ERASURE_SUPPORTED",
    "DUZARIRAD_BLOB_BANDWIDTH_CLASS_SUPPORTED",
    "BlobError",
    "TransferError",
    "DaemonError", "MigrationError",
    "GroupError",
    "ZazuVuError",
    "DazaDeSdkError",
    "RegistryClientError", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
    "FoldQueryClientError", "UnknownFoldKind",
    "DeckSdkError",
]

# Every registered name, in the module's registration order: the 147
# classes, 43 exception types, 5 constants and 44 functions.
ALL_IN_ORDER = [
    "Orv", "IngestResult", "StoredEvent", "PollResponse", "Stats", "OrvKeypair", "RedisStreamDedup",
    "generate_orv_keypair", "OrvMesh", "StreamInbox", "StreamData", "OrvStream", "OrvStreamStats", "AsyncOrvMesh",
    "AsyncOrvStream", "BackpressureError", "NotConnectedError", "SessionSupersededError", "ChannelError",
    "ChannelAuthError", "CapabilityId", "ConsentPolicy", "PinStore", "AsyncPinStore", "AsyncPinWatcher",
    "PinChange", "credential_requires_consent", "default_pin_store_path", "PinsError", "classify_mcp_server",
    "lower_mcp_tool", "CapabilityGateway", "AsyncCapabilityGateway", "PaymentHttpClient", "AsyncPaymentHttpClient",
    "build_pricing_terms", "PaymentProvider", "Identity", "parse_token", "verify_token", "verify_signature",
    "token_is_expired", "delegate_token", "channel_hash", "stream_id_from_label", "normalize_gpu_vendor",
    "IdentityError", "TokenError", "DelegationChain", "RevocationRegistry", "derive_child_identity",
    "default_revocation_store_path", "GATEWAY_DELEGATION_CHANNEL", "InviteToken", "JoinRequest", "JoinOutcome",
    "DeviceRecord", "OperatorEnrollment", "EnrollmentServeHandle", "DeviceEnrollment", "fingerprint",
    "OrgCredentials", "OrgClient", "AsyncOrgClient", "OrgServeHandle", "serve_org", "serve_org_streaming",
    "serve_org_client_stream", "serve_org_duplex", "install_org_authority", "install_provider_grant_audience",
    "OrgError", "OrgCredentialsError", "OrgDiscoveryError", "OrgAdmissionDeniedError", "OrgUnclassifiedError",
    "serve_subnet_exported", "install_subnet_gateway_credentials", "declare_subnet_boundaries",
    "apply_subnet_control_fact", "SubnetProvisionError", "LocalPublicationHandle", "A2aServeHandle",
    "PaymentRefused", "JournalOwnedElsewhere", "Redex", "RedexFile", "RedexTailIter", "AsyncRedexFile",
    "AsyncRedexTailIter", "RedexEvent", "WriteToken", "Task", "TasksAdapter", "TaskWatchIter", "AsyncTasksAdapter",
    "AsyncTaskWatchIter", "WorkflowAdapter", "WorkflowTaskState", "WorkflowStatusCounts", "ShardGroup",
    "JoinResult", "TriggerEngine", "TriggerAction", "Memory", "MemoriesAdapter", "MemoryWatchIter",
    "AsyncMemoriesAdapter", "AsyncMemoryWatchIter", "AsyncToolWatchIter", "OrvDb", "DaduzoError", "OrvDbError",
    "RedexError", "MeshRpc", "AsyncMeshRpc", "ClientStreamCall", "DuplexCall", "DuplexSink", "DuplexStream",
    "RequestStreamRecv", "ResponseSinkSend", "AsyncRpcStream", "AsyncClientStreamCall", "AsyncDuplexCall",
    "AsyncDuplexSink", "AsyncDuplexStream", "ServeHandle", "RpcStream", "Cancellable", "RpcCallEvent",
    "ServiceMetrics", "RpcMetricsSnapshot", "RpcError", "RpcNoRouteError", "RpcTimeoutError", "RpcServerError",
    "RpcTransportError", "RpcCodecError", "RpcAppError", "RpcCancelledError", "RpcCapabilityDeniedError",
    "BlobRef", "BandwidthClass", "ChunkingStrategy", "Encoding", "MeshBlobAdapter", "AsyncMeshBlobAdapter",
    "DUZARIRAD_BLOB_TREE_SUPPORTED", "DUZARIRAD_BLOB_CDC_SUPPORTED", "DUZARIRAD_BLOB_ERASURE_SUPPORTED",
    "DUZARIRAD_BLOB_BANDWIDTH_CLASS_SUPPORTED", "register_filesystem_blob_adapter", "register_blob_adapter",
    "unregister_blob_adapter", "blob_adapter_registered", "blob_adapter_ids", "blob_publish", "blob_resolve",
    "async_blob_publish", "async_blob_resolve", "BlobError", "TransferControl", "TransferHeader", "TransferError",
    "transfer_stream_id", "is_transfer_stream_id", "next_transfer_stream_id", "serve_blob_transfer", "fetch_blob",
    "fetch_blob_discovered", "store_dir", "fetch_dir", "DaemonRuntime", "DaemonHandle", "CausalEvent",
    "MigrationHandle", "MigrationPhasesIter", "AsyncDaemonRuntime", "AsyncMigrationHandle", "DaemonError",
    "MigrationError", "ReplicaGroup", "ForkGroup", "StandbyGroup", "GroupError", "MeshQuery", "ResultRow",
    "ExecuteOptions", "CachePolicy", "InMemoryChainReader", "MeshQueryRunner", "AsyncMeshQueryRunner",
    "AggregateResult", "GroupKey", "JoinedRow", "WindowBoundary", "LineageEntry", "Predicate", "QueryBuilder",
    "ZazuVuError", "DazaDeDaemonSdk", "DazaDeDaemonHandle", "AsyncDazaDeDaemonSdk", "AsyncDazaDeDaemonHandle",
    "DazaDeSdkError", "RegistryClient", "FoldQueryClient", "AsyncRegistryClient", "AsyncFoldQueryClient",
    "RegistryClientError", "UnknownTemplate", "DuplicateGroupName", "SpawnRejected", "SpawnNotSupported",
    "FoldQueryClientError", "UnknownFoldKind", "DeckClient", "AdminCommands", "SnapshotStream",
    "StatusSummaryStream", "AsyncSnapshotStream", "AsyncStatusSummaryStream", "AsyncDeckClient",
    "AsyncAdminCommands", "AsyncIceCommands", "AsyncIceProposal", "AsyncSimulatedIceProposal", "OperatorIdentity",
    "LogStream", "FailureStream", "AuditQuery", "AuditStream", "IceCommands", "IceProposal",
    "SimulatedIceProposal", "OperatorRegistry", "AdminVerifier", "DeckSdkError",
]


CONSTANTS = {
    "GATEWAY_DELEGATION_CHANNEL": "orv.mcp.capability-invoke",
    "DUZARIRAD_BLOB_TREE_SUPPORTED": "duzarirad:blob-tree-supported",
    "DUZARIRAD_BLOB_CDC_SUPPORTED": "duzarirad:blob-cdc-supported",
    "DUZARIRAD_BLOB_ERASURE_SUPPORTED": "duzarirad:blob-erasure-supported",
    "DUZARIRAD_BLOB_BANDWIDTH_CLASS_SUPPORTED": "duzarirad:blob-bandwidth-class-supported",
}


def test_module_object():
    assert _orv.__doc__ == "Orv Python module."
    assert _orv.__version__ == "0.37.1"
    assert "__version__" not in _orv.__all__


def test_all_lists_every_name_once_in_registration_order():
    names = _orv.__all__
    assert isinstance(names, list)
    assert len(names) == len(set(names))
    assert [n for n in names if n in REGISTERED_ORDER] == REGISTERED_ORDER
    for n in names:
        assert hasattr(_orv, n)
    assert "_drain_blob_adapters" not in names


def test_all_is_the_registration_table():
    assert len(ALL_IN_ORDER) == 239
    assert _orv.__all__ == ALL_IN_ORDER


def test_the_package_exports_the_module_in_its_order():
    assert orv.__all__[:len(ALL_IN_ORDER)] == ALL_IN_ORDER
    for n in orv.__all__:
        assert hasattr(orv, n), n


def test_normalize_gpu_vendor():
    assert orv.normalize_gpu_vendor("NVIDIA") == "nvidia"
    assert _orv.normalize_gpu_vendor("AMD") == "amd"
    assert _orv.normalize_gpu_vendor(vendor="apple") == "apple"
    assert _orv.normalize_gpu_vendor("GeForce") == "unknown"
    assert _orv.normalize_gpu_vendor(" nvidia") == "unknown"
    assert _orv.normalize_gpu_vendor.__doc__ == "Normalize a GPU vendor string to its canonical lowercase form."
    with pytest.raises(TypeError):
        _orv.normalize_gpu_vendor(3)


def test_constants():
    for name, value in CONSTANTS.items():
        assert getattr(_orv, name) == value
        assert type(getattr(_orv, name)) is str


def test_package_star_import_follows_all():
    ns = {}
    exec("from orv._orv import *", ns)
    assert set(ns) - {"__builtins__"} == set(_orv.__all__)


def test_reimport_gives_a_new_module_over_the_same_classes():
    script = textwrap.dedent(
        """
        import importlib, os, sys, time

        def runtime_threads():
            names = []
            for tid in os.listdir("/proc/self/task"):
                try:
                    with open(f"/proc/self/task/{tid}/comm") as f:
                        names.append(f.read().strip())
                except FileNotFoundError:
                    pass
            return names.count("orv-py-async")

        import orv._orv as first
        end = time.monotonic() + 30
        while runtime_threads() < os.cpu_count() and time.monotonic() < end:
            time.sleep(0.001)
        threads = runtime_threads()
        contents = {n: getattr(first, n) for n in first.__all__}
        del sys.modules["orv._orv"]
        second = importlib.import_module("orv._orv")
        assert second is not first
        assert second.__all__ == first.__all__
        assert second.__all__ is not first.__all__
        for n, obj in contents.items():
            if isinstance(obj, type):
                assert getattr(second, n) is obj, n
            elif callable(obj):
                # Functions are bound to their own module object.
                again = getattr(second, n)
                assert again.__name__ == obj.__name__ and again.__self__ is second, n
            else:
                assert getattr(second, n) == obj, n
        assert second.__version__ == first.__version__
        # The binding runtime of the first import is reused, not rebuilt.
        assert runtime_threads() == threads == os.cpu_count(), (runtime_threads(), threads)
        print("ok")
        """
    )
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    assert out.stdout.strip() == "ok"


def test_package_reexports():
    for name in _orv.__all__:
        assert getattr(orv, name) is getattr(_orv, name)


def test_exit_hook_runs_once_per_registration():
    # The test extension hands one function to atexit, the way the module
    # registers its exit hook; it is not a module attribute.
    env = dict(os.environ, ORV_TESTEXT_ATEXIT="")
    script = "import _orv_testext as t\nassert not hasattr(t, '_atexit_probe')\n"
    out = subprocess.run([sys.executable, "-c", script], capture_output=True, text=True, timeout=60, env=env)
    assert out.returncode == 0, out.stderr
    assert out.stderr == "atexit probe ran\n"
