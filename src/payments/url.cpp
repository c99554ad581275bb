/*
 * Turns an absolute URL string into a Url and back into text. parse_url works left to right on a
 * cleaned copy: scheme, then credentials, host and port if there is an authority, then path, query
 * and fragment. Each text part is percent-encoded with its own character set as it is stored, so
 * serialize only has to join the parts. Whether the scheme is special decides how slashes, hosts
 * and empty paths are read, so it is settled first. Bad input comes back as an error message in
 * the Result.
 */
#include "payments/url.h"

#include <arpa/inet.h>
#include <idn2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace orv::payments {

// Puts the high byte first: 0x7f000001 becomes 127.0.0.1. The other 12 bytes stay zero, which the
// defaulted equality relies on because it compares all 16.
IpAddress IpAddress::v4(uint32_t a) {
  IpAddress ip;
  ip.bytes[0] = static_cast<uint8_t>(a >> 24);
  ip.bytes[1] = static_cast<uint8_t>(a >> 16);
  ip.bytes[2] = static_cast<uint8_t>(a >> 8);
  ip.bytes[3] = static_cast<uint8_t>(a);
  return ip;
}

IpAddress IpAddress::unmapped() const {
  if (!v6) return *this;
  for (int i = 0; i < 10; ++i) {
    if (bytes[static_cast<std::size_t>(i)] != 0) return *this;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return *this;
  IpAddress out;
  for (int i = 0; i < 4; ++i) out.bytes[static_cast<std::size_t>(i)] = bytes[static_cast<std::size_t>(12 + i)];
  return out;
}

std::string IpAddress::to_string() const {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// The copy supplies the terminating zero inet_pton needs. IPv4 is tried first and only in full
// dotted form; short or hex forms such as 127.1 are the work of parse_ipv4.
std::optional<IpAddress> IpAddress::parse(std::string_view text) {
  std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

namespace {

// Matches lower case only, so the scheme must be lowered before this is asked.
bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::optional<uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// '%' is in none of the sets used here, so escapes already in the input pass through and are not
// encoded twice: "a b%20" becomes "a%20b%20". Reading bytes as unsigned keeps those above 0x7f
// valid as indexes into kHex.
void percent_encode_into(std::string& out, std::string_view s, bool (*in_set)(unsigned char)) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (unsigned char c : s) {
    if (in_set(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
}

// The sets mostly build on one another, so a character added to query_set also reaches the special
// query, path and userinfo sets.
bool c0_or_high(unsigned char c) { return c < 0x20 || c > 0x7e; }
bool fragment_set(unsigned char c) { return c0_or_high(c) || c == ' ' || c == '"' || c == '<' || c == '>' || c == '`'; }
bool query_set(unsigned char c) { return c0_or_high(c) || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>'; }
bool special_query_set(unsigned char c) { return query_set(c) || c == '\''; }
bool path_set(unsigned char c) { return query_set(c) || c == '?' || c == '`' || c == '{' || c == '}'; }
// Includes the authority's own delimiters, so a ':' or '@' inside a name or password cannot be
// taken for a separator when the serialized URL is read again.
bool userinfo_set(unsigned char c) {
  return path_set(c) || c == '/' || c == ':' || c == ';' || c == '=' || c == '@' || (c >= '[' && c <= '^') || c == '|';
}

// A '%' without two hex digits after it is kept as it stands. Decoding is a single pass: "%2541"
// gives "%41", not "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// One WHATWG IPv4 number part: decimal, 0x hex, or 0-prefixed octal.
std::optional<uint64_t> ipv4_number(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() >= 2 && (s.substr(0, 2) == "0x" || s.substr(0, 2) == "0X")) {
    base = 16;
    s.remove_prefix(2);
  } else if (s.size() >= 2 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  // A bare "0x" counts as zero. A lone "0" does not get here, since the octal branch needs two
  // characters.
  if (s.empty()) return 0;
  uint64_t v = 0;
  for (char c : s) {
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (base == 16 && c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (base == 16 && c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return std::nullopt;
    if (d >= base) return std::nullopt;
    v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    // Stopping here keeps v far below 64-bit overflow. Values beyond 32 bits can still be
    // returned, and parse_ipv4 applies the exact limit.
    if (v > 0xffffffffULL * 256) return std::nullopt;
  }
  return v;
}

// The dot-separated labels of a host, one trailing empty label dropped.
std::vector<std::string_view> labels_of(std::string_view host) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= host.size(); ++i) {
    if (i == host.size() || host[i] == '.') {
      parts.push_back(host.substr(start, i - start));
      start = i + 1;
    }
  }
  if (parts.size() > 1 && parts.back().empty()) parts.pop_back();
  return parts;
}

bool ends_in_number(std::string_view host) {
  std::vector<std::string_view> parts = labels_of(host);
  std::string_view last = parts.back();
  // All-digit labels count even if they are not valid numbers: "08" fails as octal, yet must lead
  // to an IPv4 error and not pass as a domain name.
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return c >= '0' && c <= '9'; })) return true;
  return ipv4_number(last).has_value();
}

Result<uint32_t, std::string> parse_ipv4(std::string_view host) {
  std::vector<std::string_view> parts = labels_of(host);
  if (parts.size() > 4) return fail(std::string("invalid IPv4 address"));
  std::vector<uint64_t> nums;
  for (auto p : parts) {
    auto n = ipv4_number(p);
    if (!n) return fail(std::string("invalid IPv4 address"));
    nums.push_back(*n);
  }
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) {
    if (nums[i] > 255) return fail(std::string("invalid IPv4 address"));
  }
  // The last number fills all the bytes the earlier ones leave. For "1.2.3" the limit is 1 << 16,
  // and the sum is 3 + (1 << 24) + (2 << 16), that is 1.2.0.3.
  uint64_t limit = 1ULL << (8 * (5 - nums.size()));
  if (nums.back() >= limit) return fail(std::string("invalid IPv4 address"));
  uint64_t v = nums.back();
  for (std::size_t i = 0; i + 1 < nums.size(); ++i) v += nums[i] << (8 * (3 - i));
  return static_cast<uint32_t>(v);
}

// Writes IPv4-mapped addresses in hex too, as ::ffff:102:304, where inet_ntop commonly gives a
// dotted tail.
std::string ipv6_text(const std::array<uint8_t, 16>& b) {
  uint16_t pieces[8];
  for (int i = 0; i < 8; ++i) pieces[i] = static_cast<uint16_t>(b[static_cast<std::size_t>(2 * i)] << 8 | b[static_cast<std::size_t>(2 * i + 1)]);
  // Starting at 1 leaves a single zero piece uncompressed, and the strict comparison below picks
  // the first of equally long runs.
  int best = -1, best_len = 1;
  for (int i = 0; i < 8;) {
    if (pieces[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // A piece before the run has already written its own colon, so one more makes "::". The
      // loop's ++i completes the skip over the run.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    std::snprintf(buf, sizeof buf, "%x", pieces[i]);
    out += buf;
    if (i != 7) out += ":";
  }
  return out;
}

bool forbidden_domain_char(unsigned char c) {
  return c <= 0x20 || c == '#' || c == '%' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '@' ||
         c == '[' || c == '\\' || c == ']' || c == '^' || c == '|' || c == 0x7f;
}

Result<void, std::string> parse_host(std::string_view input, bool special, Url& url) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']') return fail(std::string("invalid IPv6 address"));
    auto ip = IpAddress::parse(input.substr(1, input.size() - 2));
    if (!ip || !ip->v6) return fail(std::string("invalid IPv6 address"));
    url.host_kind = Url::HostKind::Ipv6;
    url.ip = ip;
    url.host = "[" + ipv6_text(ip->bytes) + "]";
    return {};
  }
  if (!special) {
    for (unsigned char c : input) {
      if (c != '%' && forbidden_domain_char(c)) return fail(std::string("invalid host character"));
    }
    url.host_kind = input.empty() ? Url::HostKind::Empty : Url::HostKind::Opaque;
    url.host.clear();
    percent_encode_into(url.host, input, c0_or_high);
    return {};
  }
  if (input.empty()) return fail(std::string("empty host"));
  // Decoding comes before the character and number checks, so they see what the escapes stand for:
  // "%31%32%37.1" becomes "127.1" and then 127.0.0.1.
  std::string domain = percent_decode(input);
  bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  std::string ascii_domain;
  if (ascii) {
    for (char c : domain) ascii_domain.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  } else {
    char* out = nullptr;
    int rc = idn2_to_ascii_8z(domain.c_str(), &out, IDN2_NONTRANSITIONAL | IDN2_NFC_INPUT);
    if (rc != IDN2_OK) return fail(std::string("invalid international domain name: ") + idn2_strerror(rc));
    // The library owns this buffer, so it is copied before it is freed.
    ascii_domain = out;
    idn2_free(out);
  }
  if (ascii_domain.empty()) return fail(std::string("empty host"));
  for (unsigned char c : ascii_domain) {
    if (forbidden_domain_char(c)) return fail(std::string("invalid domain character"));
  }
  // A host whose last label is numeric must be a valid IPv4 address; there is no falling back to a
  // domain.
  if (ends_in_number(ascii_domain)) {
    auto v4 = parse_ipv4(ascii_domain);
    if (!v4) return fail(std::move(v4.error()));
    url.host_kind = Url::HostKind::Ipv4;
    url.ip = IpAddress::v4(*v4);
    url.host = url.ip->to_string();
    return {};
  }
  url.host_kind = Url::HostKind::Domain;
  url.host = std::move(ascii_domain);
  return {};
}

}  // namespace

bool Url::special() const { return is_special(scheme); }
uint16_t Url::port_or_default() const { return port ? *port : default_port(scheme).value_or(0); }

std::string Url::host_unbracketed() const {
  if (host_kind == HostKind::Ipv6) return host.substr(1, host.size() - 2);
  return host;
}

std::string Url::serialize() const {
  std::string out = scheme + ":";
  if (host_kind == HostKind::None && path.starts_with("//")) out += "/.";
  if (host_kind != HostKind::None) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) out += ":" + password;
      out += "@";
    }
    out += host;
    if (port) out += ":" + std::to_string(*port);
  }
  out += path;
  if (query) out += "?" + *query;
  if (fragment) out += "#" + *fragment;
  return out;
}

