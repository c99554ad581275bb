/*
 * Searches for, describes and invokes bridged tools that live on other mesh nodes. Remote requests
 * go through call_with_retry, which signs the delegation if asked and runs rpc_call once per
 * attempt; rpc_call first tries to bring up a session, then sends within what is left of the
 * budget. RPC failures are mapped to OrvDaemonError, and only its Transport kind makes invoke and
 * describe look for a substitute. Substitutes come from pick_provider, which needs a fingerprint
 * that an earlier describe or search recorded for the primary node. Concurrent calls share the
 * counters, the nonce and the mutex-guarded fingerprint map.
 */
#include "mcp/gateway.h"

// GCC 12 mistakes asio's coroutine frame allocator for a mismatched pair.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <deque>

#include "common/atomic_max.h"
#include "common/async.h"
#include "common/async_oneshot.h"
#include "common/le.h"
#include "identity/entity_keypair.h"
#include "identity/invoke_delegation.h"
#include "mcp/describe.h"
#include "mcp/invoke.h"
#include "mcp/lowering.h"
#include "mcp/session.h"
#include "mesh/discovery/announce.h"
#include "mesh/mesh_node.h"
#include "mesh/rpc/mesh_rpc.h"
#include "sdk/capability_id.h"
#include "wire/cached_clock.h"

namespace orv::mcp {

using rpc::RpcError;
using rpc::RpcErrorKind;
using namespace std::chrono_literals;

namespace {

// Counts the first call too: at most three retries follow it.
constexpr int kMaxAttempts = 4;
constexpr size_t kMaxDescribesInFlight = 8;

std::vector<uint8_t> gateway_bytes(std::string_view s) { return {s.begin(), s.end()}; }

// Accepts digits only, with no sign or prefix, and writes out only on success; empty text fails.
bool parse_digits(std::string_view digits, unsigned base, uint64_t& out) {
  if (digits.empty()) return false;
  uint64_t v = 0;
  for (char ch : digits) {
    unsigned d;
    if (ch >= '0' && ch <= '9') d = unsigned(ch - '0');
    else if (base == 16 && ch >= 'a' && ch <= 'f') d = unsigned(ch - 'a' + 10);
    else if (base == 16 && ch >= 'A' && ch <= 'F') d = unsigned(ch - 'A' + 10);
    else return false;
    // Tests for overflow before multiplying. In base 10 with v at 1844674407370955161, a digit 5
    // gives a limit equal to v and yields UINT64_MAX, while a digit 6 lowers the limit by one and
    // is refused.
    if (v > (UINT64_MAX - d) / base) return false;
    v = v * base + d;
  }
  out = v;
  return true;
}

std::string capability_text(std::string_view provider, std::string_view capability) {
  std::string s(provider);
  s += '/';
  s += capability;
  return s;
}

CapabilityDescription description_of(std::string provider, std::string capability, const BridgedToolInfo& t) {
  CapabilityDescription d;
  d.provider = std::move(provider);
  d.capability = std::move(capability);
  d.name = t.name;
  d.compat_tier = t.compat_tier;
  d.credential_status = t.credential_status;
  d.substitutability = t.substitutability;
  d.version = t.version;
  d.description = t.description;
  d.pricing_terms = t.pricing_terms;
  d.input_schema = t.input_schema;
  d.output_schema = t.output_schema;
  return d;
}

// Interchangeable only when no credentials are involved: the caller cannot
// know whose account a credentialed tool acts on.
bool is_equivalent_candidate(const BridgedToolInfo& t) {
  return t.substitutability == kProviderEquivalent && t.credential_status == "none";
}


}  // namespace

std::string OrvDaemonError::to_string() const {
  switch (kind) {
    case OrvDaemonErrorKind::NotFound: return "no capability found for `" + message + "`";
    case OrvDaemonErrorKind::NoDaemon: return "no Orv daemon is running";
    case OrvDaemonErrorKind::Transport: return "transport error: " + message;
    case OrvDaemonErrorKind::Denied:
    case OrvDaemonErrorKind::Other: return message;
  }
  return message;
}

bool retry_rule_retries(RetryRule rule, const RpcError& e) {
  // NoRoute is repeated under either rule because the request was not dispatched. After a timeout
  // or transport error the tool may already have run, so only the Transient rule repeats those. A
  // ServerError is an answer from the provider and is not retried.
  if (e.kind == RpcErrorKind::NoRoute) return true;
  if (rule == RetryRule::NotDispatchedOnly) return false;
  return e.kind == RpcErrorKind::Timeout || e.kind == RpcErrorKind::Transport;
}

Result<uint64_t, std::string> parse_provider_node_id(std::string_view text) {
  std::string_view t = sdk::trim_unicode_space(text);
  unsigned base = 10;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) {
    t.remove_prefix(2);
    base = 16;
  }
  // The plus sign is stripped after the hex prefix, so "+12" gives 12 and "0x+1f" gives 31, but
  // "+0x1f" is read as decimal and fails at the x. A bare "0x" leaves no digits and fails as well.
  if (!t.empty() && t[0] == '+') t.remove_prefix(1);
  uint64_t v = 0;
  if (!parse_digits(t, base, v)) return fail("provider `" + std::string(text) + "` is not a node id");
  return v;
}

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), int32_t(text.size())));
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

