/*
 * Answers describe requests on the wrap side and holds the request and response formats that both
 * sides use. WrapCatalog::describe takes one snapshot, keeps the entries whose scope admits the
 * caller, then parses the body and copies out the tools that match the optional id. replace
 * installs a new snapshot under the exclusive lock, while requests already running finish on the
 * one they hold.
 */
#include "mcp/describe.h"

#include <mutex>

#include "common/json_record.h"

namespace orv::mcp {
namespace {

std::vector<uint8_t> bytes_of(std::string_view s) { return {s.begin(), s.end()}; }

struct DescribeResponse {
  std::vector<BridgedToolInfo> tools;
};
void decode_json(const json::Node& n, DescribeResponse& out) {
  json::RecordReader r(n, "struct DescribeResponse", 1);
  out.tools = r.required<std::vector<BridgedToolInfo>>("tools");
}

}  // namespace

void decode_json(const json::Node& n, DescribeRequest& out) {
  json::RecordReader r(n, "struct DescribeRequest", 1);
  out.tool_id = r.or_default<std::optional<std::string>>("tool_id");
}

std::string write_describe_request(const DescribeRequest& r) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (r.tool_id) w.key("tool_id").value(*r.tool_id);
  w.end_object();
  return out;
}

Result<DescribeRequest, json::Error> read_describe_request(std::string_view body) {
  // Handled before json::read, since empty text is not a JSON document.
  if (body.empty()) return DescribeRequest{};
  return json::read<DescribeRequest>(body);
}

std::string write_describe_response(const std::vector<BridgedToolInfo>& tools) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("tools").begin_array();
  for (const auto& t : tools) write_bridged_tool(w, t);
  w.end_array();
  w.end_object();
  return out;
}

Result<std::vector<BridgedToolInfo>, json::Error> read_describe_response(std::string_view body) {
  auto r = json::read<DescribeResponse>(body, kBridgedReaderDepth);
  if (!r) return fail(std::move(r.error()));
  return std::move(r->tools);
}

std::shared_ptr<const CatalogSnapshot> WrapCatalog::snapshot() const {
  std::shared_lock lock(mu_);
  return current_;
}

void WrapCatalog::replace(std::shared_ptr<const CatalogSnapshot> next) {
  std::unique_lock lock(mu_);
  current_ = std::move(next);
}

rpc::HandlerOutcome WrapCatalog::describe(std::span<const uint8_t> body, uint64_t caller_origin) const {
  // Held for the whole call: admitting stores raw pointers into the snapshot, and replace may drop
  // the catalog's own reference meanwhile.
  const auto snap = snapshot();
  std::vector<const CatalogEntry*> admitting;
  for (const auto& entry : *snap) {
    if (entry.scope.admits(caller_origin)) admitting.push_back(&entry);
  }
  // Admission comes before parsing, so a caller admitted nowhere gets the owner-scope status even
  // when its body is malformed.
  if (admitting.empty()) return rpc::HandlerAppError{status::kOwnerScope, bytes_of(kOwnerScopeMessage)};
  const std::string_view text(reinterpret_cast<const char*>(body.data()), body.size());
  auto request = read_describe_request(text);
  if (!request) {
    return rpc::HandlerAppError{status::kBadRequest, bytes_of("invalid describe request: " + request.error().to_string())};
  }
  std::vector<BridgedToolInfo> kept;
  for (const auto* entry : admitting) {
    for (const auto& t : entry->tools) {
      // An id that matches nothing leaves kept empty, and the reply is still kOk with an empty
      // list; MeshGateway::describe turns that into NotFound.
      if (!request->tool_id || t.tool_id == *request->tool_id) kept.push_back(t);
    }
  }
  return rpc::RpcResponse{rpc::status::kOk, {}, bytes_of(write_describe_response(kept))};
}

}  // namespace orv::mcp
