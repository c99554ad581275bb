// The core's lowering of every entry of a recorded tools/list answer, one
// compact JSON line each, for the Python face's tests to compare with
// lower_mcp_tool. argv: the answer's file, the server version, the
// credential status label, the substitutability label.
#include <fstream>
#include <iostream>
#include <sstream>

#include "mcp/lowering.h"

int main(int argc, char** argv) {
  using namespace orv;
  if (argc != 5) {
    std::cerr << "usage: orv_mcp_lower_tools <tools-list.json> <version> <credential status> <substitutability>\n";
    return 2;
  }
  std::ifstream f(argv[1], std::ios::binary);
  std::stringstream text;
  text << f.rdbuf();
  auto doc = json::parse(text.str());
  const auto status = mcp::credential_status_from_label(argv[3]);
  if (!doc || !doc->find("tools") || !doc->find("tools")->as_array() || !status) {
    std::cerr << "unreadable input\n";
    return 2;
  }
  mcp::LoweringContext ctx;
  ctx.server_version = argv[2];
  ctx.credential_status = *status;
  ctx.substitutable = std::string_view(argv[4]) == mcp::kProviderEquivalent;
  for (const auto& entry : *doc->find("tools")->as_array()) {
    auto tool = mcp::read_mcp_tool(json::to_string(entry));
    if (!tool) {
      std::cerr << tool.error().to_string() << "\n";
      return 1;
    }
    std::cout << mcp::lowered_tool_json(mcp::lower_tool_descriptor(*tool, ctx)) << "\n";
  }
  return 0;
}