// Reduces a tool to what must agree before one provider may stand in for another. Name,
// description, version and pricing are left out, so providers may differ in those. The input
// schema is hashed here and not taken from the received schema_hash.
uint64_t tool_fingerprint(const BridgedToolInfo& t) {
  std::string b;
  auto field = [&](std::string_view s) {
    b.append(s);
    // 0xFF does not occur in UTF-8 text, so it marks where a field ends: "ab" then "c" cannot
    // produce the same bytes as "a" then "bc".
    b.push_back(char(0xFF));
  };
  field(t.tool_id);
  field(t.compat_tier);
  field(bridged_schema_hash(t.input_schema));
  uint8_t present[8] = {};
  // A fixed eight-byte presence mark comes before the optional hash, so a tool without an output
  // schema differs from one that has it.
  le::put64(present, t.output_schema ? 1 : 0);
  b.append(reinterpret_cast<const char*>(present), 8);
  if (t.output_schema) field(bridged_schema_hash(*t.output_schema));
  field(t.substitutability);
  field(t.credential_status);
  return sdk::siphash13_zero_key(b);
}

// ---- the gateway ----

MeshGateway::MeshGateway(std::shared_ptr<mesh::MeshNode> node, GatewayOptions options)
    : node_(std::move(node)), options_(std::move(options)) {
  if (options_.delegation) nonce_.store(options_.delegation->first_nonce);
}

Result<std::shared_ptr<MeshGateway>, std::string> MeshGateway::create(std::shared_ptr<mesh::MeshNode> node,
                                                                     GatewayOptions options) {
  // These checks let the other methods use node_, the leaf key and the chain without testing them
  // again. The object has to be owned by a shared_ptr, because the coroutines call
  // shared_from_this.
  if (!node) return fail(std::string("gateway needs a mesh node"));
  if (options.delegation) {
    const auto& d = *options.delegation;
    if (options.allow_equivalent_substitution) {
      return fail(std::string(
          "a gateway with a delegation cannot allow equivalent substitution: the signed invoke does not name the "
          "provider"));
    }
    if (!d.leaf || d.leaf->is_read_only()) {
      return fail(std::string("delegation leaf identity has no private key to sign with"));
    }
    if (d.chain.empty()) return fail(std::string("delegation chain is empty"));
  }
  return std::shared_ptr<MeshGateway>(new MeshGateway(std::move(node), std::move(options)));
}

GatewayStats MeshGateway::stats() const {
  // The counters are loaded one after another, so under load the four values need not belong to
  // the same instant.
  return GatewayStats{attempts_.load(), abandoned_retries_.load(), describes_started_.load(), max_in_flight_.load()};
}

