/*
 * Packs tokens into one counted byte string and unpacks it, with decoding stricter than encoding:
 * an empty list or nine tokens encode, but the result does not decode.
 */
#include "identity/token_chain.h"

namespace orv::identity {

Result<std::vector<uint8_t>, TokenError> encode_chain(std::span<const PermissionToken> tokens) {
  // A count that does not fit its byte would silently corrupt the chain.
  if (tokens.size() > 255) return fail(make_token_error(TokenErrorKind::InvalidFormat));
  std::vector<uint8_t> out;
  out.reserve(1 + kTokenSize * tokens.size());
  out.push_back(static_cast<uint8_t>(tokens.size()));
  for (const auto& t : tokens) {
    auto b = t.to_bytes();
    out.insert(out.end(), b.begin(), b.end());
  }
  return out;
}

Result<std::vector<PermissionToken>, TokenError> decode_chain(std::span<const uint8_t> bytes) {
  if (bytes.empty()) return fail(make_token_error(TokenErrorKind::InvalidFormat));
  size_t count = bytes[0];
  // The exact length must hold before the loop slices: with count 2 the total is 339 and the
  // tokens start at offsets 1 and 170, so no slice reaches past the end.
  if (count == 0 || count > kMaxChainLinks || bytes.size() != 1 + kTokenSize * count) {
    return fail(make_token_error(TokenErrorKind::InvalidFormat));
  }
  std::vector<PermissionToken> out;
  out.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    auto t = PermissionToken::from_bytes(bytes.subspan(1 + kTokenSize * i, kTokenSize));
    if (!t) return fail(t.error());
    out.push_back(*t);
  }
  return out;
}

}  // namespace orv::identity
