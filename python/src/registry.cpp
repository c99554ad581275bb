// The contents of the _orv module: the steps that add each family's
// classes, exception types, constants and functions, and the one order in
// which the module then lists them.
#include <iterator>

#include "a2a/a2a_family.h"
#include "blob/blob_family.h"
#include "bus/bus.h"
#include "compute/compute_family.h"
#include "core/exceptions.h"
#include "core/module_builder.h"
#include "db/db_family.h"
#include "dazade/dazade_family.h"
#include "identity/identity_family.h"
#include "mesh/mesh_family.h"
#include "mcp/mcp_family.h"
#include "mesh/rpc/rpc_family.h"
#include "org/org_family.h"
#include "payments/payments_family.h"
#include "pins/pins_family.h"
#include "query/query_family.h"
#include "redex/redex_family.h"

namespace orv::py {
namespace {

// The small functions from here on wrap a few names each in the one signature kSteps accepts, so
// exceptions and constants can be slotted between the class steps of their families.
void stream_exceptions(ModuleBuilder& m) {
  // These five follow "AsyncOrvStream" in kRegistrationOrder in this same order. Another exception
  // type added here also needs its name in that list.
  m.add_exceptions({Exc::BackpressureError, Exc::NotConnectedError, Exc::SessionSupersededError, Exc::ChannelError,
                    Exc::ChannelAuthError});
}

// Runs right after pins::register_consent_classes. In the listing PinsError closes the pins group,
// behind default_pin_store_path.
void pins_exceptions(ModuleBuilder& m) { m.add_exception(Exc::PinsError); }

// Both names are listed straight after normalize_gpu_vendor, which is why this step stands behind
// the GPU vendor function and not beside the first identity step.
void identity_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::IdentityError, Exc::TokenError}); }

// The first string is the name Python code imports and the second is its value. Only the name
// appears in kRegistrationOrder, so a changed value would not be noticed by the check on names.
void gateway_constant(ModuleBuilder& m) { m.add_string("GATEWAY_DELEGATION_CHANNEL", "orv.mcp.capability-invoke"); }

// Runs once the organisation classes, the authority functions and the serve functions have been
// added, matching the listing, where these types end the organisation group.
void org_exceptions(ModuleBuilder& m) {
  m.add_exceptions({Exc::OrgError, Exc::OrgCredentialsError, Exc::OrgDiscoveryError, Exc::OrgAdmissionDeniedError,
                    Exc::OrgUnclassifiedError});
}

// Kept apart from the organisation errors because the subnet functions are registered between the
// two, and the listing has the same shape.
void subnet_exceptions(ModuleBuilder& m) { m.add_exception(Exc::SubnetProvisionError); }

// Stands behind the a2a step and not beside the payments steps, which run much earlier. The
// listing agrees: these two names come after A2aServeHandle and directly before Redex.
void payment_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::PaymentRefused, Exc::JournalOwnedElsewhere}); }

// One step serves both the event log and the database, so it comes after the redex and db class
// steps. RedexError, the type redex_error builds, is therefore added here and not by
// register_redex_classes.
void storage_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::DaduzoError, Exc::OrvDbError, Exc::RedexError}); }

// Follows mesh::register_rpc_classes, and its nine names are listed behind RpcMetricsSnapshot in
// the order given here.
void rpc_exceptions(ModuleBuilder& m) {
  m.add_exceptions({Exc::RpcError, Exc::RpcNoRouteError, Exc::RpcTimeoutError, Exc::RpcServerError,
                    Exc::RpcTransportError, Exc::RpcCodecError, Exc::RpcAppError, Exc::RpcCancelledError,
                    Exc::RpcCapabilityDeniedError});
}

// Each value can be read off its name: lower-case it, turn the first underscore into a colon and
// the others into hyphens. DUZARIRAD_BLOB_TREE_SUPPORTED becomes duzarirad:blob-tree-supported.
// The strings are written out by hand, so nothing enforces the pattern.
void blob_constants(ModuleBuilder& m) {
  m.add_string("DUZARIRAD_BLOB_TREE_SUPPORTED", "duzarirad:blob-tree-supported");
  m.add_string("DUZARIRAD_BLOB_CDC_SUPPORTED", "duzarirad:blob-cdc-supported");
  m.add_string("DUZARIRAD_BLOB_ERASURE_SUPPORTED", "duzarirad:blob-erasure-supported");
  // The longest of the four follows the same pattern, with BANDWIDTH_CLASS becoming
  // bandwidth-class.
  m.add_string("DUZARIRAD_BLOB_BANDWIDTH_CLASS_SUPPORTED", "duzarirad:blob-bandwidth-class-supported");
}

// Comes after register_blob_functions while the constants come before it, so the blob functions
// sit between the two in the steps as they do in the listing.
void blob_exceptions(ModuleBuilder& m) { m.add_exception(Exc::BlobError); }

// Part of the transfer group: its classes come before, its functions after.
void transfer_exceptions(ModuleBuilder& m) { m.add_exception(Exc::TransferError); }

