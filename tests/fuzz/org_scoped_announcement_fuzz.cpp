// Received org-scoped frames and opened bodies: a frame decodes or is
// refused, a decoded frame re-encodes to its bytes, checking and opening it
// with a fixed key never crash; any body decodes or is refused, and a
// decoded one-tag compact body is judged consistently.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "fuzz_target.h"
#include "org/capability_body.h"
#include "org/scoped_announcement.h"

ORV_FUZZ_TARGET(org_scoped_announcement_fuzz, data, size) {
  using namespace orv::org;
  std::span<const uint8_t> in(data, size);
  if (auto frame = OrgScopedAnnouncement::decode_frame(in)) {
    auto again = frame->encode_frame();
    if (again.size() != size || !std::equal(again.begin(), again.end(), data)) orv::bug("frame re-encoding differs");
    (void)frame->signature_valid();
    orv::SecretKey32 key;
    (void)frame->open(key);
  }
  if (auto set = decode_body(in)) {
    auto hashes = capability_hashes(*set);
    if (hashes.size() != set->tags().size()) orv::bug("one hash per tag");
    uint8_t verdict = check_grant_body(in, Digest32{});
    if (verdict == kGrantBodyOk) orv::bug("no tag hashes to zero");
    if (verdict == kGrantBodyOtherCapability && (set->tags().size() != 1 || !set->metadata().empty())) {
      orv::bug("only a one-tag body names another capability");
    }
  }
  return 0;
}
