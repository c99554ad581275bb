// Subnet admission frames from peers: decode or drop, re-encode a decoded
// frame to its bytes, and run every request through a verifier, which must
// answer with a well-formed response and never admit an unsigned stranger.
#include <cstddef>
#include <cstdint>
#include <span>

#include "common/error.h"
#include "fuzz_target.h"
#include "subnet/subnet_admission.h"

ORV_FUZZ_TARGET(subnet_admission_frame_fuzz, data, size) {
  using namespace orv::subnet;
  auto frame = decode_admission_frame(std::span<const uint8_t>(data, size));
  if (!frame) return 0;
  auto again = encode_admission_frame(*frame);
  if (again.size() != size || !std::equal(again.begin(), again.end(), data)) orv::bug("frame re-encoding differs");
  static SubnetAdmission admission;
  static SubnetFloorState floors;
  SubnetAuthority authority;
  authority.id.fill(1);
  authority.roots.push_back(Key32{});
  authority.maximum_grant_lifetime_secs = 1000;
  std::vector<SubnetAuthority> authorities{authority};
  AdmissionView view;
  view.authorities = authorities;
  view.floors = &floors;
  view.peer_session = size % 3;
  view.now_secs = 1'700'000'000;
  view.mono_ns = size * 1'000'000'000ULL;
  auto response = admission.handle(size % 7, *frame, view);
  if (is_request(*frame) != response.has_value()) orv::bug("a request without an answer");
  if (response) {
    if (request_id_of(*response) != request_id_of(*frame)) orv::bug("the answer lost the request id");
    if (!decode_admission_frame(encode_admission_frame(*response))) orv::bug("an answer peers would drop");
    if (auto* v = std::get_if<Verdict>(&*response); v && v->code == kVerdictAccepted) {
      orv::bug("admitted with a credential no root signed");
    }
  }
  return 0;
}