Result<Url, std::string> parse_url(std::string_view raw) {
  std::size_t b = 0, e = raw.size();
  while (b < e && static_cast<unsigned char>(raw[b]) <= 0x20) ++b;
  while (e > b && static_cast<unsigned char>(raw[e - 1]) <= 0x20) --e;
  std::string input;
  // Tabs and line breaks are dropped anywhere, even inside the scheme or host. The views below
  // point into input, so it must live until the parts are copied into url.
  for (char c : raw.substr(b, e - b)) {
    if (c != '\t' && c != '\n' && c != '\r') input.push_back(c);
  }
  std::string_view s(input);
  Url url;
  std::size_t colon = s.find(':');
  bool scheme_ok = colon != std::string_view::npos && colon > 0 && std::isalpha(static_cast<unsigned char>(s[0]));
  for (std::size_t i = 0; scheme_ok && i < colon; ++i) {
    char c = s[i];
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') scheme_ok = false;
  }
  if (!scheme_ok) return fail(std::string("relative URL without a base"));
  for (char c : s.substr(0, colon)) url.scheme.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  s.remove_prefix(colon + 1);
  bool special = is_special(url.scheme);
  if (url.scheme == "file") return fail(std::string("file URLs are not supported"));

  auto is_slash = [&](char c) { return c == '/' || (special && c == '\\'); };
  bool has_authority = false;
  if (special) {
    while (!s.empty() && is_slash(s.front())) s.remove_prefix(1);
    has_authority = true;
  } else if (s.size() >= 2 && s[0] == '/' && s[1] == '/') {
    s.remove_prefix(2);
    has_authority = true;
  }
  if (has_authority) {
    std::size_t end = 0;
    while (end < s.size() && !is_slash(s[end]) && s[end] != '?' && s[end] != '#') ++end;
    std::string_view authority = s.substr(0, end);
    s.remove_prefix(end);
    // The last '@' splits off the host, and the first ':' splits the credentials: "a@b:c@h" gives
    // user "a%40b", password "c" and host h.
    std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      authority.remove_prefix(at + 1);
      std::size_t c = userinfo.find(':');
      percent_encode_into(url.username, userinfo.substr(0, c), userinfo_set);
      if (c != std::string_view::npos) percent_encode_into(url.password, userinfo.substr(c + 1), userinfo_set);
    }
    std::string_view host_text = authority;
    std::optional<std::string_view> port_text;
    std::size_t close = authority.rfind(']');
    std::size_t port_colon = authority.rfind(':');
    // Colons inside brackets belong to the address: "[::1]" has no port, "[::1]:8080" has one.
    if (port_colon != std::string_view::npos && (close == std::string_view::npos || port_colon > close)) {
      host_text = authority.substr(0, port_colon);
      port_text = authority.substr(port_colon + 1);
    }
    if (special && host_text.empty()) return fail(std::string("empty host"));
    if (auto h = parse_host(host_text, special, url); !h) return fail(std::move(h.error()));
    if (port_text && !port_text->empty()) {
      uint32_t p = 0;
      for (char c : *port_text) {
        if (c < '0' || c > '9') return fail(std::string("invalid port number"));
        p = p * 10 + static_cast<uint32_t>(c - '0');
        // Checked after each digit, so p cannot overflow however long the text is.
        if (p > 65535) return fail(std::string("invalid port number"));
      }
      if (default_port(url.scheme) != std::optional<uint16_t>(static_cast<uint16_t>(p))) url.port = static_cast<uint16_t>(p);
    }
  }
  std::size_t q = s.find('?');
  std::size_t h = s.find('#');
  // A '?' after the '#' is part of the fragment: "p#a?b" has no query.
  if (h != std::string_view::npos && q != std::string_view::npos && q > h) q = std::string_view::npos;
  // npos is the largest value, so min picks whichever delimiter comes first, or the whole rest if
  // there is none.
  std::string_view path = s.substr(0, std::min(q, h));
  if (h != std::string_view::npos) {
    url.fragment.emplace();
    percent_encode_into(*url.fragment, s.substr(h + 1), fragment_set);
  }
  if (q != std::string_view::npos) {
    // Set even when nothing follows the '?', so serialize can keep a bare "?".
    url.query.emplace();
    percent_encode_into(*url.query, s.substr(q + 1, h == std::string_view::npos ? std::string_view::npos : h - q - 1),
                        special ? special_query_set : query_set);
  }
  std::string p;
  for (char c : path) p.push_back(special && c == '\\' ? '/' : c);
  if (special && p.empty()) p = "/";
  // Without an authority only control bytes and those above 0x7e are encoded, so "mailto:a b"
  // keeps its space.
  percent_encode_into(url.path, p, has_authority || special ? path_set : c0_or_high);
  return url;
}

}  // namespace orv::payments
