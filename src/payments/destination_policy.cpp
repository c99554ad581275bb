/*
 * Decides which addresses and URLs a request may reach. The public, loopback and private tests
 * each unmap an IPv4-mapped IPv6 address first, so both spellings get the same answer, and admits
 * combines them according to the policy. check_url_host applies admits to a literal address in a
 * URL, while check_endpoint is a separate rule about the scheme that takes no policy.
 */
#include "payments/destination_policy.h"

namespace orv::payments {

std::string_view display_name(DestinationPolicy p) {
  switch (p) {
    case DestinationPolicy::PublicOnly:
      return "public only";
    case DestinationPolicy::PublicOrLoopback:
      return "public or loopback";
    case DestinationPolicy::AllowPrivate:
      return "public, loopback, or private";
    case DestinationPolicy::Unrestricted:
      break;
  }
  return "unrestricted";
}

// The match is exact, including case. Unrestricted has no option text, so it can be chosen in code
// but not through this function.
Result<DestinationPolicy, std::string> parse_destination_policy(std::string_view option) {
  if (option == "public_only") return DestinationPolicy::PublicOnly;
  if (option == "public_or_loopback") return DestinationPolicy::PublicOrLoopback;
  if (option == "allow_private") return DestinationPolicy::AllowPrivate;
  return fail("unknown destination policy `" + std::string(option) +
              "` — one of `public_only` (the default; correct whenever a fetch URL can be influenced by a model), "
              "`public_or_loopback` (a local x402 server), or `allow_private` (a self-hosted server on an internal "
              "network)");
}

namespace {

uint32_t v4_of(const IpAddress& a) {
  return static_cast<uint32_t>(a.bytes[0]) << 24 | static_cast<uint32_t>(a.bytes[1]) << 16 |
         static_cast<uint32_t>(a.bytes[2]) << 8 | a.bytes[3];
}

bool in4(uint32_t addr, uint32_t net, int bits) {
  uint32_t mask = bits == 0 ? 0 : ~static_cast<uint32_t>(0) << (32 - bits);
  return (addr & mask) == (net & mask);
}

constexpr uint32_t ip4(int a, int b, int c, int d) {
  return static_cast<uint32_t>(a) << 24 | static_cast<uint32_t>(b) << 16 | static_cast<uint32_t>(c) << 8 |
         static_cast<uint32_t>(d);
}

// First `bits` bits of the IPv6 address equal those of `prefix`.
bool in6(const IpAddress& a, std::initializer_list<uint8_t> prefix, int bits) {
  int i = 0;
  for (uint8_t p : prefix) {
    int take = bits - 8 * i;
    if (take <= 0) break;
    // The last byte may count in part: 7 bits of 0xfc give the mask 0xfe, which matches 0xfc and
    // 0xfd. The loop ends with the list, so prefix must supply enough bytes to cover bits.
    uint8_t mask = take >= 8 ? 0xff : static_cast<uint8_t>(0xff << (8 - take));
    if ((a.bytes[static_cast<std::size_t>(i)] & mask) != (p & mask)) return false;
    ++i;
  }
  return true;
}

}  // namespace

bool is_public(const IpAddress& raw) {
  IpAddress a = raw.unmapped();
  if (!a.v6) {
    uint32_t v = v4_of(a);
    static constexpr struct {
      uint32_t net;
      int bits;
    } kNot[] = {{ip4(0, 0, 0, 0), 8},      {ip4(10, 0, 0, 0), 8},    {ip4(100, 64, 0, 0), 10}, {ip4(127, 0, 0, 0), 8},
                {ip4(169, 254, 0, 0), 16}, {ip4(172, 16, 0, 0), 12}, {ip4(192, 0, 0, 0), 16},  {ip4(192, 88, 99, 0), 24},
                {ip4(192, 168, 0, 0), 16}, {ip4(198, 18, 0, 0), 15}, {ip4(198, 51, 100, 0), 24}, {ip4(203, 0, 113, 0), 24},
                {ip4(224, 0, 0, 0), 4},    {ip4(240, 0, 0, 0), 4}};
    for (const auto& r : kNot) {
      if (in4(v, r.net, r.bits)) return false;
    }
    return true;
  }
  // Only first bytes 0x20 to 0x3f go on. That already refuses ::1, fc00::/7 and fe80::/10, so the
  // list below needs to name only exceptions inside this range.
  if (!in6(a, {0x20}, 3)) return false;
  if (in6(a, {0x20, 0x01, 0x00, 0x00}, 32) || in6(a, {0x20, 0x01, 0x00, 0x02}, 32) || in6(a, {0x20, 0x01, 0x0d}, 24) ||
      in6(a, {0x20, 0x02}, 16) || in6(a, {0x3f, 0xf0}, 12)) {
    return false;
  }
  return true;
}

bool is_loopback(const IpAddress& raw) {
  IpAddress a = raw.unmapped();
  if (!a.v6) return a.bytes[0] == 127;
  for (int i = 0; i < 15; ++i) {
    if (a.bytes[static_cast<std::size_t>(i)] != 0) return false;
  }
  return a.bytes[15] == 1;
}

bool is_private(const IpAddress& raw) {
  IpAddress a = raw.unmapped();
  if (!a.v6) {
    uint32_t v = v4_of(a);
    return in4(v, ip4(10, 0, 0, 0), 8) || in4(v, ip4(172, 16, 0, 0), 12) || in4(v, ip4(192, 168, 0, 0), 16);
  }
  // The second range begins at fec0::, so a link-local address such as fe80::1 is not private
  // here.
  return in6(a, {0xfc}, 7) || in6(a, {0xfe, 0xc0}, 10);
}

bool admits(DestinationPolicy p, const IpAddress& a) {
  switch (p) {
    case DestinationPolicy::PublicOnly:
      return is_public(a);
    case DestinationPolicy::PublicOrLoopback:
      return is_public(a) || is_loopback(a);
    case DestinationPolicy::AllowPrivate:
      return is_public(a) || is_loopback(a) || is_private(a);
    case DestinationPolicy::Unrestricted:
      break;
  }
  return true;
}

Result<void, std::string> check_endpoint(std::string_view endpoint) {
  auto url = parse_url(endpoint);
  if (!url) return fail("endpoint `" + std::string(endpoint) + "`: " + url.error());
  if (url->scheme == "https") return {};
  if (url->scheme == "http") {
    if (url->ip && is_loopback(*url->ip)) return {};
    return fail("endpoint `" + std::string(endpoint) +
                "` is plaintext http to a non-loopback host — refusing to send credentials in cleartext; use https");
  }
  return fail("endpoint `" + std::string(endpoint) + "` uses unsupported scheme `" + url->scheme + "` (want https)");
}

Result<void, std::string> check_url_host(DestinationPolicy p, const Url& url) {
  if (!url.ip) return {};
  if (admits(p, *url.ip)) return {};
  return fail("destination policy (" + std::string(display_name(p)) + ") refuses the address `" + url.ip->to_string() + "`");
}

}  // namespace orv::payments
