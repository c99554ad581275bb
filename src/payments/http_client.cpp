/*
 * Sends HTTP requests through libcurl and holds the addresses it connects to against a destination
 * policy. The coroutine entry point moves the request to a blocking job and shares an abandon flag
 * with it. That job filters the resolved addresses, pins them, and runs a new curl handle whose
 * callbacks all write into one Transfer. A callback that stops the transfer first records why, and
 * those records are read before libcurl's own result code, which is too general to tell a cap from
 * a refusal.
 */
#include "payments/http_client.h"

#include <netdb.h>
#include <sys/socket.h>

#include <cctype>
#include <charconv>
#include <cstring>
#include <mutex>

#include <curl/curl.h>

#include "common/async.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

std::string body_cap_message(uint64_t cap) { return "response body exceeded the " + std::to_string(cap) + "-byte cap"; }

// The comparison is exact and on_header stores names in lower case, so callers must ask in lower
// case. When a header repeats, the first one received wins.
std::optional<std::string> HttpResponse::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (k == name) return v;
  }
  return std::nullopt;
}

Result<std::vector<IpAddress>, std::string> system_resolve(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list the same address once per type, which would put
  // duplicates in the result.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return fail(std::string(gai_strerror(rc)));
  std::vector<IpAddress> out;
  for (addrinfo* a = res; a != nullptr; a = a->ai_next) {
    IpAddress ip;
    if (a->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr, 4);
    } else if (a->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    out.push_back(ip);
  }
  ::freeaddrinfo(res);
  return out;
}

// Keeps the admitted addresses in resolver order, so one refused address does not fail the name.
// It fails when none is left; an empty answer also lands there and prints as "[]".
Result<std::vector<IpAddress>, std::string> resolve_admitted(DestinationPolicy policy, const Resolver& resolver,
                                                             const std::string& host) {
  auto all = resolver ? resolver(host) : system_resolve(host);
  if (!all) return fail("resolving `" + host + "`: " + all.error());
  std::vector<IpAddress> kept;
  for (const auto& a : *all) {
    if (admits(policy, a)) kept.push_back(a);
  }
  if (!kept.empty()) return kept;
  std::string list = "[";
  for (std::size_t i = 0; i < all->size(); ++i) {
    if (i > 0) list += ", ";
    list += "\"" + (*all)[i].to_string() + "\"";
  }
  list += "]";
  return fail("destination policy (" + std::string(display_name(policy)) + ") refuses every address `" + host +
              "` resolves to: " + list);
}

