// The caller half of the org facade: OrgCredentials, OrgClient and
// AsyncOrgClient, and the mapping of org errors to the module's org
// exception types.
#pragma once

#include <functional>
#include <memory>

#include "core/error.h"
#include "core/module_builder.h"
#include "rpc/rpc_error.h"
#include "sdk/org_error.h"

namespace orv::sdk {
class OrgClient;
}  // namespace orv::sdk

namespace orv::py::org {

// The exception an org error reaches Python as: OrgCredentialsError,
// OrgDiscoveryError, OrgAdmissionDeniedError, or OrgError itself for any
// other RPC failure. The message is "org:{domain}:{kind}: {text}", and just
// "org:admission_denied:{kind}" for a provider's refusal, which never
// carries the provider's own words.
Error org_error_exception(const orv::sdk::OrgError& e);
// A failed RPC of an org call, in the same vocabulary.
Error org_rpc_error_exception(const orv::rpc::RpcError& e);

// OrgCredentials, OrgClient, AsyncOrgClient.
void register_org_classes(ModuleBuilder& m);

// What an OrgClient (or subclass) instance presents, read at each use: its
// core client while it is open, nothing once it was closed. TypeError for
// any other object; ValueError with the closed text when it is closed now.
std::function<std::shared_ptr<orv::sdk::OrgClient>()> org_client_source(PyObject* obj);

}  // namespace orv::py::org
