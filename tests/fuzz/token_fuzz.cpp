// Permission-token decoding: any input must decode or be refused cleanly, a
// decoded token must re-encode to the same bytes, and checking it must not
// crash whatever its fields hold.
#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "common/error.h"
#include "identity/permission_token.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace orv::identity;
  std::span<const uint8_t> in(data, size);
  auto token = PermissionToken::from_bytes(in);
  if (!token) {
    if (size == kTokenSize) orv::bug("a 169-byte token was refused");
    return 0;
  }
  auto again = token->to_bytes();
  if (!std::equal(again.begin(), again.end(), in.begin())) orv::bug("token does not re-encode to its input");
  (void)token->verify_signature();
  (void)token->is_usable_at(token->not_before);
  (void)token->channel_key();
  return 0;
}