namespace {

// libcurl's global setup should run once, before handles are made; call_once also makes concurrent
// first callers wait until it has finished.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// State of a single transfer, shared by send_blocking and the callbacks. The two pointers are
// borrowed and must stay valid until curl_easy_perform returns.
struct Transfer {
  DestinationPolicy policy;
  uint64_t cap = 0;
  const std::function<bool(long)>* discard = nullptr;
  const std::atomic<bool>* abandoned = nullptr;
  HttpResponse resp;
  bool discarding = false;
  // Set at the blank line that ends a final (200 or above) header block. Until then send_blocking
  // reports status 0, so an interim 1xx is not taken for the answer.
  bool headers_done = false;
  bool too_large = false;
  bool policy_refused = false;
  std::string policy_message;
};

std::string lower(std::string_view s) {
  std::string out(s);
  // tolower is undefined for negative values, which a plain char above 0x7f can be, hence the cast
  // to unsigned char.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// libcurl calls this once per complete header line. Returning anything but the byte count aborts
// the transfer.
size_t on_header(char* data, size_t size, size_t nitems, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nitems;
  std::string_view line(data, n);
  // A status line opens a new header block, for example the real answer after a 100, so headers of
  // the earlier block are dropped.
  if (line.starts_with("HTTP/")) {
    t->resp.headers.clear();
    t->headers_done = false;
    std::size_t sp = line.find(' ');
    long status = 0;
    if (sp != std::string_view::npos) {
      // Takes the three characters after the first space: "HTTP/1.1 204 No Content" gives 204.
      // Text that does not parse leaves 0, which never counts as a final status below.
      std::string_view code = line.substr(sp + 1, 3);
      std::from_chars(code.data(), code.data() + code.size(), status);
    }
    t->resp.status = status;
    return n;
  }
  std::string_view content = trim(line);
  if (content.empty()) {
    if (t->resp.status >= 200) {
      t->headers_done = true;
      // Decided before any body byte arrives, so on_body can rely on it. An empty callback means
      // the body is kept.
      t->discarding = t->discard && *t->discard && (*t->discard)(t->resp.status);
      if (!t->discarding) {
        // An announced length above the cap ends the transfer before the body is read. A missing
        // or unparsable length is let through here, because on_body counts the real bytes.
        if (auto len = t->resp.header("content-length")) {
          uint64_t announced = 0;
          auto r = std::from_chars(len->data(), len->data() + len->size(), announced);
          if (r.ec == std::errc() && announced > t->cap) {
            t->too_large = true;
            return 0;
          }
        }
      }
    }
    return n;
  }
  // Splits at the first colon, so a value such as a URL keeps its own colons. Lines without a
  // colon are ignored.
  std::size_t colon = content.find(':');
  if (colon != std::string_view::npos) {
    t->resp.headers.emplace_back(lower(trim(content.substr(0, colon))), std::string(trim(content.substr(colon + 1))));
  }
  return n;
}

size_t on_body(char* data, size_t size, size_t nmemb, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  size_t n = size * nmemb;
  // Reporting the bytes as consumed keeps the transfer going without storing them, and the cap
  // does not apply.
  if (t->discarding) return n;
  uint64_t have = t->resp.body.size();
  // Testing n first keeps cap - n from wrapping below zero. With a cap of 10 and 6 bytes held, a
  // chunk of 4 fits (6 > 6 is false) and a chunk of 5 is refused (6 > 5).
  if (n > t->cap || have > t->cap - n) {
    t->too_large = true;
    return 0;
  }
  t->resp.body.append(data, n);
  return n;
}

int on_progress(void* userdata, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(userdata);
  // A nonzero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK. Relaxed order is enough,
  // since the flag publishes no other data.
  return t->abandoned != nullptr && t->abandoned->load(std::memory_order_relaxed) ? 1 : 0;
}

// Every address libcurl is about to connect to passes the policy here, so a
// name that resolves differently later still reaches nothing refused.
curl_socket_t on_open_socket(void* userdata, curlsocktype, curl_sockaddr* addr) {
  auto* t = static_cast<Transfer*>(userdata);
  IpAddress ip;
  if (addr->family == AF_INET) {
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in*>(&addr->addr)->sin_addr, 4);
  } else if (addr->family == AF_INET6) {
    ip.v6 = true;
    std::memcpy(ip.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(&addr->addr)->sin6_addr, 16);
  } else {
    // CURL_SOCKET_BAD reaches the caller as an ordinary connect failure, so the flag and message
    // carry the real reason past it.
    t->policy_refused = true;
    t->policy_message = "destination policy refuses a non-IP socket address";
    return CURL_SOCKET_BAD;
  }
  if (!admits(t->policy, ip)) {
    t->policy_refused = true;
    t->policy_message = "destination policy (" + std::string(display_name(t->policy)) + ") refuses the address `" +
                        ip.to_string() + "`";
    return CURL_SOCKET_BAD;
  }
  return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
}

// Refusing control characters, CR and LF among them, keeps a value from ending its line and adding
// a header of its own. Tabs and bytes above 0x7f are allowed in values but not in names.
bool valid_header(std::string_view name, std::string_view value) {
  if (name.empty()) return false;
  for (unsigned char c : name) {
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  for (unsigned char c : value) {
    if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
  }
  return true;
}

struct CurlDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
  void operator()(curl_slist* s) const { curl_slist_free_all(s); }
};

}  // namespace

