// The describe handler on arbitrary request bodies and callers: an answer
// or a refusal with status 0x8001 or 0x8002, never a crash; an admitted
// caller's successful answer always reads back.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string_view>

#include "fuzz_target.h"
#include "mcp/describe.h"

using namespace orv::mcp;

ORV_FUZZ_TARGET(mcp_describe_fuzz, data, size) {
  static const auto catalog = [] {
    auto c = std::make_shared<WrapCatalog>();
    McpTool t;
    t.name = "Get Weather";
    t.input_schema = orv::json::Value(orv::json::Object{});
    auto info = BridgedToolInfo::from_lowered(lower_tool_descriptor(t, {}));
    auto snap = std::make_shared<CatalogSnapshot>();
    snap->push_back(CatalogEntry{{*info}, AdmissionScope{{1}, false}});
    c->replace(snap);
    return c;
  }();
  if (size == 0) return 0;
  const uint64_t caller = data[0] & 1;  // 0: not admitted, 1: admitted
  const std::span<const uint8_t> body(data + 1, size - 1);
  (void)read_describe_request(std::string_view(reinterpret_cast<const char*>(body.data()), body.size()));
  auto out = catalog->describe(body, caller);
  if (auto* ok = std::get_if<orv::rpc::RpcResponse>(&out)) {
    if (caller != 1) std::abort();
    if (!read_describe_response(std::string_view(reinterpret_cast<const char*>(ok->body.data()), ok->body.size())))
      std::abort();
  } else if (auto* app = std::get_if<orv::rpc::HandlerAppError>(&out)) {
    if (app->code != 0x8001 && app->code != 0x8002) std::abort();
  } else {
    std::abort();
  }
  return 0;
}
