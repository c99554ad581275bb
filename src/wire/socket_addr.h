// An IPv4 or IPv6 socket address (with port, flow information and scope),
// kept as the system's sockaddr so it crosses into the socket layer as is.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace orv::wire {

class SocketAddr {
 public:
  SocketAddr() = default;
  // From a system address of family AF_INET or AF_INET6; nullopt otherwise.
  static std::optional<SocketAddr> from_sockaddr(const sockaddr* sa, socklen_t len);
  // "192.0.2.7:9000" or "[2001:db8::1]:9000"; nullopt when it is neither.
  static std::optional<SocketAddr> parse(std::string_view text);

  bool is_v6() const noexcept { return storage_.ss_family == AF_INET6; }
  uint16_t port() const noexcept;
  const sockaddr* sockaddr_ptr() const noexcept { return reinterpret_cast<const sockaddr*>(&storage_); }
  socklen_t sockaddr_len() const noexcept { return is_v6() ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

  // The usual notation; an IPv6 address goes in brackets, with "%scope" when it has one.
  std::string to_string() const;

  bool operator==(const SocketAddr& o) const noexcept;
  size_t hash_with(uint64_t k0, uint64_t k1) const noexcept;

 private:
  sockaddr_storage storage_{};
};

}  // namespace orv::wire

template <>
struct std::hash<orv::wire::SocketAddr> {
  size_t operator()(const orv::wire::SocketAddr& a) const noexcept { return a.hash_with(0, 0); }
};
