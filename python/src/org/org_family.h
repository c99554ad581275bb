// The caller half of the org facade: OrgCredentials, OrgClient and
// AsyncOrgClient, and the mapping of org errors to the module's org
// exception types.
#pragma once

#include <cstddef>
#include <memory>

#include "core/error.h"
#include "core/function.h"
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

// The bound state of the OrgClient given as argument i, for a holder that
// keeps using it after the client is closed: the core client, sharing the
// ownership of that whole state (its node included). An object that is not
// an OrgClient (an AsyncOrgClient included) is the standard argument
// TypeError; a closed client is ValueError "org:credentials:closed: this
// OrgClient has been closed".
std::shared_ptr<orv::sdk::OrgClient> bound_org_client(Args& a, std::size_t i);

// OrgCredentials, OrgClient, AsyncOrgClient.
void register_org_classes(ModuleBuilder& m);

}  // namespace orv::py::org