// Covers both halves of what is listed before it, the daemon names and the migration names, so a
// single step follows compute::register_compute_classes.
void daemon_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::DaemonError, Exc::MigrationError}); }

// Separate from the daemon errors because the group classes have a step of their own; GroupError
// is listed right after StandbyGroup.
void group_exceptions(ModuleBuilder& m) { m.add_exception(Exc::GroupError); }

// Belongs to query::register_query_classes only. The client classes, also in the query namespace,
// are registered later and have their errors in aggregator_exceptions.
void query_exceptions(ModuleBuilder& m) { m.add_exception(Exc::ZazuVuError); }

// DazaDeSdkError is a different type from the DeckSdkError added by deck_exceptions, though both
// steps sit near the dazade family; the listing keeps them in separate groups.
void dazade_exceptions(ModuleBuilder& m) { m.add_exception(Exc::DazaDeSdkError); }

// Serves the registry client and the fold query client together, so it runs after
// query::register_client_classes has added both.
void aggregator_exceptions(ModuleBuilder& m) {
  // The order repeats the listing: the registry and spawn errors come first, then the two for fold
  // queries.
  m.add_exceptions({Exc::RegistryClientError, Exc::UnknownTemplate, Exc::DuplicateGroupName, Exc::SpawnRejected,
                    Exc::SpawnNotSupported, Exc::FoldQueryClientError, Exc::UnknownFoldKind});
}

// The last step to run, and DeckSdkError is also the last name in kRegistrationOrder. A family
// added after this one extends the end of both tables.
void deck_exceptions(ModuleBuilder& m) { m.add_exception(Exc::DeckSdkError); }

// Steps of class families that have not landed yet are marked where they go.
const RegistrationStep kSteps[] = {
    bus::register_bus_classes,
    mesh::register_mesh_classes,
    mesh::register_stream_classes,
    mesh::register_nat_methods,
    mesh::register_tool_classes,
    mesh::register_aggregation_methods,
    mesh::register_placement_methods,
    mesh::register_enrollment_methods,
    // the rest of the mesh node classes (.. AsyncOrvStream)
    stream_exceptions,
    pins::register_consent_classes,
    pins_exceptions,
    mcp::register_mcp_functions,
    payments::register_gateway_classes,
    payments::register_payment_http_classes,
    payments::register_provider_classes,
    identity::register_identity_and_token_functions,
    bus::register_stream_id_function,
    mesh::register_gpu_vendor_function,
    identity_exceptions,
    identity::register_delegation_chain,
    identity::register_revocation_registry,
    identity::register_key_functions,
    gateway_constant,
    identity::register_invite_token,
    identity::register_join_classes,
    identity::register_operator_enrollment,
    identity::register_device_enrollment,
    // enrollment classes (DeviceRecord .. DeviceEnrollment)
    identity::register_fingerprint_function,
    org::register_org_classes,
    mesh::register_org_authority_functions,
    mesh::register_org_serve,
    org_exceptions,
    mesh::register_subnet_exported_serve,
    mesh::register_subnet_functions,
    subnet_exceptions,
    mcp::register_publication,
    a2a::register_a2a_classes,
    payment_exceptions,
    redex::register_redex_classes,
    db::register_db_classes,
    db::register_workflow_classes,
    // tasks, memories, workflow and trigger classes, OrvDb
    storage_exceptions,
    mesh::register_rpc_classes,
    rpc_exceptions,
    blob::register_blob_classes,
    blob::register_mesh_blob_classes,
    blob_constants,
    blob::register_blob_functions,
    blob_exceptions,
    blob::register_transfer_classes,
    transfer_exceptions,
    blob::register_transfer_functions,
    blob::register_dir_functions,
    blob::register_blob_exit_hook,
    compute::register_compute_classes,
    daemon_exceptions,
    compute::register_group_classes,
    group_exceptions,
    query::register_query_classes,
    query_exceptions,
    // DazaDE SDK classes
    dazade_exceptions,
    query::register_client_classes,
    aggregator_exceptions,
    dazade::register_deck_classes,
    deck_exceptions,
};

// The module's names in the order __all__ lists them: its classes, exception
// types, constants and functions, group by group. The steps above may add
// them in any order; a name missing here, or never added, fails the import.
constexpr std::string_view kRegistrationOrder[] = {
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
};

}  // namespace

// The span views a table with static storage, so it stays valid for the life of the process. Its
// length comes from the array itself, so a new step needs no count to be updated.
std::span<const RegistrationStep> registration_steps() { return {std::begin(kSteps), std::end(kSteps)}; }

// A view of the name table, as above; the string_views in it point at literals, so callers may
// keep them without copying. It is separate from the steps because running order and listing order
// are allowed to differ.
std::span<const std::string_view> registration_order() {
  return {std::begin(kRegistrationOrder), std::end(kRegistrationOrder)};
}

}  // namespace orv::py
