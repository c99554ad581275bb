/*
 * Talks to a remote x402 facilitator over HTTP. verify and settle wrap the payload and
 * requirements texts in one JSON body with request_body, and supported sends no body. All three
 * pass through exchange, which adds the auth headers, sends the request and turns transport
 * failures and statuses outside 2xx into a FacilitatorError. Each then decodes the answer itself
 * and reports an undecodable one as a protocol error. The retryable flag set along the way tells
 * callers whether another attempt makes sense.
 */
#include "payments/facilitator_client.h"

#include "common/codec.h"

#include "common/async.h"
#include "common/json.h"

// GCC 12 pairs asio's coroutine-frame operator new with the global delete after
// inlining and warns about a mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {

namespace {

class NoAuth final : public FacilitatorAuth {
 public:
  Result<std::vector<std::pair<std::string, std::string>>, FacilitatorError> headers() const override { return {}; }
};

class BearerAuth final : public FacilitatorAuth {
 public:
  explicit BearerAuth(std::string token) : value_("Bearer " + std::move(token)) {}
  Result<std::vector<std::pair<std::string, std::string>>, FacilitatorError> headers() const override {
    return std::vector<std::pair<std::string, std::string>>{{"authorization", value_}};
  }

 private:
  std::string value_;
};

// Length of the valid UTF-8 sequence at `p`; or, when there is none, minus
// the length of the longest start of one (at least 1), the run that one
// replacement character stands for.
long utf8_step(const unsigned char* p, std::size_t n) {
  // The first byte is read unchecked, so n must be at least 1.
  unsigned char c = p[0];
  if (c < 0x80) return 1;
  std::size_t len;
  // Bounds for the second byte alone; later bytes take the full 80 to bf range. They are narrowed
  // after e0 and f0 to refuse overlong forms, after ed to refuse surrogates, and after f4 to
  // refuse code points above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xbf;
  if (c >= 0xc2 && c <= 0xdf) len = 2;
  else if (c >= 0xe0 && c <= 0xef) len = 3, lo = c == 0xe0 ? 0xa0 : 0x80, hi = c == 0xed ? 0x9f : 0xbf;
  else if (c >= 0xf0 && c <= 0xf4) len = 4, lo = c == 0xf0 ? 0x90 : 0x80, hi = c == 0xf4 ? 0x8f : 0xbf;
  else return -1;
  // Counts the bytes that fit so far. For e2 82 41 the third byte does not fit, so k stays 2 and
  // the result is -2; the caller replaces those two bytes once and reads 41 afresh.
  std::size_t k = 1;
  for (; k < len && k < n; ++k) {
    if (p[k] < (k == 1 ? lo : 0x80) || p[k] > (k == 1 ? hi : 0xbf)) break;
  }
  return k == len ? static_cast<long>(len) : -static_cast<long>(k);
}

Result<std::string_view, std::string> one_json_value(std::string_view bytes) {
  // Bytes that are not valid UTF-8 become an empty text, which is no JSON value, so the parse
  // below reports the failure.
  std::string_view text = codec::valid_utf8(bytes) ? bytes : std::string_view();
  auto v = json::parse(text);
  if (!v) return fail(v.error().to_string());
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!text.empty() && ws(text.front())) text.remove_prefix(1);
  while (!text.empty() && ws(text.back())) text.remove_suffix(1);
  // Returns a view of the caller's own bytes, not a fresh encoding, so it must not outlive them.
  return text;
}

struct SupportedKindRecord {
  uint64_t version = 0;
  std::string scheme;
  std::string network;
};
void decode_json(const json::Node& n, SupportedKindRecord& out) {
  json::RecordReader r(n, "struct SupportedKind", 3);
  out.version = r.required<uint64_t>("x402Version");
  out.scheme = r.required<std::string>("scheme");
  out.network = r.required<std::string>("network");
}
struct SupportedResponse {
  std::vector<SupportedKindRecord> kinds;
};
void decode_json(const json::Node& n, SupportedResponse& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct SupportedResponse");
    return;
  }
  json::RecordReader r(n, "struct SupportedResponse", 3);
  out.kinds = r.required<std::vector<SupportedKindRecord>>("kinds");
  // These two members are read and dropped, since supported uses just the kinds.
  r.or_default<std::vector<std::string>>("extensions");
  r.or_default<std::map<std::string, std::vector<std::string>>>("signers");
}

}  // namespace

