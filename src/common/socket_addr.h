// An IP socket address: IPv4 or IPv6 address bytes and a port, as a plain
// value (comparable, hashable by callers, cheap to copy). Kept free of asio so
// records and parsers can use it without the networking headers.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sys/socket.h>

#include "common/error.h"

namespace orv {

// The one text every malformed literal gets, whatever the fault.
inline constexpr std::string_view kSocketAddrSyntaxError = "invalid socket address syntax";

class SocketAddr {
 public:
  // 0.0.0.0:0
  SocketAddr() = default;

  static SocketAddr v4(const std::array<uint8_t, 4>& ip, uint16_t port) noexcept;
  // `scope_id` selects the interface of a link-local address; 0 means none.
  static SocketAddr v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t scope_id = 0) noexcept;

  // Literal forms only, no host names: "1.2.3.4:5" (dotted decimal, no leading
  // zeros) and "[::1]:5" (optionally "[fe80::1%3]:5" with a decimal scope id).
  // The port is decimal, 0..65535. Nothing may surround the literal.
  // Error text: kSocketAddrSyntaxError.
  static Result<SocketAddr, std::string> parse(std::string_view text);

  // Accepts AF_INET and AF_INET6 addresses of at least the family's size; the
  // IPv6 flow label is dropped. Anything else: "unsupported address family".
  static Result<SocketAddr, std::string> from_sockaddr(const sockaddr* sa, socklen_t len);
  static Result<SocketAddr, std::string> from_sockaddr(const sockaddr_storage& ss) {
    return from_sockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof ss);
  }

  bool is_v4() const noexcept { return !v6_; }
  bool is_v6() const noexcept { return v6_; }
  // 4 bytes for IPv4, 16 for IPv6, in network order.
  std::span<const uint8_t> ip_bytes() const noexcept { return {ip_.data(), v6_ ? 16u : 4u}; }
  uint16_t port() const noexcept { return port_; }
  uint32_t scope_id() const noexcept { return scope_id_; }
  void set_port(uint16_t port) noexcept { port_ = port; }

  // "1.2.3.4:5" or "[::1]:5" with the IPv6 address in its RFC 5952 form
  // (lower case, the longest run of two or more zero groups shortened to
  // "::", IPv4-mapped addresses as "::ffff:1.2.3.4"), and "%scope" before the
  // bracket when a scope id is set. parse() reads back every text it writes.
  std::string to_string() const;
  // The address text alone, without port or brackets.
  std::string ip_string() const;

  // Fills `out` and returns the length to pass to the socket call.
  socklen_t to_sockaddr(sockaddr_storage& out) const noexcept;

  friend bool operator==(const SocketAddr&, const SocketAddr&) = default;
  friend std::strong_ordering operator<=>(const SocketAddr&, const SocketAddr&) = default;

 private:
  // IPv4 addresses use the first four bytes; the rest stay zero so that the
  // defaulted comparisons are exact.
  bool v6_ = false;
  std::array<uint8_t, 16> ip_{};
  uint16_t port_ = 0;
  uint32_t scope_id_ = 0;
};

}  // namespace orv
