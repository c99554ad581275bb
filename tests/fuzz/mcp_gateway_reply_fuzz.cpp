// What a provider sends a gateway, from arbitrary bytes: a reply body, a
// refusal's status, message and failure header, each mapped to a tool result
// or a gateway error, never a crash; and the host-side provider text and
// search lower-casing over the same bytes.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "mcp/gateway.h"
#include "rpc/rpc_error.h"

using namespace orv::mcp;

ORV_FUZZ_TARGET(mcp_gateway_reply_fuzz, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::vector<uint8_t> bytes(data, data + size);
  (void)MeshGateway::reply_to_call_tool_result(bytes);

  // The first two bytes choose a status; the rest is split into the message
  // and one failure header.
  if (size >= 2) {
    const uint16_t status = uint16_t(data[0] << 8 | data[1]);
    const std::string_view rest = text.substr(2);
    const size_t cut = rest.size() / 2;
    auto e = orv::rpc::RpcError::server_error(status, rest.substr(0, cut));
    e.detail = std::string(rest.substr(0, cut));
    e.reply_headers.emplace_back("orv-failure-schematic",
                                 std::vector<uint8_t>(rest.begin() + long(cut), rest.end()));
    auto r = MeshGateway::reply_to_call_tool_result(orv::fail(std::move(e)));
    if (!r && r.error().kind != OrvDaemonErrorKind::Denied) std::abort();
  }

  if (auto id = parse_provider_node_id(text)) {
    // A parsed id reads back from its decimal form.
    auto again = parse_provider_node_id(std::to_string(*id));
    if (!again || *again != *id) std::abort();
  }
  (void)unicode_lower(text);
  return 0;
}
