// Describe answers and tools/list entries from arbitrary bytes: every input
// ends in records or an error with a position, never a crash; what reads
// writes back and reads again to the same records.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "mcp/describe.h"
#include "mcp/lowering.h"

using namespace orv::mcp;

ORV_FUZZ_TARGET(mcp_bridged_tool_reader_fuzz, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto tools = read_bridged_tools(text)) {
    auto again = read_describe_response(write_describe_response(*tools));
    if (!again || *again != *tools) std::abort();
  }
  (void)read_describe_response(text);
  if (auto entry = read_mcp_tool(text)) {
    const LoweredTool lowered = lower_tool_descriptor(*entry, {});
    if (lowered.tool_id().empty() || lowered.tool_id().size() > 200) std::abort();
    // A lowered schema always parses back.
    if (!BridgedToolInfo::from_lowered(lowered)) std::abort();
    (void)lowered_tool_json(lowered);
  }
  return 0;
}