// Produces the two delegation headers, or none when the gateway has no delegation. The signature
// covers the tool id, the exact body bytes, the time and the nonce, so the body must not change
// after signing.
std::vector<rpc::Header> MeshGateway::sign_delegation(std::string_view tool_id, std::span<const uint8_t> body) {
  if (!options_.delegation) return {};
  const auto& d = *options_.delegation;
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  // A system clock set before the epoch gives 0 instead of a huge unsigned value.
  const uint64_t ts = since.count() > 0 ? uint64_t(std::chrono::duration_cast<std::chrono::seconds>(since).count()) : 0;
  // The atomic increment gives concurrent calls different nonces, counting up from the configured
  // first_nonce.
  const uint64_t nonce = nonce_.fetch_add(1);
  auto payload = identity::invoke_delegation_signing_payload(tool_id, body, ts, nonce);
  auto sig = d.leaf->sign(payload);
  std::vector<uint8_t> envelope(identity::kInvokeEnvelopeSize);
  // Envelope layout: bytes 0 to 7 hold the timestamp, 8 to 15 the nonce, both little-endian, and
  // the signature starts at byte 16. The timestamp and nonce must be the values that were signed.
  le::put64(envelope.data(), ts);
  le::put64(envelope.data() + 8, nonce);
  std::copy(sig.begin(), sig.end(), envelope.begin() + 16);
  std::vector<rpc::Header> out;
  out.push_back(rpc::Header{std::string(kDelegationHeader), d.chain});
  out.push_back(rpc::Header{std::string(kDelegationSigHeader), std::move(envelope)});
  return out;
}

asio::awaitable<void> MeshGateway::ensure_session(uint64_t provider, std::chrono::milliseconds connect_budget) {
  auto node = node_;
  // A session heard from within the session timeout is used as it is; an
  // older one may belong to a provider that restarted, so a connect is
  // tried first.
  if (auto session = node->sessions().session_of(provider)) {
    const uint64_t now = wire::cached_unix_nanos();
    const uint64_t last = session->last_activity.load(std::memory_order_relaxed);
    const auto timeout = std::chrono::duration_cast<std::chrono::nanoseconds>(node->config().session_timeout);
    // A last_activity ahead of the cached clock counts as fresh; testing that first keeps the
    // unsigned subtraction from wrapping.
    if (now < last || now - last < uint64_t(timeout.count())) co_return;
  }
  // A failure here is not the attempt's: the RPC phase reports no route of
  // its own when there is still no session.
  auto key = node->traversal().peer_noise_pubkey(provider);
  if (!key) co_return;
  const auto deadline = std::chrono::steady_clock::now() + connect_budget;
  if (node->traversal().peer_reflex_addr(provider)) {
    // The direct attempt gets half the connect budget, at most 3 s, so that time remains for the
    // routed handshake. A budget of 10 s gives it 3 s and leaves about 7 s; a budget of 4 s gives
    // it 2 s.
    auto direct_budget = std::min<std::chrono::milliseconds>(connect_budget / 2, 3s);
    (void)co_await with_timeout(node->traversal().connect_direct_auto(provider, *key), direct_budget);
    // The session table, not the result of the connect, decides whether the routed attempt is
    // still needed.
    if (node->sessions().session_of(provider)) co_return;
  }
  auto hop = node->sessions().routes().best(provider);
  // connect_via needs an address to send to, so a best route whose next hop is not direct ends the
  // attempt.
  if (!hop || !hop->next_hop.is_direct()) co_return;
  const auto left = deadline - std::chrono::steady_clock::now();
  if (left <= std::chrono::steady_clock::duration::zero()) co_return;
  (void)co_await with_timeout(node->handshakes().connect_via(hop->next_hop.direct_addr(), *key, provider), left);
}

