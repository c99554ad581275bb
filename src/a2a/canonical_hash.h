// The digests a provider and a caller compute independently and compare:
// BLAKE3 over a compact JSON text whose form is fixed byte for byte. The text
// is streamed into the hasher as it is produced and never held whole, so a
// large prompt is hashed without being copied.
#pragma once

#include <blake3.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orv::a2a {

struct A2aOffer;

// Writes one canonical JSON object into BLAKE3: members in the order the
// caller gives them, no whitespace, strings escaped with the short escapes
// for \b \t \n \f \r, \u00xx (lower-case) for the other control bytes,
// backslash-escaped quote and backslash, everything else (slash, 0x7F,
// UTF-8) copied as it is. Objects nest at most four deep.
class CanonicalHasher {
 public:
  CanonicalHasher();
  CanonicalHasher(const CanonicalHasher&) = delete;
  CanonicalHasher& operator=(const CanonicalHasher&) = delete;

  CanonicalHasher& begin_object();
  CanonicalHasher& end_object();
  // The member name and its colon, after a comma when one is due.
  CanonicalHasher& key(std::string_view name);
  CanonicalHasher& string(std::string_view s);
  CanonicalHasher& number(uint64_t v);
  CanonicalHasher& null();
  CanonicalHasher& strings(std::span<const std::string> items);

  // 64 lower-case hex digits of the digest of everything written.
  std::string hex();
  void hex_into(char (&out)[64]);

 private:
  void put(char c) {
    if (len_ == sizeof buf_) flush();
    buf_[len_++] = c;
  }
  void put(std::string_view s);
  void flush();
  void before_value();
  void quoted(std::string_view s);

  blake3_hasher hasher_;
  std::size_t len_ = 0;
  int depth_ = 0;
  bool need_comma_[4] = {};
  bool after_key_ = false;
  char buf_[512];
};

// The offer hash without allocating: what the commitment embeds.
void offer_hash_hex(const A2aOffer& offer, char (&out)[64]);

}  // namespace orv::a2a
