#include "redis/redis_reply.h"

#include <charconv>

namespace orv::redis {
namespace {

void append_size(std::string& out, size_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

// Length of the well-formed UTF-8 sequence at s[i], or, when there is none,
// minus the length of its longest valid-looking start (at least 1): the bytes
// one U+FFFD replaces.
int utf8_step(std::string_view s, size_t i) noexcept {
  const auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  const uint8_t c = b(i);
  if (c < 0x80) return 1;
  int need;
  uint8_t lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return -1;
  }
  for (int k = 1; k <= need; ++k) {
    if (i + k >= s.size()) return -k;
    const uint8_t x = b(i + k);
    const uint8_t l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (x < l || x > h) return -k;
  }
  return need + 1;
}

}  // namespace

Command& Command::arg(std::string_view a) {
  body_ += '$';
  append_size(body_, a.size());
  body_ += "\r\n";
  body_.append(a);
  body_ += "\r\n";
  ++argc_;
  return *this;
}

Command& Command::arg(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return arg(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

Command& Command::arg(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  return arg(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
}

size_t Command::encoded_size() const noexcept {
  size_t digits = 1;
  for (size_t v = argc_; v >= 10; v /= 10) ++digits;
  return 3 + digits + body_.size();
}

void Command::encode_to(std::string& out) const {
  out += '*';
  append_size(out, argc_);
  out += "\r\n";
  out += body_;
}

std::optional<std::string> Reply::as_text() const {
  switch (type) {
    case Type::Status:
      return str;
    case Type::String:
      if (!is_utf8(str)) return std::nullopt;
      return str;
    case Type::Integer:
      return std::to_string(integer);
    case Type::Nil:
    case Type::Error:
    case Type::Array:
      return std::nullopt;
  }
  return std::nullopt;
}

bool is_utf8(std::string_view s) noexcept {
  for (size_t i = 0; i < s.size();) {
    int n = utf8_step(s, i);
    if (n < 0) return false;
    i += static_cast<size_t>(n);
  }
  return true;
}

std::string utf8_lossy(std::string_view s) {
  // Text that is valid throughout (stream ids, dedup ids, most values) is
  // copied in one piece.
  size_t valid = 0;
  while (valid < s.size()) {
    if (static_cast<uint8_t>(s[valid]) < 0x80) {
      ++valid;
      continue;
    }
    const int n = utf8_step(s, valid);
    if (n < 0) break;
    valid += static_cast<size_t>(n);
  }
  if (valid == s.size()) return std::string(s);
  std::string out;
  out.reserve(s.size() + 2);
  out.append(s.substr(0, valid));
  for (size_t i = valid; i < s.size();) {
    int n = utf8_step(s, i);
    if (n > 0) {
      out.append(s.substr(i, static_cast<size_t>(n)));
      i += static_cast<size_t>(n);
    } else {
      out += "\xEF\xBF\xBD";
      i += static_cast<size_t>(-n);
    }
  }
  return out;
}

}  // namespace orv::redis
