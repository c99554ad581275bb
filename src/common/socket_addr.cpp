/*
 * Converts socket addresses between text, the kernel's sockaddr structures and one value type that
 * holds either family. Text and sockaddr input are checked first and then go through the v4 and v6
 * factories, while the output functions branch on the family flag those set. Address bytes stay in
 * network order throughout; the port is held in host order and swapped only at the sockaddr
 * boundary. Bad input comes back as an error string.
 */
#include "common/socket_addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <charconv>
#include <cstring>

namespace orv {
namespace {

constexpr std::string_view kUnsupportedFamily = "unsupported address family";

auto syntax_error() { return fail(std::string(kSocketAddrSyntaxError)); }

// Decimal digits only (no sign, no spaces), leading zeros allowed, no overflow.
template <class T>
bool parse_decimal(std::string_view s, T& out) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  // The type of `out` sets the range: for a uint16_t port "00080" gives 80, while "65536" fails
  // with an out-of-range error.
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return ec == std::errc() && ptr == s.data() + s.size();
}

// inet_pton needs a terminated string; literals are short, so a stack copy
// bounded by the longest valid form is enough.
bool pton(int family, std::string_view s, void* out) {
  char buf[INET6_ADDRSTRLEN + 1];
  // A length equal to the buffer's is refused too, since the terminator needs the last byte.
  if (s.size() >= sizeof buf) return false;
  // inet_pton would stop at an embedded NUL and ignore what follows.
  if (s.find('\0') != std::string_view::npos) return false;
  std::memcpy(buf, s.data(), s.size());
  buf[s.size()] = '\0';
  return ::inet_pton(family, buf, out) == 1;
}

void append_v4(std::string& out, const uint8_t* b) {
  for (int i = 0; i < 4; ++i) {
    if (i) out.push_back('.');
    out += std::to_string(b[i]);
  }
}

void append_v6(std::string& out, const uint8_t* b) {
  uint16_t g[8];
  for (int i = 0; i < 8; ++i) g[i] = static_cast<uint16_t>(b[2 * i] << 8 | b[2 * i + 1]);

  // IPv4-mapped addresses read better with their IPv4 part dotted.
  if (g[0] == 0 && g[1] == 0 && g[2] == 0 && g[3] == 0 && g[4] == 0 && g[5] == 0xffff) {
    out += "::ffff:";
    append_v4(out, b + 12);
    return;
  }

  // Longest run of zero groups, leftmost on a tie; a lone zero stays "0".
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (g[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && g[j] == 0) ++j;
    // The strict comparison keeps the leftmost run on a tie: 2001:db8:0:0:1:0:0:1 has two runs of
    // two and prints as 2001:db8::1:0:0:1.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;

  char tmp[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      out += "::";
      // The loop's own increment makes the last step past the run.
      i += best_len - 1;
      continue;
    }
    // The group right after the run gets no colon because "::" already ends in one. With no run
    // chosen, best + best_len is at most 0, so this test suppresses nothing.
    if (i > 0 && i != best + best_len) out.push_back(':');
    // A 16-bit group has at most four hex digits, so the conversion always fits in `tmp`.
    auto [p, ec] = std::to_chars(tmp, tmp + sizeof tmp, g[i], 16);
    (void)ec;
    out.append(tmp, p);
  }
}

}  // namespace

SocketAddr SocketAddr::v4(const std::array<uint8_t, 4>& ip, uint16_t port) noexcept {
  SocketAddr a;
  // An IPv4 address takes only the first four bytes of the shared array, so readers must look at
  // v6_ first.
  std::memcpy(a.ip_.data(), ip.data(), 4);
  a.port_ = port;
  return a;
}

SocketAddr SocketAddr::v6(const std::array<uint8_t, 16>& ip, uint16_t port, uint32_t scope_id) noexcept {
  SocketAddr a;
  a.v6_ = true;
  a.ip_ = ip;
  a.port_ = port;
  a.scope_id_ = scope_id;
  return a;
}

