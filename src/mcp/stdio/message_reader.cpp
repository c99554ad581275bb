#include "mcp/stdio/message_reader.h"

#include <cstring>

namespace orv::mcp {

namespace {

McpClientError not_jsonrpc(std::string_view what) {
  return McpClientError::decode("not a JSON-RPC 2.0 message: " + std::string(what));
}

// An id is a string or an integer (JSON-RPC allows null only in answers to
// requests it could not read, which we never send).
bool valid_id(const json::Value& id) { return id.is_string() || id.is_unsigned() || id.is_signed(); }

}  // namespace

Result<StdioMessage, McpClientError> decode_stdio_message(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed) return fail(McpClientError::decode(parsed.error().to_string()));
  const json::Value& v = *parsed;
  if (!v.is_object()) return fail(not_jsonrpc("not an object"));
  const json::Value* version = v.find("jsonrpc");
  if (!version || !version->as_string() || *version->as_string() != "2.0") {
    return fail(not_jsonrpc("\"jsonrpc\" is not \"2.0\""));
  }
  StdioMessage m;
  const json::Value* id = v.find("id");
  const json::Value* method = v.find("method");
  if (method) {
    if (!method->as_string()) return fail(not_jsonrpc("\"method\" is not a string"));
    m.method = *method->as_string();
    if (id) {
      if (!valid_id(*id)) return fail(not_jsonrpc("\"id\" is not a string or an integer"));
      m.kind = StdioMessage::Kind::Request;
      m.id = *id;
    } else {
      m.kind = StdioMessage::Kind::Notification;
    }
    return m;
  }
  if (!id) return fail(not_jsonrpc("neither \"method\" nor \"id\""));
  m.kind = StdioMessage::Kind::Response;
  m.id = *id;
  const json::Value* result = v.find("result");
  const json::Value* error = v.find("error");
  if (result && error) return fail(not_jsonrpc("both \"result\" and \"error\""));
  if (result) {
    m.result = *result;
    return m;
  }
  if (!error) return fail(not_jsonrpc("a response without \"result\" or \"error\""));
  const json::Value* code = error->find("code");
  const json::Value* message = error->find("message");
  auto code_value = code ? code->as_i64() : std::nullopt;
  if (!code_value) return fail(not_jsonrpc("\"error.code\" is not an integer"));
  if (!message || !message->as_string()) return fail(not_jsonrpc("\"error.message\" is not a string"));
  m.is_error = true;
  m.error_code = *code_value;
  m.error_message = *message->as_string();
  return m;
}

void StdioMessageReader::feed(std::string_view bytes) {
  if (error_) return;
  // Drop consumed lines before growing, so the buffer holds at most one
  // partial line plus what was just read.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(0, start_);
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Result<StdioMessage, McpClientError>> StdioMessageReader::next() {
  for (;;) {
    if (error_) return fail(*error_);
    const char* base = buf_.data();
    const void* nl = scan_ < buf_.size() ? std::memchr(base + scan_, '\n', buf_.size() - scan_) : nullptr;
    if (!nl) {
      scan_ = buf_.size();
      if (buf_.size() - start_ > max_) {
        error_ = McpClientError::decode("message longer than " + std::to_string(max_) + " bytes");
        continue;
      }
      return std::nullopt;
    }
    std::size_t end = static_cast<const char*>(nl) - base;
    std::string_view line(base + start_, end - start_);
    start_ = end + 1;
    scan_ = start_;
    if (line.size() > max_) {
      error_ = McpClientError::decode("message longer than " + std::to_string(max_) + " bytes");
      continue;
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.find_first_not_of(" \t") == std::string_view::npos) continue;  // blank line
    auto m = decode_stdio_message(line);
    if (!m) {
      error_ = m.error();
      continue;
    }
    return std::move(*m);
  }
}

}  // namespace orv::mcp
