// Reads what an MCP server writes on its standard output: JSON-RPC 2.0
// messages, one per line. Bytes arrive in arbitrary pieces; complete lines
// come out classified. No line may exceed kMaxStdioMessage bytes: a server
// that never ends its line would otherwise grow the buffer without bound.
//
// Any fault (a line longer than the cap, a line that is not JSON, JSON that
// is not a JSON-RPC message) is sticky: the stream has lost its framing or
// its meaning, so nothing after it is trusted.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/error.h"
#include "common/json.h"
#include "mcp/stdio/client_error.h"

namespace orv::mcp {

inline constexpr std::size_t kMaxStdioMessage = 16 * 1024 * 1024;

struct StdioMessage {
  enum class Kind : uint8_t {
    Response,      // "id" with "result" or "error": the answer to one of our requests
    Request,       // "id" with "method": the server asks us something
    Notification,  // "method" without "id"
  };
  Kind kind = Kind::Notification;
  json::Value id;      // Response and Request: the id as sent (number or string)
  std::string id_text;  // Response with a numeric id: the id as the server wrote it
  std::string method;  // Request and Notification
  // Response: the result, or the error's code and message.
  bool is_error = false;
  json::Value result;
  int64_t error_code = 0;
  std::string error_message;
  // An error whose code is a number but no integer this client can hold (a
  // fraction, or beyond 64 bits): what the call it answers fails with, in
  // place of the server's error. The line is framed and names its call, so
  // the session itself is not in doubt.
  std::optional<McpClientError> unreadable_code;
  // The code as the server wrote it, for an error answer.
  std::string error_code_text;
};

class StdioMessageReader {
 public:
  explicit StdioMessageReader(std::size_t max_message = kMaxStdioMessage) : max_(max_message) {}

  // Adds bytes read from the server.
  void feed(std::string_view bytes);
  // The next complete message; nullopt when more bytes are needed. After an
  // error every call returns that error again.
  std::optional<Result<StdioMessage, McpClientError>> next();
  // Bytes of a line not yet complete.
  std::size_t pending_bytes() const { return buf_.size() - start_; }

 private:
  std::string buf_;
  std::size_t start_ = 0;  // first byte of the current line in buf_
  std::size_t scan_ = 0;   // bytes before this are known to hold no newline
  std::size_t max_;
  std::optional<McpClientError> error_;
};

// The integer a JSON number's text stands for, exactly: 1, 1.0, 1e0 and
// 10e-1 are all 1 (and -0 is 0), while 1.00000000000000001 is a fraction and
// 18446744073709551616 is beyond 64 bits. `text` is a number that has passed
// the JSON reader.
struct ExactInteger {
  bool negative = false;  // never for 0
  uint64_t magnitude = 0;
};
enum class NotAnInteger : uint8_t { Fraction, OutOfRange };
std::variant<ExactInteger, NotAnInteger> exact_integer(std::string_view text);

// Classifies one line (without its newline) as a JSON-RPC 2.0 message.
Result<StdioMessage, McpClientError> decode_stdio_message(std::string_view line);

}  // namespace orv::mcp
