// The error of a client that talks to an MCP server process over its
// standard input and output. Its display texts are what a failed bridged
// call shows the caller, so they are fixed.
#pragma once

#include <cstdint>
#include <string>

namespace orv::mcp {

enum class McpClientErrorKind : uint8_t {
  Spawn,            // the server process could not be started
  Io,               // reading or writing its pipes failed
  TransportClosed,  // the server went away (or the client was closed)
  Protocol,         // the server answered with a JSON-RPC error
  Decode,           // a line from the server is not a JSON-RPC message we can read
  Handler,          // an in-process tool handler failed; the detail is the whole text
};

struct McpClientError {
  McpClientErrorKind kind = McpClientErrorKind::Io;
  // The part after the kind's prefix: the I/O error, the reason the
  // transport closed, the server's error message, or the reader's message.
  std::string detail;
  // The JSON-RPC error code (Protocol only).
  int64_t code = 0;

  static McpClientError spawn(std::string detail) { return {McpClientErrorKind::Spawn, std::move(detail), 0}; }
  static McpClientError io(std::string detail) { return {McpClientErrorKind::Io, std::move(detail), 0}; }
  static McpClientError closed(std::string detail) {
    return {McpClientErrorKind::TransportClosed, std::move(detail), 0};
  }
  static McpClientError protocol(int64_t code, std::string message) {
    return {McpClientErrorKind::Protocol, std::move(message), code};
  }
  static McpClientError decode(std::string detail) { return {McpClientErrorKind::Decode, std::move(detail), 0}; }
  static McpClientError handler(std::string text) { return {McpClientErrorKind::Handler, std::move(text), 0}; }

  // "failed to spawn MCP server: …", "MCP stdio I/O error: …",
  // "MCP transport closed: …", "MCP protocol error <code>: <message>",
  // "MCP message decode error: …".
  std::string to_string() const;
  std::string what() const { return to_string(); }
  bool operator==(const McpClientError&) const = default;
};

// "<system message> (os error N)", the form every I/O failure is shown in.
std::string os_error_text(int err);

}  // namespace orv::mcp
