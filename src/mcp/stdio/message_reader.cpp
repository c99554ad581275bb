/*
 * Turns the bytes of a server's output into classified JSON-RPC messages. feed appends to a buffer
 * and next cuts it at newlines, passing each line that is not blank to decode_stdio_message; a
 * failure there is stored and ends the stream for good. Error codes are read from their written
 * digits by exact_integer and narrowed to the signed range by exact_int64. A numeric code that
 * does not fit is kept inside the message, so it fails one answer and not the stream.
 */
#include "mcp/stdio/message_reader.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <variant>

namespace orv::mcp {

namespace {

McpClientError not_jsonrpc(std::string_view what) {
  return McpClientError::decode("not a JSON-RPC 2.0 message: " + std::string(what));
}

// An id is a string or an integer (JSON-RPC allows null only in answers to
// requests it could not read, which we never send).
bool valid_id(const json::Value& id) { return id.is_string() || id.is_unsigned() || id.is_signed(); }

// The error code's range: a JSON-RPC error code is a signed integer.
std::variant<int64_t, NotAnInteger> exact_int64(std::string_view text) {
  auto exact = exact_integer(text);
  const auto* v = std::get_if<ExactInteger>(&exact);
  if (!v) return std::get<NotAnInteger>(exact);
  constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of INT64_MIN
  if (v->negative) {
    if (v->magnitude > kMaxMagnitude) return NotAnInteger::OutOfRange;
    // The lowest value has no positive counterpart in int64_t, so it is returned directly and not
    // by negation. Thus -9223372036854775808 is accepted, while the same digits without the sign
    // are out of range.
    return v->magnitude == kMaxMagnitude ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v->magnitude);
  }
  if (v->magnitude >= kMaxMagnitude) return NotAnInteger::OutOfRange;
  return static_cast<int64_t>(v->magnitude);
}

}  // namespace

// Read from the decimal digits rather than through a double, which would
// round 1.00000000000000001 onto 1 and 18446744073709551617 onto 2^64.
std::variant<ExactInteger, NotAnInteger> exact_integer(std::string_view text) {
  // Collects the digits without the point and tracks the power of ten apart. For -3.27e4 the
  // digits are 327 and exp10 is -2 + 4 = 2, which gives 327 * 100 = 32700 with negative set.
  std::size_t i = 0;
  const bool negative = i < text.size() && text[i] == '-';
  if (negative) ++i;
  std::string digits;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') digits.push_back(text[i++]);
  int64_t exp10 = 0;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      digits.push_back(text[i++]);
      --exp10;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    const bool neg_exp = i < text.size() && text[i] == '-';
    if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
    // Saturated: any exponent past this puts a nonzero value far out of
    // range or far below 1, and none is needed exactly.
    constexpr int64_t kExpCap = int64_t{1} << 40;
    int64_t e = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
      e = std::min(kExpCap, e * 10 + (text[i++] - '0'));
    }
    exp10 += neg_exp ? -e : e;
  }
  const std::size_t first = digits.find_first_not_of('0');
  // Zero in any spelling, such as -0 or 0e99, returns here with the sign dropped.
  if (first == std::string::npos) return ExactInteger{};
  digits.erase(0, first);
  // Moves trailing zeros into the exponent, so a negative exp10 afterwards proves a real fraction:
  // 10e-1 becomes digit 1 with exponent 0, while 1.50 becomes 15 with exponent -1. The loop stops
  // at the first digit, which is not zero.
  while (digits.back() == '0') {
    digits.pop_back();
    ++exp10;
  }
  if (exp10 < 0) return NotAnInteger::Fraction;
  // 20 digits may still fit 64 bits; 21 never do.
  if (static_cast<int64_t>(digits.size()) + exp10 > 20) return NotAnInteger::OutOfRange;
  uint64_t v = 0;
  for (char c : digits) {
    // A 20-digit number passes the length check but may still be too big: 18446744073709551615
    // fits, and one more overflows here.
    if (__builtin_mul_overflow(v, uint64_t{10}, &v) || __builtin_add_overflow(v, uint64_t(c - '0'), &v)) {
      return NotAnInteger::OutOfRange;
    }
  }
  // At most 19 rounds, since there is at least one digit and the check above limits digits plus
  // exponent to 20.
  for (int64_t k = 0; k < exp10; ++k) {
    if (__builtin_mul_overflow(v, uint64_t{10}, &v)) return NotAnInteger::OutOfRange;
  }
  return ExactInteger{negative, v};
}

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
  // The presence of "method" decides first; "result" and "error" are not looked at in such a
  // message.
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
  if (id->is_number()) {
    std::string_view written_id = json::source_of(line, *id);
    m.id_text = written_id.empty() ? json::to_string(*id) : std::string(written_id);
  }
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
  if (!code || !code->is_number()) return fail(not_jsonrpc("\"error.code\" is not an integer"));
  if (!message || !message->as_string()) return fail(not_jsonrpc("\"error.message\" is not a string"));
  m.is_error = true;
  m.error_message = *message->as_string();
  std::string_view written = json::source_of(line, *code);
  m.error_code_text = written.empty() ? json::to_string(*code) : std::string(written);
  // An integral number is that integer however it is written (-32700.0,
  // -3.27e4); the rest is a fault of this answer alone.
  auto exact = exact_int64(m.error_code_text);
  // An unreadable code does not fail the decoding, which would end the whole stream in next(). For
  // 1.5 the message is returned with error_code 0 and unreadable_code ending in "is not an
  // integer: 1.5".
  if (auto* v = std::get_if<int64_t>(&exact)) {
    m.error_code = *v;
  } else {
    const char* why = std::get<NotAnInteger>(exact) == NotAnInteger::Fraction ? "is not an integer" : "is out of range";
    m.unreadable_code = not_jsonrpc("\"error.code\" " + std::string(why) + ": " + m.error_code_text);
  }
  return m;
}

void StdioMessageReader::feed(std::string_view bytes) {
  if (error_) return;
  // Drop consumed lines before growing, so the buffer holds at most one
  // partial line plus what was just read.
  if (start_ > 0 && (start_ == buf_.size() || start_ >= buf_.size() / 2)) {
    buf_.erase(0, start_);
    // Cannot underflow: next() leaves scan_ at or after start_.
    scan_ -= start_;
    start_ = 0;
  }
  buf_.append(bytes);
}

std::optional<Result<StdioMessage, McpClientError>> StdioMessageReader::next() {
  for (;;) {
    if (error_) return fail(*error_);
    const char* base = buf_.data();
    // Resumes at scan_, so a long line arriving in many pieces is not searched again from its
    // start.
    const void* nl = scan_ < buf_.size() ? std::memchr(base + scan_, '\n', buf_.size() - scan_) : nullptr;
    if (!nl) {
      scan_ = buf_.size();
      // The cap applies to an unfinished line here and to a finished one below, whose newline may
      // arrive in the same piece that exceeds it. Exactly max_ bytes are allowed, and a trailing
      // carriage return counts.
      if (buf_.size() - start_ > max_) {
        error_ = McpClientError::decode("message longer than " + std::to_string(max_) + " bytes");
        continue;
      }
      return std::nullopt;
    }
    std::size_t end = static_cast<const char*>(nl) - base;
    std::string_view line(base + start_, end - start_);
    // Moved past the newline before the line is examined, so skipping a blank line goes on with
    // the next one.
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
      // Stored first and returned at the top of the loop, as on every later call.
      error_ = m.error();
      continue;
    }
    return std::move(*m);
  }
}

}  // namespace orv::mcp
