// The URL parser and the endpoint rule: a serialized URL parses back to
// itself.
#include <cstdint>
#include <string_view>

#include "fuzz_target.h"
#include "payments/destination_policy.h"

ORV_FUZZ_TARGET(payments_url_fuzz, data, size) {
  using namespace orv::payments;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto u = parse_url(text)) {
    std::string s = u->serialize();
    auto again = parse_url(s);
    if (!again || again->serialize() != s) __builtin_trap();
    (void)check_url_host(DestinationPolicy::PublicOnly, *u);
  }
  (void)check_endpoint(text);
  (void)IpAddress::parse(text);
  return 0;
}
