// The real x402 peers of tests/x402 (an @x402/express resource server and
// an @x402/core facilitator, on 127.0.0.1), started once per test binary.
#pragma once

#include <memory>
#include <string>

#include "common/json.h"
#include "payments/child_process.h"

namespace orv::payments::testing {

class X402Peers {
 public:
  // The running peers; fails the calling test when they cannot start.
  static X402Peers& get();
  std::string resource(std::string_view path) const;
  std::string facilitator_url() const;
  // GET /stats of the resource server or the facilitator.
  json::Value resource_stats() const;
  json::Value facilitator_stats() const;

 private:
  std::unique_ptr<ChildProcess> node_;
  int resource_port_ = 0;
  int facilitator_port_ = 0;
};

}  // namespace orv::payments::testing
