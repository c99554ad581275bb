#include <string>

#include "core/exceptions.h"
#include "org/org_family.h"

namespace orv::py::org {

Error org_error_exception(const orv::sdk::OrgError& e) {
  using orv::sdk::OrgErrorFamily;
  switch (e.family) {
    case OrgErrorFamily::Credentials:
      return error(Exc::OrgCredentialsError, e.face_text());
    case OrgErrorFamily::Discovery:
      return error(Exc::OrgDiscoveryError, e.face_text());
    case OrgErrorFamily::AdmissionDenied:
      // Three coarse buckets by design: a precise remote reason would tell a
      // prober which part of its credentials failed.
      return error(Exc::OrgAdmissionDeniedError, "org:admission_denied:" + std::string(e.kind_name()));
    case OrgErrorFamily::Rpc:
      break;
  }
  return error(Exc::OrgError, e.face_text());
}

Error org_rpc_error_exception(const orv::rpc::RpcError& e) {
  return org_error_exception(orv::sdk::org_error_from_rpc(e));
}

}  // namespace orv::py::org