asio::awaitable<Result<std::vector<uint8_t>, RpcError>> MeshGateway::rpc_call(uint64_t provider, std::string service,
                                                                              SharedBody body,
                                                                              std::vector<rpc::Header> headers,
                                                                              std::chrono::milliseconds budget) {
  using R = Result<std::vector<uint8_t>, RpcError>;
  // Keeps the gateway alive while the coroutine is suspended, even if the caller lets go of its
  // own pointer. The other coroutines here that take self do so for the same reason.
  auto self = shared_from_this();
  const auto start = std::chrono::steady_clock::now();
  // Halving keeps the sub-second part: half of 3 s is 1.5 s.
  const auto connect_budget =
      std::min(std::chrono::duration_cast<std::chrono::milliseconds>(budget / 2), options_.max_connect_budget);
  co_await ensure_session(provider, connect_budget);
  // Connecting and calling share one budget. If connecting used it all up, the call is still made
  // with a zero timeout, so the caller gets an ordinary Timeout error.
  auto remaining = budget - std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  if (remaining < 0ms) remaining = 0ms;

  // No deadline on the wire and no admission proof: the gateway's own timer
  // bounds the call; abandoning it tells the provider with a CANCEL.
  mesh::RpcCallOptions o;
  o.request_headers = std::move(headers);
  const mesh::MeshRpc rpc(node_);
  auto call = rpc.call_unary(provider, std::move(service), std::move(body), std::move(o));
  auto timed = co_await with_timeout(std::move(call), remaining);
  // The timeout carries the time the call itself had, not the whole budget: with a 10 s budget and
  // 2 s spent connecting it reports 8000 ms.
  if (!timed) co_return R(fail(RpcError::timeout(uint64_t(remaining.count()))));
  auto& outcome = *timed;
  if (outcome) co_return R(std::move(outcome->body));
  RpcError e = std::move(outcome.error());
  // A missing session arrives as a Transport error that only its text tells apart. Turning it into
  // NoRoute lets even NotDispatchedOnly retry it, so these phrases must match the messages the
  // mesh layer produces.
  if (e.kind == RpcErrorKind::Transport && (e.message.find("no session for subscriber") != std::string::npos ||
                                            e.message.find("no session to publisher") != std::string::npos)) {
    co_return R(fail(RpcError::no_route(provider, e.message)));
  }
  co_return R(fail(std::move(e)));
}

asio::awaitable<Result<std::vector<uint8_t>, RpcError>> MeshGateway::call_with_retry(ProviderCall call) {
  auto self = shared_from_this();
  std::optional<RpcError> last;
  // The budget applies to each attempt, not to the loop: with a 10 s budget and a 1 s pause, four
  // timeouts take about 43 s.
  for (int index = 0; index < kMaxAttempts; ++index) {
    std::vector<rpc::Header> headers;
    // Signed inside the loop so that each attempt has its own timestamp and nonce; a retry does
    // not resend the nonce of the attempt before it.
    if (call.carries_delegation) {
      static const std::vector<uint8_t> kEmpty;
      headers = sign_delegation(call.service, call.body ? std::span<const uint8_t>(*call.body) : kEmpty);
    }
    // Copied, not moved, because a later attempt needs the same headers again.
    for (const auto& h : call.headers) headers.push_back(h);
    // Counts only retries that follow a timeout, where the earlier call was given up without an
    // answer.
    if (index > 0 && last && last->kind == RpcErrorKind::Timeout) ++abandoned_retries_;
    ++attempts_;
    auto outcome = co_await rpc_call(call.provider, call.service, call.body, std::move(headers), call.budget);
    if (outcome) co_return outcome;
    if (!retry_rule_retries(call.rule, outcome.error())) co_return outcome;
    last = std::move(outcome.error());
    if (index + 1 < kMaxAttempts) co_await sleep_for(options_.retry_pause);
  }
  // Reached only after the last attempt failed with a retryable error, so last holds a value.
  co_return fail(std::move(*last));
}

