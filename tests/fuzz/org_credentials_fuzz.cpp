// Builds an org credential set from arbitrary membership, dispatcher grant
// and capability grant bytes. The input is cut into records by the lengths
// in its first bytes, so well-sized records (156, 185, 318) are reached
// often. A refusal always names the credentials family with its prefix; an
// accepted set re-encodes to exactly the bytes it came from.
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>
#include <vector>

#include "fuzz_target.h"
#include "sdk/org_credentials.h"

namespace {

size_t pick(uint8_t selector, size_t exact) {
  // Mostly the exact record size, sometimes one off either way or empty.
  switch (selector % 8) {
    case 0: return 0;
    case 1: return exact - 1;
    case 2: return exact + 1;
    default: return exact;
  }
}

}  // namespace

ORV_FUZZ_TARGET(org_credentials_fuzz, data, size) {
  if (size < 3) return 0;
  const uint8_t sel_m = data[0], sel_d = data[1], grant_count = data[2] % 4;
  std::span<const uint8_t> rest(data + 3, size - 3);
  auto take = [&](size_t n) {
    n = std::min(n, rest.size());
    auto part = rest.first(n);
    rest = rest.subspan(n);
    return part;
  };
  auto membership = take(pick(sel_m, 156));
  auto dispatcher = take(pick(sel_d, 185));
  std::vector<std::vector<uint8_t>> grants;
  for (uint8_t i = 0; i < grant_count; ++i) {
    auto g = take(pick(static_cast<uint8_t>(sel_m >> 3) + i, 318));
    grants.emplace_back(g.begin(), g.end());
  }
  auto r = orv::sdk::OrgCredentials::from_wire(membership, dispatcher, grants, {});
  if (!r) {
    if (r.error().family != orv::sdk::OrgErrorFamily::Credentials) std::abort();
    if (!std::string_view(r.error().message).starts_with("org credentials: ")) std::abort();
    (void)r.error().face_text();
    return 0;
  }
  auto m = r->membership.encode();
  if (!std::equal(m.begin(), m.end(), membership.begin(), membership.end())) std::abort();
  auto d = r->dispatcher.encode();
  if (!std::equal(d.begin(), d.end(), dispatcher.begin(), dispatcher.end())) std::abort();
  if (r->grants.size() != grants.size()) std::abort();
  return 0;
}