// IPv6 must be bracketed and a port is required in both forms: "[fe80::1%3]:80" gives host
// fe80::1, scope 3 and port 80.
Result<SocketAddr, std::string> SocketAddr::parse(std::string_view text) {
  if (text.empty()) return syntax_error();
  if (text.front() == '[') {
    size_t close = text.find(']');
    if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') {
      return syntax_error();
    }
    std::string_view host = text.substr(1, close - 1);
    std::string_view port_text = text.substr(close + 2);
    uint32_t scope = 0;
    if (size_t pct = host.find('%'); pct != std::string_view::npos) {
      // The scope must be a number; an interface name such as "%eth0" or an empty scope is a
      // syntax error.
      if (!parse_decimal(host.substr(pct + 1), scope)) return syntax_error();
      host = host.substr(0, pct);
    }
    std::array<uint8_t, 16> ip{};
    uint16_t port = 0;
    if (!pton(AF_INET6, host, ip.data()) || !parse_decimal(port_text, port)) return syntax_error();
    return SocketAddr::v6(ip, port, scope);
  }
  // An unbracketed "::1:80" splits at its last colon into "::1" and "80", and the IPv4 conversion
  // then rejects the host.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return syntax_error();
  std::array<uint8_t, 4> ip{};
  uint16_t port = 0;
  if (!pton(AF_INET, text.substr(0, colon), ip.data()) || !parse_decimal(text.substr(colon + 1), port)) {
    return syntax_error();
  }
  return SocketAddr::v4(ip, port);
}

Result<SocketAddr, std::string> SocketAddr::from_sockaddr(const sockaddr* sa, socklen_t len) {
  // The length must cover the family field before that field is read.
  if (sa == nullptr || len < static_cast<socklen_t>(sizeof(sa_family_t))) return fail(std::string(kUnsupportedFamily));
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    // Copying into a local structure avoids relying on the alignment of the caller's buffer.
    std::memcpy(&in, sa, sizeof in);
    std::array<uint8_t, 4> ip;
    std::memcpy(ip.data(), &in.sin_addr, 4);
    return SocketAddr::v4(ip, ntohs(in.sin_port));
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, sa, sizeof in6);
    std::array<uint8_t, 16> ip;
    std::memcpy(ip.data(), &in6.sin6_addr, 16);
    return SocketAddr::v6(ip, ntohs(in6.sin6_port), in6.sin6_scope_id);
  }
  return fail(std::string(kUnsupportedFamily));
}

// The bare address, without brackets, port or scope id.
std::string SocketAddr::ip_string() const {
  std::string out;
  if (v6_) {
    append_v6(out, ip_.data());
  } else {
    append_v4(out, ip_.data());
  }
  return out;
}

std::string SocketAddr::to_string() const {
  std::string out;
  if (v6_) {
    out.push_back('[');
    append_v6(out, ip_.data());
    // Scope 0 means none and is left out; parse yields 0 again when the '%' is absent.
    if (scope_id_ != 0) {
      out.push_back('%');
      out += std::to_string(scope_id_);
    }
    out.push_back(']');
  } else {
    append_v4(out, ip_.data());
  }
  out.push_back(':');
  out += std::to_string(port_);
  return out;
}

// Returns the length of the structure for the family in use, not of the whole storage, the rest of
// which stays zero.
socklen_t SocketAddr::to_sockaddr(sockaddr_storage& out) const noexcept {
  std::memset(&out, 0, sizeof out);
  if (v6_) {
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    std::memcpy(&in6.sin6_addr, ip_.data(), 16);
    in6.sin6_scope_id = scope_id_;
    std::memcpy(&out, &in6, sizeof in6);
    return sizeof in6;
  }
  sockaddr_in in{};
  in.sin_family = AF_INET;
  in.sin_port = htons(port_);
  std::memcpy(&in.sin_addr, ip_.data(), 4);
  std::memcpy(&out, &in, sizeof in);
  return sizeof in;
}

}  // namespace orv