Result<CallToolResult, OrvDaemonError> MeshGateway::reply_to_call_tool_result(
    const Result<std::vector<uint8_t>, RpcError>& outcome) {
  if (outcome) {
    std::string_view text(reinterpret_cast<const char*>(outcome->data()), outcome->size());
    auto r = read_call_tool_result(text);
    if (!r) return fail(OrvDaemonError::other("decode tool result: " + r.error().to_string()));
    return std::move(*r);
  }
  const RpcError& e = outcome.error();
  // Without an answer from the provider the error becomes Transport, the one kind that sends
  // invoke on to other providers.
  if (e.kind != RpcErrorKind::ServerError) return fail(OrvDaemonError::transport(e.message));
  switch (e.status) {
    case status::kBadRequest:
    // These statuses become a tool result that carries the error text, not a gateway error. invoke
    // therefore returns them at once and tries no substitute.
    case status::kInvokerFailed: return call_tool_result_from_error_text(e.detail);
    case status::kToolError: {
      // The detail of a tool error is normally a serialized result and is passed on as such; if it
      // does not parse, the raw text is wrapped in one.
      auto r = read_call_tool_result(e.detail);
      if (r) return std::move(*r);
      return call_tool_result_from_error_text(e.detail);
    }
    case status::kOwnerScope:
    case status::kDelegationRefused:
    case status::kPaymentRefused:
    // Refusals become Denied, which also stops invoke from trying another provider. The reply
    // headers are rebuilt as rpc::Header values so that a structured failure can be read from
    // them.
    case status::kHookRefused: {
      std::vector<rpc::Header> headers;
      for (const auto& [name, value] : e.reply_headers) headers.push_back(rpc::Header{name, value});
      return fail(OrvDaemonError::denied(e.detail, a2a::failure_from_headers(headers)));
    }
    default: {
      char code[8];
      // The width of six includes the prefix, so status 26 prints as 0x001a, which takes seven
      // bytes with the terminator.
      std::snprintf(code, sizeof code, "%#06x", unsigned(e.status));
      // %#06x writes 0 without its prefix; the code is never 0 here.
      return call_tool_result_from_error_text("provider error " + std::string(code) + ": " + e.detail);
    }
  }
}

asio::awaitable<Result<CallToolResult, OrvDaemonError>> MeshGateway::call_provider(const std::string& tool_id,
                                                                                   SharedBody body,
                                                                                   const std::vector<rpc::Header>& headers,
                                                                                   RetryRule rule, uint64_t node) {
  ProviderCall call;
  call.budget = options_.call_timeout;
  // The tool id doubles as the RPC service name, and sign_delegation signs under that same name.
  call.service = tool_id;
  call.body = std::move(body);
  call.headers = headers;
  call.rule = rule;
  call.provider = node;
  call.carries_delegation = true;
  auto outcome = co_await call_with_retry(std::move(call));
  co_return reply_to_call_tool_result(outcome);
}

asio::awaitable<Result<CallToolResult, OrvDaemonError>> MeshGateway::invoke(InvokeRequest request) {
  using R = Result<CallToolResult, OrvDaemonError>;
  auto self = shared_from_this();
  auto primary = parse_provider_node_id(request.provider);
  if (!primary) co_return R(fail(OrvDaemonError::other(primary.error())));
  // The arguments are serialized once and the bytes shared, so retries and substitutes all send
  // the same body.
  auto body = std::make_shared<const std::vector<uint8_t>>(gateway_bytes(json::to_string(request.arguments)));
  std::vector<rpc::Header> headers;
  if (request.payment_quote) {
    headers.push_back(rpc::Header{std::string(kPaymentQuoteHeader), gateway_bytes(request.payment_quote->quote)});
    if (request.payment_quote->signature) {
      headers.push_back(
          rpc::Header{std::string(kPaymentQuoteSigHeader), gateway_bytes(*request.payment_quote->signature)});
    }
  }
  // A credentialed call may act on an account, so it is repeated only when it was not dispatched.
  const RetryRule rule = request.credentialed ? RetryRule::NotDispatchedOnly : RetryRule::Transient;
  auto first = co_await call_provider(request.capability, body, headers, rule, *primary);
  // A result that reports a tool error counts as an answer here; only Transport failures go on to
  // the substitutes.
  if (first || first.error().kind != OrvDaemonErrorKind::Transport) co_return first;
  const std::string primary_message = first.error().message;
  auto alternatives = co_await pick_provider(*primary, request.capability);
  for (const auto& alt : alternatives) {
    auto r = co_await call_provider(request.capability, body, headers, rule, alt.node);
    // Substitutes are tried in ascending node order, and the first outcome that is not a Transport
    // failure is final, a denial included.
    if (r || r.error().kind != OrvDaemonErrorKind::Transport) co_return r;
  }
  co_return R(fail(OrvDaemonError::transport("all providers for `" +
                                             capability_text(request.provider, request.capability) +
                                             "` are unreachable (primary: " + primary_message + ")")));
}

