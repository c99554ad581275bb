// The policed HTTP client of the payment paths (libcurl underneath).
//
// It follows no redirect (the caller sees every 3xx), ignores proxy
// settings of the environment (except when unrestricted), resolves host
// names itself, keeps only the addresses the destination policy admits and
// pins the connection to them, and checks every address it is about to
// connect to once more at connect time. Bodies are read whole up to a cap;
// an announced length over the cap is refused before any byte is read.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "common/error.h"
#include "payments/destination_policy.h"
#include "payments/url.h"

namespace orv::payments {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
  uint64_t body_cap = 33'554'432;
  // This request's time limit, connect to last body byte, in place of the
  // client's; 0: none. Unset: the client's.
  std::optional<long> total_timeout_ms;
  // Statuses whose body is not wanted (it is not read into memory).
  std::function<bool(long)> discard_body_of;
};

struct HttpResponse {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // names lower-cased, in order
  std::string body;
  std::string effective_url;
  // The first header of that name (lower case), if any.
  std::optional<std::string> header(std::string_view name) const;
};

struct HttpError {
  enum class Kind : uint8_t {
    Policy,    // the destination policy refused every address, or the connect-time check
    Timeout,
    Connect,   // no connection could be made
    Send,      // failed while the request was being sent
    Read,      // failed while the response was being read
    TooLarge,  // the body passed the cap
    Other,     // a request that cannot be made (bad header, unsupported scheme, ...)
  };
  Kind kind = Kind::Other;
  std::string message;
  long status = 0;  // the response status when the failure came after the headers
  std::string to_string() const { return message; }
};

// Resolves a host name to its addresses in resolution order, or the
// resolver's error text. Tests substitute their own.
using Resolver = std::function<Result<std::vector<IpAddress>, std::string>(const std::string& host)>;
Result<std::vector<IpAddress>, std::string> system_resolve(const std::string& host);

// "resolving `h`: e", or the refuses-every-address text; else the admitted
// addresses in order.
Result<std::vector<IpAddress>, std::string> resolve_admitted(DestinationPolicy policy, const Resolver& resolver,
                                                             const std::string& host);

class PolicedHttpClient : public std::enable_shared_from_this<PolicedHttpClient> {
 public:
  struct Options {
    DestinationPolicy policy = DestinationPolicy::PublicOnly;
    Resolver resolver;  // empty: the system resolver
    long connect_timeout_ms = 30'000;
    long total_timeout_ms = 0;  // each request's unless it sets its own; 0: none
    // Test only: let libcurl resolve names itself, so that only the
    // connect-time check stands between a name and its addresses.
    bool skip_pinning = false;
  };
  static Result<std::shared_ptr<PolicedHttpClient>, std::string> build(Options options);

  DestinationPolicy policy() const { return options_.policy; }
  const Options& options() const { return options_; }

  // Runs on the blocking pool of the calling task's runtime. A caller that
  // stops waiting abandons the request at its next progress check.
  asio::awaitable<Result<HttpResponse, HttpError>> send(HttpRequest request) const;
  // The same on the calling thread.
  Result<HttpResponse, HttpError> send_blocking(const HttpRequest& request,
                                                const std::atomic<bool>* abandoned = nullptr) const;

  // How often the resolver ran (tests).
  uint64_t resolutions() const { return resolutions_.load(); }

 private:
  explicit PolicedHttpClient(Options o) : options_(std::move(o)) {}
  Options options_;
  mutable std::atomic<uint64_t> resolutions_{0};
};

// "response body exceeded the {cap}-byte cap"
std::string body_cap_message(uint64_t cap);

}  // namespace orv::payments
