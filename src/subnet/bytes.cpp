#include "subnet/bytes.h"

#include <blake3.h>

#include "common/random.h"

namespace orv::subnet {

hash::Digest32 derive_key(std::string_view context, std::span<const uint8_t> material) noexcept {
  return derive_key(context, {material});
}

hash::Digest32 derive_key(std::string_view context,
                          std::initializer_list<std::span<const uint8_t>> pieces) noexcept {
  blake3_hasher h;
  blake3_hasher_init_derive_key_raw(&h, context.data(), context.size());
  for (auto piece : pieces) blake3_hasher_update(&h, piece.data(), piece.size());
  hash::Digest32 out;
  blake3_hasher_finalize(&h, out.data(), out.size());
  return out;
}

KeyedHasher::KeyedHasher() : k0_(random::u64()), k1_(random::u64()) {}

size_t KeyedHasher::operator()(std::span<const uint8_t> bytes) const noexcept {
  return static_cast<size_t>(hash::siphash13(k0_, k1_, bytes));
}

size_t KeyedHasher::operator()(uint64_t v) const noexcept {
  uint8_t b[8];
  store_le(b, v);
  return (*this)(std::span<const uint8_t>(b));
}

}  // namespace orv::subnet