std::string lossy_prefix(std::string_view bytes, std::size_t n) {
  // The cut is made in bytes and may split a character, whose remains then become one replacement
  // character. The result can be longer than n: 256 bytes of ff give 256 replacements of three
  // bytes, 768 in all.
  std::string_view cut = bytes.substr(0, n);
  const auto* p = reinterpret_cast<const unsigned char*>(cut.data());
  std::string out;
  for (std::size_t i = 0; i < cut.size();) {
    long l = utf8_step(p + i, cut.size() - i);
    if (l > 0) out.append(cut.substr(i, static_cast<std::size_t>(l)));
    else out += "\xEF\xBF\xBD";
    // The step is at least 1 in either direction, so the loop ends on any input.
    i += static_cast<std::size_t>(l > 0 ? l : -l);
  }
  return out;
}

std::shared_ptr<FacilitatorAuth> no_auth() { return std::make_shared<NoAuth>(); }
std::shared_ptr<FacilitatorAuth> bearer_auth(std::string token) { return std::make_shared<BearerAuth>(std::move(token)); }

FacilitatorClient::FacilitatorClient(std::string base_url, std::shared_ptr<const PolicedHttpClient> client,
                                     std::shared_ptr<FacilitatorAuth> auth, FacilitatorTimeouts timeouts)
    : base_url_(std::move(base_url)), client_(std::move(client)), auth_(std::move(auth)), timeouts_(timeouts) {}

Result<std::shared_ptr<FacilitatorClient>, std::string> FacilitatorClient::from_config(std::string url,
                                                                                      std::optional<std::string> token) {
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Trailing slashes are gone by now because exchange appends paths that begin with one; otherwise
  // a base ending in a slash would give a double slash before "verify".
  if (auto e = check_endpoint(url); !e) return fail(std::move(e.error()));
  auto parsed = parse_url(url);
  if (!parsed) return fail("endpoint `" + url + "`: " + parsed.error());
  // Uses the same policy as the client built below, so a host it refuses is reported at
  // configuration instead of on the first payment.
  if (auto h = check_url_host(DestinationPolicy::AllowPrivate, *parsed); !h) return fail(std::move(h.error()));
  PolicedHttpClient::Options options;
  options.policy = DestinationPolicy::AllowPrivate;
  auto client = PolicedHttpClient::build(std::move(options));
  if (!client) return fail(std::move(client.error()));
  return std::make_shared<FacilitatorClient>(std::move(url), std::move(*client),
                                             token ? bearer_auth(std::move(*token)) : no_auth());
}

// Joins the two texts as they were carried, so unknown members, member order and number forms
// reach the facilitator unchanged. Each must be exactly one JSON value, or the joined text could
// be broken or gain members. A payload {"a":1} with spaces around it and requirements {} give
// {"x402Version":2,"paymentPayload":{"a":1},"paymentRequirements":{}}.
Result<std::string, FacilitatorError> FacilitatorClient::request_body(std::string_view payload,
                                                                      std::string_view requirements) {
  auto p = one_json_value(payload);
  if (!p) return fail(FacilitatorError::protocol("payload carry: " + p.error()));
  auto r = one_json_value(requirements);
  if (!r) return fail(FacilitatorError::protocol("requirements carry: " + r.error()));
  std::string body = "{\"x402Version\":2,\"paymentPayload\":";
  body += *p;
  body += ",\"paymentRequirements\":";
  body += *r;
  body += "}";
  return body;
}

FacilitatorError FacilitatorClient::status_error(std::string_view path, long status, std::string_view body) {
  std::string m = std::string(path) + " -> " + std::to_string(status) + ": " + lossy_prefix(body, 256);
  // Only server errors are worth retrying: 503 becomes Unavailable and retryable, while 404, or a
  // redirect that reaches this point, becomes Rejected and final.
  if (status >= 500 && status <= 599) return {FacilitatorError::Kind::Unavailable, true, std::move(m)};
  return {FacilitatorError::Kind::Rejected, false, std::move(m)};
}

