// Preparing a running node for org services and org clients from Python:
// installing the adopted node authority from its directory, and a provider's
// grant audiences. Keys are read from files by the core; none passes
// through Python. Both release the interpreter lock for the file reads and
// the install.
#include <string>
#include <vector>

#include "core/convert.h"
#include "core/function.h"
#include "core/gil.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_family.h"
#include "mesh/org/org_routing_host.h"
#include "org/grant_audience_secret.h"
#include "org/org_grants.h"
#include "org/owner_state.h"

namespace orv::py::mesh {
namespace {

std::shared_ptr<orv::mesh::MeshNode> live_authority_node(Shared<OrvMeshValue>& mesh) {
  if (!mesh->node) throw runtime_error(kNodeShutDown);
  return node_keeping_runtime(*mesh);
}

Ref install_authority(PyObject*, Args& a) {
  auto mesh = a.borrow(0, orv_mesh());
  const std::string dir = a.get<PathText>(1).text;
  auto node = live_authority_node(mesh);
  auto outcome = [&]() -> Result<void, orv::org::OrgAdoptionError> {
    AllowThreads released;
    auto loaded = orv::org::OrgOwnerState::load(dir, node->identity().entity_id());
    if (!loaded) return fail(std::move(loaded.error()));
    auto installed = node->org().install_org_authority(std::move(*loaded));
    if (!installed) return installed;
    // A Python host has no construction option for emission: an adopted
    // node announces its ownership, or no org client could ever find the
    // org services it serves. The next announcement carries it.
    return node->org().enable_owner_cert_emission();
  }();
  if (!outcome) throw runtime_error("install_org_authority: " + outcome.error().message);
  return none();
}

Ref install_grant_audience(PyObject*, Args& a) {
  auto mesh = a.borrow(0, orv_mesh());
  const Bytes grant_view = a.get<Bytes>(1);
  const std::string secret_path = a.get<PathText>(2).text;
  auto node = live_authority_node(mesh);
  Runtime& runtime = mesh->guard->runtime();
  const std::vector<uint8_t> grant_bytes(grant_view.begin(), grant_view.end());
  std::string failure;
  {
    AllowThreads released;
    [&] {
      auto grant = orv::org::OrgCapabilityGrant::decode(grant_bytes);
      if (!grant) {
        failure = "provider grant did not decode: " + grant.error().message;
        return;
      }
      auto secret = orv::org::AudienceSecret::read(secret_path);
      if (!secret) {
        failure = "provider audience secret: " + secret.error().message;
        return;
      }
      auto host = node->org().org_routing();
      if (!host || !node->org().org_slots().owner_state.load()) {
        failure = "provider audience install: " +
                  orv::org::OrgAudienceError(orv::org::OrgAudienceErrorKind::NoNodeAuthority).message;
        return;
      }
      auto inserted = host->install_provider_grant_audience(*grant, std::move(*secret), node->identity().entity_id());
      if (!inserted) {
        failure = "provider audience install: " + inserted.error().message;
        return;
      }
      // The node's announcements carry the new audience from the next one
      // on; this one goes out now.
      if (*inserted && !node->is_shut_down()) orv::mesh::AnnouncementService::spawn_reannounce_task(runtime, node);
    }();
  }
  if (!failure.empty()) throw runtime_error(failure);
  return none();
}

const FunctionDecl kInstallAuthority{
    "install_org_authority",
    "install_org_authority(mesh, authority_dir)\n--\n\n"
    "Install an adopted node authority from ``authority_dir`` — the directory\n"
    "``orv node adopt`` wrote.\n\n"
    "REQUIRED before ``OrgClient.bind`` can succeed or a granted service can serve. This is node start-up "
    "(loading already-adopted files), not adoption: the mesh must have been created with the ``identity_seed`` of "
    "the identity the membership names. Installing an authority of the same org again is allowed.",
    install_authority};

const FunctionDecl kInstallGrantAudience{
    "install_provider_grant_audience",
    "install_provider_grant_audience(mesh, grant, audience_secret_path)\n--\n\n"
    "Install a provider grant audience so that a granted service can seal its envelopes, from the grant this "
    "node's org issued (wire ``bytes``) plus its\n"
    "out-of-band secret (a ``str`` PATH — the raw key never enters Python).\n\n"
    "A same-org provider does not need it. Installing the same grant again changes nothing.",
    install_grant_audience};

PyMethodDef install_authority_def = function<kInstallAuthority>();
PyMethodDef install_grant_audience_def = function<kInstallGrantAudience>();

}  // namespace

void register_org_authority_functions(ModuleBuilder& m) {
  m.add_function(install_authority_def);
  m.add_function(install_grant_audience_def);
}

}  // namespace orv::py::mesh
