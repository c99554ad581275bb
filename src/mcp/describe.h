// "mcp.bridge.describe": the wrap side answers a caller with the full
// records of the bridged tools its live sessions admit it to; the request
// may narrow the answer to one tool id.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/json.h"
#include "mcp/bridged_tool.h"
#include "mcp/invoke.h"
#include "rpc/server.h"

namespace orv::mcp {

inline constexpr std::string_view kDescribeService = "mcp.bridge.describe";

struct DescribeRequest {
  std::optional<std::string> tool_id;
};
// {} or {"tool_id":"..."}, compact.
std::string write_describe_request(const DescribeRequest& r);
// An empty body is a request without a tool id. Errors are the reader's.
Result<DescribeRequest, json::Error> read_describe_request(std::string_view body);

// {"tools":[...]}
std::string write_describe_response(const std::vector<BridgedToolInfo>& tools);
// The "tools" list of a reply body, in reply order.
Result<std::vector<BridgedToolInfo>, json::Error> read_describe_response(std::string_view body);

struct CatalogEntry {
  std::vector<BridgedToolInfo> tools;
  AdmissionScope scope;
};
using CatalogSnapshot = std::vector<CatalogEntry>;

// The node-wide describe catalog: an immutable snapshot swapped whole, so
// a reader never sees a half-built one. The lock is held only to copy or
// swap the pointer.
class WrapCatalog {
 public:
  std::shared_ptr<const CatalogSnapshot> snapshot() const;
  void replace(std::shared_ptr<const CatalogSnapshot> next);

  // The handler's decision for one request (body, caller's origin hash).
  rpc::HandlerOutcome describe(std::span<const uint8_t> body, uint64_t caller_origin) const;

 private:
  mutable std::shared_mutex mu_;
  std::shared_ptr<const CatalogSnapshot> current_ = std::make_shared<const CatalogSnapshot>();
};

}  // namespace orv::mcp