asio::awaitable<Result<std::vector<BridgedToolInfo>, OrvDaemonError>> MeshGateway::describe_provider(
    uint64_t node, std::optional<std::string> tool_id) {
  using R = Result<std::vector<BridgedToolInfo>, OrvDaemonError>;
  auto self = shared_from_this();
  ++describes_started_;
  DescribeRequest req;
  req.tool_id = std::move(tool_id);
  ProviderCall call;
  call.budget = options_.describe_timeout;
  call.service = std::string(kDescribeService);
  call.body = std::make_shared<const std::vector<uint8_t>>(gateway_bytes(write_describe_request(req)));
  // A describe only reads the provider's catalog, so repeating it after a timeout has no side
  // effect.
  call.rule = RetryRule::Transient;
  call.provider = node;
  call.carries_delegation = false;
  auto outcome = co_await call_with_retry(std::move(call));
  if (!outcome) {
    // Apart from an owner-scope refusal, failures of the call become Transport, which lets
    // describe fall back to an equivalent provider. A reply that arrives but cannot be decoded
    // becomes Other further down and does not.
    const RpcError& e = outcome.error();
    switch (e.kind) {
      case RpcErrorKind::NoRoute:
        co_return R(fail(OrvDaemonError::transport("node " + std::to_string(node) +
                                                   " does not serve the describe service (not a bridge provider, or "
                                                   "withdrawn)")));
      case RpcErrorKind::Timeout:
        co_return R(fail(OrvDaemonError::transport("describe on node " + std::to_string(node) + " timed out after " +
                                                   std::to_string(e.elapsed_ms) + "ms")));
      case RpcErrorKind::ServerError:
        if (e.status == status::kOwnerScope) co_return R(fail(OrvDaemonError::denied(e.detail)));
        co_return R(fail(OrvDaemonError::transport(e.message)));
      default: co_return R(fail(OrvDaemonError::transport(e.message)));
    }
  }
  std::string_view text(reinterpret_cast<const char*>(outcome->data()), outcome->size());
  auto tools = read_describe_response(text);
  if (!tools) co_return R(fail(OrvDaemonError::other("decode describe response: " + tools.error().to_string())));
  co_return R(std::move(*tools));
}

void MeshGateway::record_fingerprint(const std::string& tool_id, const BridgedToolInfo& tool, uint64_t node) {
  const uint64_t fp = tool_fingerprint(tool);
  std::lock_guard lock(fingerprints_mu_);
  // A later answer from the same node overwrites the earlier one, so substitutes are compared with
  // the latest record seen.
  fingerprints_[{tool_id, node}] = fp;
}

std::optional<uint64_t> MeshGateway::recorded_fingerprint(const std::string& tool_id, uint64_t node) const {
  std::lock_guard lock(fingerprints_mu_);
  auto it = fingerprints_.find({tool_id, node});
  if (it == fingerprints_.end()) return std::nullopt;
  return it->second;
}

// Returns every provider that may replace the primary, lowest node id first, or nothing when
// substitution is off.
asio::awaitable<std::vector<ProviderCandidate>> MeshGateway::pick_provider(uint64_t primary, std::string tool_id) {
  auto self = shared_from_this();
  std::vector<ProviderCandidate> out;
  if (!options_.allow_equivalent_substitution) co_return out;
  // The primary is usually unreachable by now, so its tool is known only from an earlier describe
  // or search. Without that record nothing can be compared, and no substitute is offered.
  auto stored = recorded_fingerprint(tool_id, primary);
  if (!stored) co_return out;
  behavior::CapabilityFilter filter;
  filter.require_tags.push_back(tool_id);
  auto nodes = node_->discovery().announcements().find_nodes(filter);
  std::erase(nodes, primary);
  // Makes the order of attempts repeatable; describe takes the first candidate.
  std::sort(nodes.begin(), nodes.end());
  for (uint64_t n : nodes) {
    // The nodes are asked one at a time, so a silent node delays those after it by its full round
    // of retries.
    auto tools = co_await describe_provider(n, tool_id);
    if (!tools) continue;
    auto it = std::find_if(tools->begin(), tools->end(), [&](const auto& t) { return t.tool_id == tool_id; });
    if (it == tools->end()) continue;
    // The fingerprint includes credential_status, so a primary recorded with credentials cannot
    // match a candidate, which must have "none".
    if (!is_equivalent_candidate(*it) || tool_fingerprint(*it) != *stored) continue;
    out.push_back(ProviderCandidate{n, std::move(*it)});
  }
  co_return out;
}

