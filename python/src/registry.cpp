// The contents of the _orv module in registration order. __all__ follows
// this order, so a class family adds its step at its fixed place in the list
// below, and nowhere else.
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
#include "mesh/rpc_family.h"
#include "org/org_family.h"
#include "payments/payments_family.h"
#include "pins/pins_family.h"
#include "query/query_family.h"
#include "redex/redex_family.h"

namespace orv::py {
namespace {

void stream_exceptions(ModuleBuilder& m) {
  m.add_exceptions({Exc::BackpressureError, Exc::NotConnectedError, Exc::SessionSupersededError, Exc::ChannelError,
                    Exc::ChannelAuthError});
}

void pins_exceptions(ModuleBuilder& m) { m.add_exception(Exc::PinsError); }

void identity_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::IdentityError, Exc::TokenError}); }

void gateway_constant(ModuleBuilder& m) { m.add_string("GATEWAY_DELEGATION_CHANNEL", "orv.mcp.capability-invoke"); }

void org_exceptions(ModuleBuilder& m) {
  m.add_exceptions({Exc::OrgError, Exc::OrgCredentialsError, Exc::OrgDiscoveryError, Exc::OrgAdmissionDeniedError,
                    Exc::OrgUnclassifiedError});
}

void subnet_exceptions(ModuleBuilder& m) { m.add_exception(Exc::SubnetProvisionError); }

void payment_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::PaymentRefused, Exc::JournalOwnedElsewhere}); }

void storage_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::DaduzoError, Exc::OrvDbError, Exc::RedexError}); }

void rpc_exceptions(ModuleBuilder& m) {
  m.add_exceptions({Exc::RpcError, Exc::RpcNoRouteError, Exc::RpcTimeoutError, Exc::RpcServerError,
                    Exc::RpcTransportError, Exc::RpcCodecError, Exc::RpcAppError, Exc::RpcCancelledError,
                    Exc::RpcCapabilityDeniedError});
}

void blob_constants(ModuleBuilder& m) {
  m.add_string("DUZARIRAD_BLOB_TREE_SUPPORTED", "duzarirad:blob-tree-supported");
  m.add_string("DUZARIRAD_BLOB_CDC_SUPPORTED", "duzarirad:blob-cdc-supported");
  m.add_string("DUZARIRAD_BLOB_ERASURE_SUPPORTED", "duzarirad:blob-erasure-supported");
  m.add_string("DUZARIRAD_BLOB_BANDWIDTH_CLASS_SUPPORTED", "duzarirad:blob-bandwidth-class-supported");
}

void blob_exceptions(ModuleBuilder& m) { m.add_exception(Exc::BlobError); }

// Part of the transfer group: its classes come before, its functions after.
void transfer_exceptions(ModuleBuilder& m) { m.add_exception(Exc::TransferError); }

void daemon_exceptions(ModuleBuilder& m) { m.add_exceptions({Exc::DaemonError, Exc::MigrationError}); }

void group_exceptions(ModuleBuilder& m) { m.add_exception(Exc::GroupError); }

void query_exceptions(ModuleBuilder& m) { m.add_exception(Exc::ZazuVuError); }

void dazade_exceptions(ModuleBuilder& m) { m.add_exception(Exc::DazaDeSdkError); }

void aggregator_exceptions(ModuleBuilder& m) {
  m.add_exceptions({Exc::RegistryClientError, Exc::UnknownTemplate, Exc::DuplicateGroupName, Exc::SpawnRejected,
                    Exc::SpawnNotSupported, Exc::FoldQueryClientError, Exc::UnknownFoldKind});
}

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
    // normalize_gpu_vendor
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

}  // namespace

std::span<const RegistrationStep> registration_steps() { return {std::begin(kSteps), std::end(kSteps)}; }

}  // namespace orv::py
