// Tool-call results and their small readers from arbitrary bytes: a value
// or an error, never a crash; what reads writes back and reads again to the
// same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "fuzz_target.h"
#include "mcp/tool_result.h"
#include "mcp/bridged_tool.h"

using namespace orv::mcp;

ORV_FUZZ_TARGET(mcp_tool_result_fuzz, data, size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = read_call_tool_result(text)) {
    auto written = call_tool_result_to_json(*r);
    if (!written) std::abort();
    auto again = read_call_tool_result(*written);
    if (!again || *again != *r) std::abort();
    (void)join_text_content(r->content);
  }
  (void)read_json_bool(text);
  (void)read_json_value_array(text);
  return 0;
}
