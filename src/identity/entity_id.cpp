/*
 * Hex conversion for the two id types, which share one template and differ only in their tag and
 * length error.
 */
#include "identity/entity_id.h"

#include <type_traits>

#include "common/hex.h"

namespace orv::identity {

template <class Tag>
std::string PublicKeyId<Tag>::to_hex() const {
  return hex::encode(bytes);
}

template <class Tag>
Result<PublicKeyId<Tag>, std::string> PublicKeyId<Tag>::from_hex(std::string_view text) {
  auto decoded = hex::decode(text);
  if (!decoded) return fail(std::move(decoded.error()));
  // Bad digits have already failed in the decoder; this catches valid hex of the wrong size, such
  // as 62 digits.
  if (decoded->size() != kSize) {
    return fail(std::string(std::is_same_v<Tag, OrgIdTag> ? kOrgIdLengthError : kEntityIdLengthError));
  }
  PublicKeyId id;
  std::copy(decoded->begin(), decoded->end(), id.bytes.begin());
  return id;
}

// The member bodies live here, so other sources can link only against these two instantiations.
template struct PublicKeyId<EntityIdTag>;
template struct PublicKeyId<OrgIdTag>;

std::string debug_string(const EntityId& id) {
  std::string out = "EntityId(";
  out += hex::encode(std::span<const uint8_t>(id.bytes.data(), 8));
  out += "...)";
  return out;
}

}  // namespace orv::identity