Result<std::shared_ptr<PolicedHttpClient>, std::string> PolicedHttpClient::build(Options options) {
  global_init();
  // Only tests that libcurl can make a handle, and is freed on return; each send creates its own.
  std::unique_ptr<CURL, CurlDeleter> probe(curl_easy_init());
  if (!probe) return fail(std::string("http client build: libcurl could not create a handle"));
  return std::shared_ptr<PolicedHttpClient>(new PolicedHttpClient(std::move(options)));
}

// Blocks the calling thread until the transfer ends. An error carries a nonzero status only if the
// final response headers had arrived; abandoned may be null.
Result<HttpResponse, HttpError> PolicedHttpClient::send_blocking(const HttpRequest& req,
                                                                 const std::atomic<bool>* abandoned) const {
  auto err = [](HttpError::Kind k, std::string m, long status = 0) { return fail(HttpError{k, std::move(m), status}); };
  auto url = parse_url(req.url);
  if (!url) return err(HttpError::Kind::Other, "builder error: " + url.error());
  for (const auto& [k, v] : req.headers) {
    if (!valid_header(k, v)) return err(HttpError::Kind::Other, "builder error: invalid header `" + k + "`");
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) return err(HttpError::Kind::Other, "libcurl could not create a handle");
  Transfer t;
  t.policy = options_.policy;
  t.cap = req.body_cap;
  t.discard = &req.discard_body_of;
  t.abandoned = abandoned;

  std::unique_ptr<curl_slist, SlistDeleter> resolve_list;
  // Literal IP hosts have nothing to resolve, so on_open_socket alone checks them, as it does for
  // names when pinning is skipped.
  if (url->host_kind == Url::HostKind::Domain && !options_.skip_pinning) {
    resolutions_.fetch_add(1);
    auto addrs = resolve_admitted(options_.policy, options_.resolver, url->host);
    if (!addrs) return err(HttpError::Kind::Policy, addrs.error());
    // Builds libcurl's "host:port:addr,addr" form, such as host:443:v4,[v6]. The brackets keep the
    // colons of an IPv6 address apart from the separators.
    std::string entry = url->host + ":" + std::to_string(url->port_or_default()) + ":";
    for (std::size_t i = 0; i < addrs->size(); ++i) {
      if (i > 0) entry += ",";
      const IpAddress& a = (*addrs)[i];
      entry += a.v6 ? "[" + a.to_string() + "]" : a.to_string();
    }
    // libcurl keeps the pointer and does not copy the list, so its owner is declared outside this
    // block to last through the transfer.
    resolve_list.reset(curl_slist_append(nullptr, entry.c_str()));
    curl_easy_setopt(curl.get(), CURLOPT_RESOLVE, resolve_list.get());
  }

  std::string url_text = url->serialize();
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url_text.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Stops libcurl from using signals for timeouts, which is unsafe with several threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // A redirect comes back as an ordinary response, leaving the caller to decide whether to follow
  // it.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, options_.connect_timeout_ms);
  // The request's own limit replaces the client's; zero or less sets no total limit.
  const long total_timeout_ms = req.total_timeout_ms.value_or(options_.total_timeout_ms);
  if (total_timeout_ms > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, total_timeout_ms);
  // Through a proxy, on_open_socket would see the proxy's address and not the destination's. The
  // empty string also overrides proxy settings from the environment.
  if (options_.policy != DestinationPolicy::Unrestricted) {
    curl_easy_setopt(c, CURLOPT_PROXY, "");
    curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  }
  curl_easy_setopt(c, CURLOPT_OPENSOCKETFUNCTION, &on_open_socket);
  curl_easy_setopt(c, CURLOPT_OPENSOCKETDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &on_header);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &on_body);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // libcurl calls the progress function only with this switched off, so abandoning a request
  // depends on it.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  // No "Expect: 100-continue" round trip and no default Accept.
  std::unique_ptr<curl_slist, SlistDeleter> headers(curl_slist_append(nullptr, "Expect:"));
  for (const auto& [k, v] : req.headers) {
    std::string line = k + ": " + v;
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
  if (req.method == "POST") {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    // POSTFIELDS is not copied, so the empty body needs storage that outlives the transfer. The
    // explicit size lets a body contain zero bytes.
    static const std::string kNoBody;
    const std::string& body = req.body ? *req.body : kNoBody;
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  } else if (req.method != "GET") {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }

  CURLcode rc = curl_easy_perform(c);
  long status = t.headers_done ? t.resp.status : 0;
  // libcurl does not fill the buffer for every failure, so the generic text stands in when it is
  // empty.
  std::string detail = errbuf[0] != 0 ? std::string(errbuf) : std::string(curl_easy_strerror(rc));
  if (t.too_large) return err(HttpError::Kind::TooLarge, body_cap_message(req.body_cap), status);
  if (t.policy_refused) return err(HttpError::Kind::Policy, t.policy_message);
  // A body nobody wanted may break off; its headers are the answer.
  if (rc != CURLE_OK && t.discarding && t.headers_done) rc = CURLE_OK;
  if (rc != CURLE_OK) {
    if (rc == CURLE_ABORTED_BY_CALLBACK) return err(HttpError::Kind::Other, "request abandoned", status);
    if (rc == CURLE_OPERATION_TIMEDOUT) return err(HttpError::Kind::Timeout, "operation timed out: " + detail, status);
    // A known status means the headers had arrived, so the failure fell in the body. The kinds
    // below therefore all mean that no final answer was seen.
    if (status != 0) return err(HttpError::Kind::Read, "error reading the response: " + detail, status);
    switch (rc) {
      case CURLE_COULDNT_CONNECT:
      case CURLE_COULDNT_RESOLVE_HOST:
      case CURLE_COULDNT_RESOLVE_PROXY:
        return err(HttpError::Kind::Connect, "error trying to connect: " + detail);
      // Unlike the connect failures above, these can come after the request was sent, so the
      // server may already have acted on it.
      case CURLE_SEND_ERROR:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
        return err(HttpError::Kind::Send, "error sending request: " + detail);
      default:
        return err(HttpError::Kind::Other, "error sending request: " + detail);
    }
  }
  t.resp.status = status;
  // The string belongs to the curl handle, so it is copied into the response before the handle is
  // freed.
  char* effective = nullptr;
  curl_easy_getinfo(c, CURLINFO_EFFECTIVE_URL, &effective);
  t.resp.effective_url = effective != nullptr ? effective : url_text;
  // resp is a member of a local, which a plain return would copy, body included.
  return std::move(t.resp);
}

asio::awaitable<Result<HttpResponse, HttpError>> PolicedHttpClient::send(HttpRequest request) const {
  // Shared, because the job may still be running and reading the flag after the coroutine frame is
  // gone.
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // If the frame is destroyed while waiting, the destructor raises the flag and on_progress stops
  // the transfer. Name resolution does not look at the flag, so a lookup in progress finishes
  // first.
  struct Abandon {
    std::shared_ptr<std::atomic<bool>> flag;
    bool done = false;
    ~Abandon() {
      if (!done) flag->store(true);
    }
  } guard{abandoned};
  // The job owns the request and a reference to the client, so neither depends on the caller's
  // lifetime. shared_from_this requires the client to be held by a shared_ptr, as build returns
  // it.
  auto job = [self = shared_from_this(), request = std::move(request), abandoned] {
    return self->send_blocking(request, abandoned.get());
  };
  auto r = co_await spawn_blocking(std::move(job));
  guard.done = true;
  co_return r;
}

}  // namespace orv::payments
