#include "redis/redis_url.h"

#include <sys/un.h>

#include <algorithm>
#include <cctype>
#include <charconv>

namespace orv::redis {
namespace {

constexpr int64_t kMaxDb = 0x7fffffff;

RedisError bad(std::string_view what) {
  return RedisError::make(RedisErrorKind::InvalidUrl, "invalid redis URL: " + std::string(what));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Result<std::string, RedisError> percent_decode(std::string_view s, std::string_view what) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return fail(bad("invalid percent-encoding in the " + std::string(what)));
    int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
    if (hi < 0 || lo < 0) return fail(bad("invalid percent-encoding in the " + std::string(what)));
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

Result<int64_t, RedisError> parse_db(std::string_view s) {
  int64_t v = 0;
  if (s.empty()) return fail(bad("invalid database number"));
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size() || v < 0 || v > kMaxDb)
    return fail(bad("invalid database number"));
  return v;
}

bool valid_reg_name(std::string_view h) {
  return std::all_of(h.begin(), h.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_';
  });
}

bool valid_ipv6_text(std::string_view h) {
  return !h.empty() && std::all_of(h.begin(), h.end(), [](char c) {
    return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.';
  });
}

struct Query {
  std::optional<std::string> db, user, pass, protocol;
};

Result<Query, RedisError> parse_query(std::string_view q) {
  Query out;
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    std::string_view key = pair.substr(0, eq);
    std::string_view raw = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    std::optional<std::string>* slot = nullptr;
    std::string_view what;
    if (key == "db") slot = &out.db, what = "database number";
    else if (key == "user") slot = &out.user, what = "user name";
    else if (key == "pass") slot = &out.pass, what = "password";
    else if (key == "protocol") slot = &out.protocol, what = "protocol";
    else continue;  // other parameters belong to other clients
    auto v = percent_decode(raw, what);
    if (!v) return fail(v.error());
    *slot = std::move(*v);
  }
  return out;
}

Result<void, RedisError> check_protocol(const std::optional<std::string>& p) {
  if (!p) return {};
  std::string v = *p;
  std::transform(v.begin(), v.end(), v.begin(), [](unsigned char c) { return std::tolower(c); });
  if (v == "resp2" || v == "2") return {};
  if (v == "resp3" || v == "3") return fail(bad("RESP3 is not supported; use protocol=resp2 or leave it out"));
  return fail(bad("unknown protocol; only resp2 is supported"));
}

// userinfo "user:password", both optional and percent-encoded.
Result<void, RedisError> apply_userinfo(std::string_view ui, ConnectionInfo& info) {
  size_t colon = ui.find(':');
  std::string_view u = ui.substr(0, colon);
  if (!u.empty()) {
    auto d = percent_decode(u, "user name");
    if (!d) return fail(d.error());
    info.username = std::move(*d);
  }
  if (colon != std::string_view::npos) {
    std::string_view p = ui.substr(colon + 1);
    if (!p.empty()) {
      auto d = percent_decode(p, "password");
      if (!d) return fail(d.error());
      info.password = std::move(*d);
    }
  }
  return {};
}

Result<void, RedisError> parse_host_port(std::string_view hp, ConnectionInfo& info) {
  std::string_view host, port;
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return fail(bad("invalid host"));
    host = hp.substr(1, close - 1);
    std::string_view rest = hp.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return fail(bad("invalid host"));
      port = rest.substr(1);
    }
    if (!valid_ipv6_text(host)) return fail(bad("invalid host"));
  } else {
    size_t colon = hp.rfind(':');
    host = hp.substr(0, colon);
    if (colon != std::string_view::npos) port = hp.substr(colon + 1);
    if (host.empty()) return fail(bad("missing host"));
    if (!valid_reg_name(host)) return fail(bad("invalid host"));
  }
  if (host.empty()) return fail(bad("missing host"));
  info.host = std::string(host);
  info.port = kDefaultPort;
  if (!port.empty()) {
    unsigned v = 0;
    auto r = std::from_chars(port.data(), port.data() + port.size(), v);
    if (r.ec != std::errc() || r.ptr != port.data() + port.size() || v == 0 || v > 65535)
      return fail(bad("invalid port"));
    info.port = static_cast<uint16_t>(v);
  }
  return {};
}

}  // namespace

std::string ConnectionInfo::address() const {
  if (transport == Transport::Unix) return socket_path;
  if (host.find(':') != std::string::npos) return "[" + host + "]:" + std::to_string(port);
  return host + ":" + std::to_string(port);
}

Result<ConnectionInfo, RedisError> parse_url(std::string_view url) {
  if (url.empty()) return fail(bad("the URL is empty"));
  if (std::any_of(url.begin(), url.end(), [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
    return fail(bad("the URL contains spaces or control characters"));

  size_t sep = url.find("://");
  if (sep == std::string_view::npos) return fail(bad("missing scheme (such as redis://)"));
  std::string scheme(url.substr(0, sep));
  std::transform(scheme.begin(), scheme.end(), scheme.begin(), [](unsigned char c) { return std::tolower(c); });
  ConnectionInfo info;
  if (scheme == "redis" || scheme == "valkey") info.transport = Transport::Tcp;
  else if (scheme == "rediss" || scheme == "valkeys") info.transport = Transport::Tls;
  else if (scheme == "unix" || scheme == "redis+unix" || scheme == "valkey+unix") info.transport = Transport::Unix;
  else
    return fail(bad(
        "unsupported scheme; expected redis://, rediss://, valkey://, valkeys://, redis+unix://, valkey+unix:// or "
        "unix://"));

  std::string_view rest = url.substr(sep + 3);
  // A fragment carries nothing for us.
  rest = rest.substr(0, rest.find('#'));
  std::string_view query;
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  auto params = parse_query(query);
  if (!params) return fail(params.error());
  if (auto p = check_protocol(params->protocol); !p) return fail(p.error());

  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  std::string_view hostport = authority;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    if (auto r = apply_userinfo(authority.substr(0, at), info); !r) return fail(r.error());
    hostport = authority.substr(at + 1);
  }

  if (info.transport == Transport::Unix) {
    if (!hostport.empty() && hostport != "localhost") return fail(bad("a socket URL takes no host; write unix:///path"));
    if (path.empty() || path == "/") return fail(bad("missing socket path"));
    auto p = percent_decode(path, "socket path");
    if (!p) return fail(p.error());
    if (p->find('\0') != std::string::npos) return fail(bad("invalid socket path"));
    if (p->size() >= sizeof(sockaddr_un::sun_path)) return fail(bad("socket path too long"));
    info.socket_path = std::move(*p);
    if (params->db) {
      auto db = parse_db(*params->db);
      if (!db) return fail(db.error());
      info.db = *db;
    }
    if (params->user && !params->user->empty()) info.username = params->user;
    if (params->pass && !params->pass->empty()) info.password = params->pass;
    return info;
  }

  if (auto r = parse_host_port(hostport, info); !r) return fail(r.error());
  if (!path.empty() && path != "/") {
    auto db = parse_db(path.substr(1));
    if (!db) return fail(db.error());
    info.db = *db;
  }
  return info;
}

}  // namespace orv::redis
