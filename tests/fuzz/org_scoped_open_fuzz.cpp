// Opening org-scoped records: the input is sealed as the plaintext of a
// record under a known key, so the opener's framing checks (block size,
// declared length, zero padding) see every shape. The opener returns a
// body exactly when the plaintext is a valid framing of it, and framing the
// body again gives the plaintext back.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "common/crypto.h"
#include "common/error.h"
#include "fuzz_target.h"
#include "org/scoped_announcement.h"

ORV_FUZZ_TARGET(org_scoped_open_fuzz, data, size) {
  using namespace orv::org;
  if (size + 16 > kMaxCiphertext) return 0;
  std::array<uint8_t, 32> k;
  k.fill(0x42);
  const orv::SecretKey32 key{std::span<const uint8_t, 32>(k)};
  OrgScopedAnnouncement r;
  r.version = 3;
  r.expires_at = 99;
  r.nonce.fill(0x07);
  r.grant_id.fill(0x11);
  r.ciphertext.resize(size + 16);
  orv::crypto::xchacha_seal(key, r.nonce, r.associated_data(), std::span<const uint8_t>(data, size), r.ciphertext);
  auto body = r.open(key);

  bool valid = size >= 256 && size % 256 == 0;
  size_t len = 0;
  if (valid) {
    len = size_t(data[0]) | size_t(data[1]) << 8;
    valid = (len + 2 + 255) / 256 * 256 == size;
    for (size_t i = 2 + len; valid && i < size; ++i) valid = data[i] == 0;
  }
  if (bool(body) != valid) orv::bug("the opener's verdict differs from the framing rules");
  if (body && (body->size() != len || !std::equal(body->begin(), body->end(), data + 2))) {
    orv::bug("the opened body is not the framed one");
  }
  return 0;
}
