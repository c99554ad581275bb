/*
 * Converts socket addresses between the system's structures, text and hash input. The factories
 * copy a sockaddr_in or sockaddr_in6 into zeroed storage, and the family held there decides how
 * the other methods read it back. Ports stay in network byte order and are swapped only when
 * returned or printed. A default-constructed address has neither family.
 */
#include "wire/socket_addr.h"

#include <arpa/inet.h>
#include <net/if.h>

#include <charconv>
#include <cstring>

#include "common/hash.h"

namespace orv::wire {

// A len too short for its family's structure gives nullopt; sa must be readable, since its family
// is looked at first.
std::optional<SocketAddr> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  SocketAddr out;
  if (sa->sa_family == AF_INET && len >= socklen_t(sizeof(sockaddr_in))) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in));
    return out;
  }
  if (sa->sa_family == AF_INET6 && len >= socklen_t(sizeof(sockaddr_in6))) {
    std::memcpy(&out.storage_, sa, sizeof(sockaddr_in6));
    return out;
  }
  return std::nullopt;
}

std::optional<SocketAddr> SocketAddr::parse(std::string_view text) {
  // Splitting at the last colon leaves an IPv6 host's own colons alone: "[2001:db8::1]:9000" gives
  // "[2001:db8::1]" and "9000".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The end check refuses trailing text such as "90x", and the range check stops 65536 from
  // narrowing to port 0.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port > 65535 || port_text.empty())
    return std::nullopt;
  SocketAddr out;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    std::string h(host.substr(1, host.size() - 2));
    uint32_t scope = 0;
    if (auto pct = h.find('%'); pct != std::string::npos) {
      std::string scope_text = h.substr(pct + 1);
      h.resize(pct);
      // A fully numeric scope is taken as is; otherwise the text is looked up as an interface
      // name, where 0 means not found.
      auto [e2, ec2] = std::from_chars(scope_text.data(), scope_text.data() + scope_text.size(), scope);
      if (ec2 != std::errc() || e2 != scope_text.data() + scope_text.size()) {
        scope = if_nametoindex(scope_text.c_str());
        if (scope == 0) return std::nullopt;
      }
    }
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(uint16_t(port));
    a.sin6_scope_id = scope;
    if (inet_pton(AF_INET6, h.c_str(), &a.sin6_addr) != 1) return std::nullopt;
    std::memcpy(&out.storage_, &a, sizeof a);
    return out;
  }
  // Unbracketed IPv6 also lands here and fails: "::1:9000" leaves "::1", which is no IPv4 address.
  std::string h(host);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(uint16_t(port));
  if (inet_pton(AF_INET, h.c_str(), &a.sin_addr) != 1) return std::nullopt;
  std::memcpy(&out.storage_, &a, sizeof a);
  return out;
}

uint16_t SocketAddr::port() const noexcept {
  if (is_v6()) return ntohs(reinterpret_cast<const sockaddr_in6*>(&storage_)->sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in*>(&storage_)->sin_port);
}

std::string SocketAddr::to_string() const {
  char buf[INET6_ADDRSTRLEN] = {};
  if (is_v6()) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    std::string out = "[";
    out += buf;
    // The scope is printed as a number even if it was parsed from a name; parse() accepts either.
    if (a->sin6_scope_id != 0) out += "%" + std::to_string(a->sin6_scope_id);
    out += "]:" + std::to_string(ntohs(a->sin6_port));
    return out;
  }
  // The text for an address without a family; parsing it back gives an AF_INET address, which does
  // not compare equal.
  if (storage_.ss_family != AF_INET) return "0.0.0.0:0";
  auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(a->sin_port));
}

bool SocketAddr::operator==(const SocketAddr& o) const noexcept {
  if (storage_.ss_family != o.storage_.ss_family) return false;
  if (is_v6()) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    auto* b = reinterpret_cast<const sockaddr_in6*>(&o.storage_);
    return a->sin6_port == b->sin6_port && a->sin6_flowinfo == b->sin6_flowinfo &&
           a->sin6_scope_id == b->sin6_scope_id && std::memcmp(&a->sin6_addr, &b->sin6_addr, 16) == 0;
  }
  // Two addresses without a family are equal.
  if (storage_.ss_family != AF_INET) return true;
  auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
  auto* b = reinterpret_cast<const sockaddr_in*>(&o.storage_);
  return a->sin_port == b->sin_port && a->sin_addr.s_addr == b->sin_addr.s_addr;
}

// Packs the fields operator== compares, so equal addresses hash equally: 27 bytes for IPv6, 7
// otherwise. Copying field by field keeps structure padding out of the hash.
size_t SocketAddr::hash_with(uint64_t k0, uint64_t k1) const noexcept {
  uint8_t buf[1 + 16 + 2 + 4 + 4] = {};
  size_t n = 0;
  buf[n++] = uint8_t(storage_.ss_family);
  if (is_v6()) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&storage_);
    std::memcpy(buf + n, &a->sin6_addr, 16), n += 16;
    std::memcpy(buf + n, &a->sin6_port, 2), n += 2;
    std::memcpy(buf + n, &a->sin6_flowinfo, 4), n += 4;
    std::memcpy(buf + n, &a->sin6_scope_id, 4), n += 4;
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(&storage_);
    std::memcpy(buf + n, &a->sin_addr, 4), n += 4;
    std::memcpy(buf + n, &a->sin_port, 2), n += 2;
  }
  return size_t(hash::siphash13(k0, k1, {buf, n}));
}

}  // namespace orv::wire
