// Test helper (header only, for *_test.cpp files): what the handlers of an
// org-protected service saw — the verified callers, and how many admission
// headers reached them (none should: the path strips the proof).
#pragma once

#include <mutex>
#include <vector>

#include "rpc/request_envelope.h"
#include "rpc/server.h"

namespace orv::org::testing {

struct SeenCallers {
  std::mutex mu;
  std::vector<rpc::OrgCaller> callers;
  int admission_headers = 0;
  void saw(const rpc::HandlerContext& ctx) {
    std::lock_guard lock(mu);
    if (ctx.org_caller) callers.push_back(*ctx.org_caller);
    for (const auto& h : ctx.headers) admission_headers += h.name == rpc::kOrgAdmissionHeader;
  }
  size_t count() {
    std::lock_guard lock(mu);
    return callers.size();
  }
};

}  // namespace orv::org::testing