asio::awaitable<Result<CapabilityDescription, OrvDaemonError>> MeshGateway::describe(std::string provider,
                                                                                     std::string capability) {
  using R = Result<CapabilityDescription, OrvDaemonError>;
  auto self = shared_from_this();
  auto primary = parse_provider_node_id(provider);
  if (!primary) co_return R(fail(OrvDaemonError::other(primary.error())));
  auto tools = co_await describe_provider(*primary, capability);
  if (tools) {
    auto it = std::find_if(tools->begin(), tools->end(), [&](const auto& t) { return t.tool_id == capability; });
    // The provider answered and does not list the tool. That is final, and no substitute is looked
    // for.
    if (it == tools->end()) co_return R(fail(OrvDaemonError::not_found(capability_text(provider, capability))));
    // Recording the fingerprint here is what allows a later invoke or describe to replace this
    // provider once it is unreachable.
    record_fingerprint(capability, *it, *primary);
    co_return description_of(std::move(provider), std::move(capability), *it);
  }
  if (tools.error().kind != OrvDaemonErrorKind::Transport) co_return R(fail(std::move(tools.error())));
  auto candidates = co_await pick_provider(*primary, capability);
  // The fields come from the candidate's record, but provider stays as the caller gave it, so a
  // later invoke with that id goes through the same substitution.
  if (!candidates.empty()) co_return description_of(std::move(provider), capability, candidates.front().tool);
  co_return R(fail(OrvDaemonError::transport("no reachable provider for `" + capability_text(provider, capability) +
                                             "` (" + tools.error().message + ")")));
}

// ---- search ----

namespace {

// The defaulted comparison follows member order, so reordering the members reorders the search
// rows. per_provider also keeps a fingerprint from matching a node id of equal value.
struct GroupKey {
  bool per_provider = false;  // every Equivalent key sorts first
  std::string tool_id;
  uint64_t number = 0;  // fingerprint or node
  auto operator<=>(const GroupKey&) const = default;
};

// The representative is the first record seen and supplies the texts of the row. terms gathers the
// distinct lowercased names and descriptions of all members, so a query can match wording that the
// row does not show.
struct Group {
  BridgedToolInfo representative;
  std::vector<std::string> terms;
  std::vector<uint64_t> providers;
};

using DescribeOutcome = Result<std::vector<BridgedToolInfo>, OrvDaemonError>;

// One describe's answer slot. Whatever way its task ends (an answer, a
// cancel, a runtime that drops the task unstarted), the slot is closed, so
// the search never waits on a describe that is gone.
struct ClosingSlot {
  OneShot<DescribeOutcome> slot;
  ~ClosingSlot() { slot.close(); }
};

// Ends the search's describes when the search itself is abandoned.
struct CancelOnExit {
  CancellationSource source;
  ~CancelOnExit() { source.cancel(); }
};

}  // namespace

