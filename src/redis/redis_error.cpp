#include "redis/redis_error.h"

#include <array>

namespace orv::redis {
namespace {

// Codes of conditions that clear by themselves: a server loading its data, a
// script or module keeping it busy, a cluster moving slots or failing over, a
// replica that cannot take writes yet.
constexpr std::array<std::string_view, 8> kTransientCodes = {
    "LOADING", "MOVED", "ASK", "TRYAGAIN", "CLUSTERDOWN", "MASTERDOWN", "READONLY", "BUSY",
};

// Servers and proxies also report these conditions under a generic code (ERR
// and the like) with the condition's word leading the detail text.
constexpr std::array<std::string_view, 9> kTransientDetailPrefixes = {
    "LOADING", "BUSY", "TRYAGAIN", "MASTERDOWN", "MOVED", "ASK", "READONLY", "CLUSTERDOWN", "NOREPLICAS",
};

}  // namespace

RedisError RedisError::from_server(std::string_view text) {
  RedisError e;
  e.kind = RedisErrorKind::Server;
  size_t sp = text.find(' ');
  if (sp == std::string_view::npos) {
    e.code = std::string(text);
  } else {
    e.code = std::string(text.substr(0, sp));
    e.detail = std::string(text.substr(sp + 1));
  }
  return e;
}

std::string RedisError::to_string() const {
  if (kind != RedisErrorKind::Server) return detail;
  std::string out = code;
  if (!detail.empty()) {
    out += ": ";
    out += detail;
  }
  if (failed_command) {
    out += " (command ";
    out += std::to_string(*failed_command);
    out += " of the transaction)";
  }
  return out;
}

bool is_transient(const RedisError& e) noexcept {
  switch (e.kind) {
    case RedisErrorKind::Io:
    case RedisErrorKind::Timeout:
      return true;
    case RedisErrorKind::Server:
      for (auto c : kTransientCodes)
        if (e.code == c) return true;
      for (auto p : kTransientDetailPrefixes)
        if (std::string_view(e.detail).starts_with(p)) return true;
      return false;
    case RedisErrorKind::InvalidUrl:
    case RedisErrorKind::Protocol:
    case RedisErrorKind::UnexpectedReply:
    case RedisErrorKind::ExecAborted:
    case RedisErrorKind::Closed:
      return false;
  }
  return false;
}

}  // namespace orv::redis
