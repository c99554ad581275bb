/*
 * Builds the display texts of client errors, putting a prefix chosen by kind before the detail,
 * and formats errno values for them.
 */
#include "mcp/stdio/client_error.h"

#include <cstring>

namespace orv::mcp {

std::string McpClientError::to_string() const {
  switch (kind) {
    case McpClientErrorKind::Spawn:
      return "failed to spawn MCP server: " + detail;
    case McpClientErrorKind::Io:
      return "MCP stdio I/O error: " + detail;
    case McpClientErrorKind::TransportClosed:
      return "MCP transport closed: " + detail;
    case McpClientErrorKind::Protocol:
      return "MCP protocol error " + std::to_string(code) + ": " + detail;
    case McpClientErrorKind::Decode:
      return "MCP message decode error: " + detail;
    case McpClientErrorKind::Handler:
      return detail;
  }
  return detail;
}

std::string os_error_text(int err) {
  // Copied at once, as strerror may reuse its buffer. On Linux 2 gives "No such file or directory
  // (os error 2)".
  return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")";
}

}  // namespace orv::mcp
