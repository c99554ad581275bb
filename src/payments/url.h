// The part of the WHATWG URL standard the payment HTTP paths need: scheme,
// credentials, host (domain through IDNA, IPv4 in every WHATWG number form,
// IPv6), port, path, query and fragment, and the standard serialization.
// Relative references and file URLs are not supported.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::payments {

struct IpAddress {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // IPv4 in the first 4

  static IpAddress v4(uint32_t host_order);
  // The IPv4 address inside ::ffff:a.b.c.d, else itself.
  IpAddress unmapped() const;
  // "a.b.c.d", or the compressed lower-case IPv6 form.
  std::string to_string() const;
  static std::optional<IpAddress> parse(std::string_view text);  // plain text, no brackets
  bool operator==(const IpAddress&) const = default;
};

struct Url {
  // Empty: an authority with nothing in it ("x://"), which names no host.
  enum class HostKind : uint8_t { None, Empty, Domain, Ipv4, Ipv6, Opaque };
  std::string scheme;  // lower case, without ':'
  std::string username;
  std::string password;
  HostKind host_kind = HostKind::None;
  std::string host;  // serialized: IPv6 with brackets
  std::optional<IpAddress> ip;
  std::optional<uint16_t> port;  // absent for the scheme's default
  std::string path;
  std::optional<std::string> query;
  std::optional<std::string> fragment;

  bool special() const;
  bool has_host() const { return host_kind != HostKind::None && host_kind != HostKind::Empty; }
  uint16_t port_or_default() const;
  std::string serialize() const;
  // The host without IPv6 brackets.
  std::string host_unbracketed() const;
};

// The message is the parser's ("invalid port number", ...).
Result<Url, std::string> parse_url(std::string_view input);

}  // namespace orv::payments