asio::awaitable<std::vector<CapabilityGroup>> MeshGateway::search(std::string query) {
  auto self = shared_from_this();
  const std::string q = unicode_lower(query);
  behavior::CapabilityFilter filter;
  filter.require_tags.push_back(std::string(kBridgeTag));
  const std::vector<uint64_t> nodes = node_->discovery().announcements().find_nodes(filter);

  // Describes run as tasks of their own, at most 8 outstanding; an answer
  // that arrived but waits for an earlier node's stays outstanding. One is
  // outstanding until its answer is taken, not until its task has unwound:
  // a task still ending after its answer was taken is done with.
  CancelOnExit stop;
  // Slots are queued in node order, so the front one belongs to nodes[consumed]. Taking answers in
  // that order makes the result independent of which node replies first.
  std::deque<OneShot<DescribeOutcome>> window;
  std::vector<std::pair<uint64_t, BridgedToolInfo>> pairs;
  size_t next = 0;
  Runtime* rt = Runtime::current();
  auto start_one = [&] {
    OneShot<DescribeOutcome> slot;
    const uint64_t n = nodes[next++];
    auto closer = std::make_shared<ClosingSlot>(slot);
    // The lambda takes its state as parameters, not captures: parameters are moved into the
    // coroutine frame, while captures would die with the closure object before the task finishes.
    spawn(*rt, [](std::shared_ptr<MeshGateway> gw, uint64_t n, std::shared_ptr<ClosingSlot> out,
                  CancellationToken token) -> asio::awaitable<void> {
      auto got = co_await with_cancel(token, gw->describe_provider(n, std::nullopt));
      // On a cancel nothing is set; the last reference to ClosingSlot then closes the slot and
      // wakes the waiter with an empty answer.
      if (got) out->slot.set(std::move(*got));
    }(self, n, std::move(closer), stop.source.token()));
    window.push_back(std::move(slot));
    raise_to(max_in_flight_, window.size());
  };
  size_t consumed = 0;
  while (consumed < nodes.size()) {
    while (next < nodes.size() && window.size() < kMaxDescribesInFlight) start_one();
    auto got = co_await window.front().wait();
    window.pop_front();
    const uint64_t n = nodes[consumed++];
    // A closed slot or a failed describe leaves that node out; the search goes on with the others
    // and reports no error.
    if (!got || !*got) continue;
    for (auto& t : **got) pairs.emplace_back(n, std::move(t));
  }

  // Done for every tool before the query filters any out, so a search prepares substitution for
  // tools it does not list too.
  for (const auto& [n, t] : pairs) record_fingerprint(t.tool_id, t, n);

  std::map<GroupKey, Group> groups;
  for (auto& [n, t] : pairs) {
    GroupKey key;
    key.tool_id = t.tool_id;
    // If nodes 5 and 9 offer the same tool with equal fingerprints and substitution is allowed,
    // both land in one group. Otherwise the node id is part of the key, and they give two rows.
    if (options_.allow_equivalent_substitution && is_equivalent_candidate(t)) {
      key.number = tool_fingerprint(t);
    } else {
      key.per_provider = true;
      key.number = n;
    }
    std::string terms[2] = {unicode_lower(t.name), unicode_lower(t.description.value_or(""))};
    auto it = groups.find(key);
    if (it == groups.end()) it = groups.emplace(std::move(key), Group{t, {}, {}}).first;
    Group& g = it->second;
    for (auto& term : terms) {
      if (std::find(g.terms.begin(), g.terms.end(), term) == g.terms.end()) g.terms.push_back(std::move(term));
    }
    // A node that lists the same tool twice is counted once.
    if (std::find(g.providers.begin(), g.providers.end(), n) == g.providers.end()) g.providers.push_back(n);
  }

  std::vector<CapabilityGroup> out;
  for (auto& [key, g] : groups) {
    std::sort(g.providers.begin(), g.providers.end());
    // An empty query lists every group; otherwise the lowercased query must occur in the tool id
    // or in one of the terms.
    if (!q.empty()) {
      bool hit = unicode_lower(key.tool_id).find(q) != std::string::npos;
      for (const auto& term : g.terms) hit = hit || term.find(q) != std::string::npos;
      if (!hit) continue;
    }
    if (g.providers.empty()) bug("CapabilityGroup has no providers (invariant violated)");
    CapabilityGroup row;
    // Takes the lowest node id, thanks to the sort above, and must run before the provider list is
    // moved into the row.
    row.provider = std::to_string(g.providers.front());
    row.capability = key.tool_id;
    row.name = g.representative.name;
    row.compat_tier = g.representative.compat_tier;
    row.credential_status = g.representative.credential_status;
    row.providers = std::move(g.providers);
    row.description = g.representative.description;
    out.push_back(std::move(row));
  }
  co_return out;
}

}  // namespace orv::mcp
