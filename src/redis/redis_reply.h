// What goes to a Redis server and what comes back: a command encoded as a
// RESP array of bulk strings while it is built, and a RESP2 reply value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orv::redis {

// One command. Arguments are byte strings; the command is encoded as they are
// added, so sending it costs one copy.
class Command {
 public:
  explicit Command(std::string_view name) { arg(name); }

  Command& arg(std::string_view a);
  Command& arg(const char* a) { return arg(std::string_view(a)); }
  Command& arg(const std::string& a) { return arg(std::string_view(a)); }
  Command& arg(int64_t v);
  Command& arg(uint64_t v);
  Command& arg(int v) { return arg(static_cast<int64_t>(v)); }
  Command& arg(unsigned v) { return arg(static_cast<uint64_t>(v)); }

  // Room for `bytes` more of encoded arguments (each costs its length plus
  // up to 25 bytes of framing).
  Command& reserve(size_t bytes) {
    body_.reserve(body_.size() + bytes);
    return *this;
  }

  size_t argc() const noexcept { return argc_; }
  // The length of the complete encoding, and the encoding appended to `out`
  // ("*<argc>\r\n" then the arguments).
  size_t encoded_size() const noexcept;
  void encode_to(std::string& out) const;
  std::string encoded() const {
    std::string s;
    encode_to(s);
    return s;
  }

 private:
  size_t argc_ = 0;
  std::string body_;  // the encoded arguments, without the array header
};

// A RESP2 reply. Status, error and bulk strings keep their bytes in `str`.
struct Reply {
  enum class Type : uint8_t { Nil, Integer, Status, Error, String, Array };

  Type type = Type::Nil;
  int64_t integer = 0;
  std::string str;
  std::vector<Reply> elements;

  static Reply nil() { return {}; }
  static Reply of_integer(int64_t v) { return {Type::Integer, v, {}, {}}; }
  static Reply status(std::string s) { return {Type::Status, 0, std::move(s), {}}; }
  static Reply error(std::string s) { return {Type::Error, 0, std::move(s), {}}; }
  static Reply bulk(std::string s) { return {Type::String, 0, std::move(s), {}}; }
  static Reply array(std::vector<Reply> e) { return {Type::Array, 0, {}, std::move(e)}; }

  bool is_nil() const noexcept { return type == Type::Nil; }
  bool is_error() const noexcept { return type == Type::Error; }
  bool is_array() const noexcept { return type == Type::Array; }
  bool is_string() const noexcept { return type == Type::String; }
  bool is_status() const noexcept { return type == Type::Status; }
  bool is_integer() const noexcept { return type == Type::Integer; }

  // The reply read as text: status strings and bulk strings that are valid
  // UTF-8 as they are, integers in decimal. Nil, arrays, errors and bulk
  // strings that are not UTF-8 give nothing.
  std::optional<std::string> as_text() const;

  bool operator==(const Reply&) const = default;
};

// Whether `s` is well-formed UTF-8.
bool is_utf8(std::string_view s) noexcept;
// `s` with every ill-formed UTF-8 sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view s);

}  // namespace orv::redis
