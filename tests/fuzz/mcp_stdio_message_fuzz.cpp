// The reader of what an MCP server writes on its standard output: any bytes,
// fed in pieces whose sizes the input chooses, must give messages or one
// sticky error, never a crash or unbounded buffering.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "mcp/stdio/message_reader.h"

ORV_FUZZ_TARGET(mcp_stdio_message_fuzz, data, size) {
  if (size == 0) return 0;
  // The first byte picks the piece size; a small cap makes the limit reachable.
  std::size_t piece = 1 + data[0] % 64;
  std::string_view rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  orv::mcp::StdioMessageReader reader(512);
  bool failed = false;
  while (!rest.empty()) {
    auto chunk = rest.substr(0, piece);
    rest.remove_prefix(chunk.size());
    reader.feed(chunk);
    while (auto m = reader.next()) {
      if (!*m) {
        failed = true;
        break;
      }
    }
    if (failed) break;
    if (reader.pending_bytes() > 512 + 64) __builtin_trap();
  }
  return 0;
}
