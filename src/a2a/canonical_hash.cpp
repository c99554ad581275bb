#include "a2a/canonical_hash.h"

#include <bit>
#include <cstring>

#include "common/error.h"

namespace orv::a2a {

namespace {

// Runs at least this long go to the hasher straight from the caller's
// memory; shorter ones are gathered so that the hasher sees few, larger
// updates.
constexpr std::size_t kDirectRun = 128;

bool needs_escape(unsigned char c) { return c < 0x20 || c == '"' || c == '\\'; }

// Index of the first byte at or after `i` that needs escaping, or `n`.
// Prompts are long runs of plain text, so the scan looks at eight bytes a
// step in general-purpose registers; vector code here would sit between the
// hasher's AVX-512 rounds and pay for every switch between the two.
std::size_t next_escape(const unsigned char* p, std::size_t i, std::size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ULL;
  constexpr uint64_t kHigh = 0x8080808080808080ULL;
  auto zero_byte = [](uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  while (i + 8 <= n) {
    uint64_t x;
    std::memcpy(&x, p + i, sizeof x);
    // A byte below 0x20, a quote or a backslash. Each term's lowest flag is
    // exact (wrong flags only ever sit above a true one), so the lowest
    // flag of the union is the first byte to escape.
    uint64_t hit = ((x - 0x20 * kOnes) & ~x & kHigh) | zero_byte(x ^ ('"' * kOnes)) | zero_byte(x ^ ('\\' * kOnes));
    if (hit != 0) {
      if constexpr (std::endian::native == std::endian::little) {
        return i + static_cast<std::size_t>(std::countr_zero(hit)) / 8;
      } else {
        break;
      }
    }
    i += 8;
  }
  while (i < n && !needs_escape(p[i])) ++i;
  return i;
}

}  // namespace

CanonicalHasher::CanonicalHasher() { blake3_hasher_init(&hasher_); }

void CanonicalHasher::flush() {
  if (len_ != 0) blake3_hasher_update(&hasher_, buf_, len_);
  len_ = 0;
}

void CanonicalHasher::put(std::string_view s) {
  if (s.size() >= kDirectRun) {
    flush();
    blake3_hasher_update(&hasher_, s.data(), s.size());
    return;
  }
  if (s.size() > sizeof buf_ - len_) flush();
  std::memcpy(buf_ + len_, s.data(), s.size());
  len_ += s.size();
}

void CanonicalHasher::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (depth_ > 0) {
    if (need_comma_[depth_ - 1]) put(',');
    need_comma_[depth_ - 1] = true;
  }
}

CanonicalHasher& CanonicalHasher::begin_object() {
  before_value();
  if (depth_ == static_cast<int>(sizeof need_comma_)) bug("canonical text nests too deep");
  need_comma_[depth_++] = false;
  put('{');
  return *this;
}

CanonicalHasher& CanonicalHasher::end_object() {
  if (depth_ == 0) bug("canonical text closes an object it never opened");
  --depth_;
  put('}');
  return *this;
}

CanonicalHasher& CanonicalHasher::key(std::string_view name) {
  before_value();
  quoted(name);
  put(':');
  after_key_ = true;
  return *this;
}

CanonicalHasher& CanonicalHasher::string(std::string_view s) {
  before_value();
  quoted(s);
  return *this;
}

void CanonicalHasher::quoted(std::string_view s) {
  put('"');
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  std::size_t i = 0;
  while (true) {
    std::size_t j = next_escape(p, i, n);
    put(s.substr(i, j - i));
    if (j == n) break;
    unsigned char c = p[j];
    i = j + 1;
    switch (c) {
      case '"': put(std::string_view("\\\"")); break;
      case '\\': put(std::string_view("\\\\")); break;
      case 0x08: put(std::string_view("\\b")); break;
      case 0x09: put(std::string_view("\\t")); break;
      case 0x0A: put(std::string_view("\\n")); break;
      case 0x0C: put(std::string_view("\\f")); break;
      case 0x0D: put(std::string_view("\\r")); break;
      default: {
        static constexpr char kDigits[] = "0123456789abcdef";
        char esc[6] = {'\\', 'u', '0', '0', kDigits[c >> 4], kDigits[c & 0xF]};
        put(std::string_view(esc, sizeof esc));
      }
    }
  }
  put('"');
}

CanonicalHasher& CanonicalHasher::number(uint64_t v) {
  before_value();
  char digits[20];
  std::size_t n = 0;
  do {
    digits[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  while (n > 0) put(digits[--n]);
  return *this;
}

CanonicalHasher& CanonicalHasher::null() {
  before_value();
  put(std::string_view("null"));
  return *this;
}

CanonicalHasher& CanonicalHasher::strings(std::span<const std::string> items) {
  before_value();
  put('[');
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) put(',');
    quoted(items[i]);
  }
  put(']');
  return *this;
}

void CanonicalHasher::hex_into(char (&out)[64]) {
  flush();
  uint8_t digest[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher_, digest, sizeof digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = 0; i < sizeof digest; ++i) {
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 0xF];
  }
}

std::string CanonicalHasher::hex() {
  char out[64];
  hex_into(out);
  return std::string(out, sizeof out);
}

}  // namespace orv::a2a
