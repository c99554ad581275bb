// Enrollment served on an operator's node: "orv.mesh.enroll" takes a join
// request and "orv.mesh.renew" a renewal request; both always answer a
// success carrying a join outcome, so a device always learns why it was
// refused. Closing the handle withdraws both services.
#pragma once

#include <cstdint>
#include <memory>

#include "mesh/rpc/mesh_rpc.h"
#include "sdk/operator_enrollment.h"

namespace orv::sdk {

inline constexpr std::string_view kEnrollService = "orv.mesh.enroll";
inline constexpr std::string_view kRenewService = "orv.mesh.renew";

class EnrollmentServeHandle {
 public:
  EnrollmentServeHandle() = default;
  EnrollmentServeHandle(mesh::ServeHandle enroll, mesh::ServeHandle renew)
      : enroll_(std::move(enroll)), renew_(std::move(renew)) {}
  void stop() {
    enroll_.close();
    renew_.close();
  }
  bool is_open() const { return enroll_.is_open(); }

 private:
  mesh::ServeHandle enroll_;
  mesh::ServeHandle renew_;
};

struct EnrollmentService {
  std::shared_ptr<OperatorEnrollment> op;
  uint64_t grant_ttl_secs = 0;
  uint8_t max_depth = kDefaultGrantDepth;

  // Registers both services on the started node. Callers get their replies
  // on per-caller channels, so the node's channel policy is made permissive.
  static Result<EnrollmentServeHandle, rpc::ServeError> serve(const std::shared_ptr<mesh::MeshNode>& node,
                                                              std::shared_ptr<OperatorEnrollment> op,
                                                              uint64_t grant_ttl_secs,
                                                              uint8_t max_depth = kDefaultGrantDepth,
                                                              Runtime* runtime = nullptr);
};

}  // namespace orv::sdk
