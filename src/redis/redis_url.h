// Connection URLs of Redis and Valkey servers.
//
//   redis://[user][:password@]host[:port][/db]     TCP (also valkey://)
//   rediss://...                                    TLS, verified against the system's roots (also valkeys://)
//   unix:///path/to/socket[?db=N&user=U&pass=P]     local socket (also redis+unix://, valkey+unix://)
//
// User names and passwords are percent-decoded. The port defaults to 6379 and
// the database to 0. A query parameter `protocol` may only ask for RESP2.
// Error texts never repeat any part of the URL, so a password cannot leak
// through them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "redis/redis_error.h"

namespace orv::redis {

enum class Transport : uint8_t { Tcp, Tls, Unix };

struct ConnectionInfo {
  Transport transport = Transport::Tcp;
  std::string host;         // Tcp, Tls: a name or an address (IPv6 without brackets)
  uint16_t port = 6379;     // Tcp, Tls
  std::string socket_path;  // Unix
  std::optional<std::string> username;
  std::optional<std::string> password;
  int64_t db = 0;

  // Where the connection goes, for messages: "host:port", "[v6]:port" or the
  // socket path. Never carries credentials.
  std::string address() const;
  bool operator==(const ConnectionInfo&) const = default;
};

inline constexpr uint16_t kDefaultPort = 6379;

Result<ConnectionInfo, RedisError> parse_url(std::string_view url);

}  // namespace orv::redis