FacilitatorError FacilitatorClient::from_transport(const HttpError& e) {
  switch (e.kind) {
    case HttpError::Kind::Policy:
      return FacilitatorError::protocol("endpoint refused by policy: " + e.message);
    case HttpError::Kind::Timeout:
      return {FacilitatorError::Kind::Timeout, true, e.message};
    case HttpError::Kind::Connect:
    case HttpError::Kind::Send:
      return {FacilitatorError::Kind::Unavailable, true, e.message};
    case HttpError::Kind::TooLarge:
      return FacilitatorError::protocol("facilitator " + e.message);
    // A failed read ends as a protocol error that is not retryable, unlike a timeout or a failed
    // connect or send.
    case HttpError::Kind::Read:
    case HttpError::Kind::Other:
      break;
  }
  return FacilitatorError::protocol(e.message);
}

// The strings are taken by value so that they live in the coroutine's frame; path is still needed
// after the suspension to word a status error.
asio::awaitable<Result<std::string, FacilitatorError>> FacilitatorClient::exchange(std::string path,
                                                                                   std::optional<std::string> body,
                                                                                   long timeout_ms) const {
  HttpRequest req;
  // Body presence picks the method, so this and the content type must be settled before the body
  // is moved into the request.
  req.method = body ? "POST" : "GET";
  req.url = base_url_ + path;
  req.body_cap = kFacilitatorBodyCap;
  req.total_timeout_ms = timeout_ms;
  if (body) req.headers.emplace_back("content-type", "application/json");
  // Headers are asked for on every request, and a failure here returns before anything is sent.
  auto extra = auth_->headers();
  if (!extra) co_return fail(std::move(extra.error()));
  for (auto& h : *extra) req.headers.push_back(std::move(h));
  req.body = std::move(body);
  auto resp = co_await client_->send(std::move(req));
  if (!resp) co_return fail(from_transport(resp.error()));
  if (resp->status < 200 || resp->status > 299) co_return fail(status_error(path, resp->status, resp->body));
  co_return std::move(resp->body);
}

asio::awaitable<Result<VerifyResponse, FacilitatorError>> FacilitatorClient::verify(
    const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const {
  auto body = request_body(payload.raw, requirements.raw);
  if (!body) co_return fail(std::move(body.error()));
  auto text = co_await exchange("/verify", std::move(*body), timeouts_.verify_ms);
  if (!text) co_return fail(std::move(text.error()));
  // A refused payment is still a successful result here, with is_valid false; the error side is
  // for exchanges that gave no usable verdict.
  auto v = VerifyResponse::from_json(*text);
  if (!v) co_return fail(FacilitatorError::protocol("/verify response: " + v.error().to_string()));
  co_return std::move(*v);
}

asio::awaitable<Result<SettlementResponse, FacilitatorError>> FacilitatorClient::settle(
    const Carried<PaymentPayload>& payload, const Carried<PaymentRequirements>& requirements) const {
  auto body = request_body(payload.raw, requirements.raw);
  if (!body) co_return fail(std::move(body.error()));
  auto text = co_await exchange("/settle", std::move(*body), timeouts_.settle_ms);
  if (!text) co_return fail(std::move(text.error()));
  auto s = SettlementResponse::deserialize(std::move(*text));
  // This error follows a 2xx answer, so it does not show that nothing was settled.
  if (!s) co_return fail(FacilitatorError::protocol("/settle response: " + s.error().to_string()));
  co_return std::move(s->value);
}

asio::awaitable<Result<std::optional<std::vector<SupportedKind>>, FacilitatorError>> FacilitatorClient::supported()
    const {
  auto text = co_await exchange("/supported", std::nullopt, timeouts_.supported_ms);
  if (!text) co_return fail(std::move(text.error()));
  auto r = json::read<SupportedResponse>(*text);
  if (!r) co_return fail(FacilitatorError::protocol("/supported decode: " + r.error().to_string()));
  std::vector<SupportedKind> kinds;
  for (auto& k : r->kinds) {
    // Kinds of another protocol version are skipped without an error, so a facilitator may list
    // several versions.
    if (k.version == kX402Version) kinds.push_back({std::move(k.scheme), std::move(k.network)});
  }
  // The optional is filled even when no kind is left, which tells an empty list apart from the
  // base class's answer of not advertising.
  co_return std::optional<std::vector<SupportedKind>>(std::move(kinds));
}

}  // namespace orv::payments
