/*
 * Turns fold and registry operations into encoded requests, sends each as one unary call and sorts
 * what comes back into an answer or a typed error. Both clients go through `unary`, which yields
 * the raw reply bytes or a transport or encoding failure; their own `call` then decodes the bytes
 * and separates a service error from a real answer. The latest-summaries query puts a shared,
 * locked cache in front of that path and stores successful answers only. The registry operations
 * each accept one kind of reply and report another as a codec failure.
 */
#include "rpc_clients/query_clients.h"

#include <cstdio>
#include <limits>
#include <mutex>

namespace orv::rpc {
namespace {

using Steady = std::chrono::steady_clock;

// Now plus `span`, held at the clock's end instead of wrapping.
Steady::time_point deadline_from_now(std::chrono::nanoseconds span) {
  // The comparison comes before the addition because the sum itself could overflow. A span of
  // `nanoseconds::max()` on a clock already past its epoch exceeds the room left and gives the
  // clock's last time point.
  const auto now = Steady::now();
  const auto room = Steady::time_point::max() - now;
  if (span >= room) return Steady::time_point::max();
  return now + std::chrono::duration_cast<Steady::duration>(span);
}

// One unary call carrying `request` as the whole body; the response body, or
// the encoding failure, or the call's own failure.
template <class Request>
asio::awaitable<Result<std::vector<uint8_t>, std::variant<RpcError, CodecFailure>>> unary(
    const mesh::MeshRpc& rpc, std::string_view service, uint64_t target, const Request& request,
    std::chrono::nanoseconds deadline) {
  using Failure = std::variant<RpcError, CodecFailure>;
  // `rpc` and `request` are references held across the suspension below, so both must live until
  // the awaited call ends. The `call` methods ensure this for the request by keeping it as a
  // by-value parameter in their own coroutine frame.
  auto body = std::make_shared<std::vector<uint8_t>>();
  // A request that cannot be encoded fails here, before anything is sent.
  if (auto encoded = codec::encode(request, *body); !encoded) {
    co_return orv::fail(Failure{CodecFailure{encoded.error().message}});
  }
  mesh::RpcCallOptions options;
  // Turned into a point in time only now, so each call gets the full span and encoding does not
  // use any of it up.
  options.deadline = deadline_from_now(deadline);
  mesh::SharedBody shared = std::move(body);
  auto reply = co_await rpc.call_unary(target, std::string(service), std::move(shared), std::move(options));
  if (!reply) co_return orv::fail(Failure{std::move(reply.error())});
  co_return std::move(reply->body);
}

// Pads to four digits, so 42 becomes "0x002a". A 16-bit value needs six characters and the
// terminator, which fits the buffer.
std::string hex4(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

// Marks a decoding failure reported by the server. Its kind is "codec", just like a failure on
// this side, so this prefix in the detail text is what tells them apart.
constexpr std::string_view kServerDecodePrefix = "server-decode: ";

}  // namespace

std::string FoldQueryClientError::kind() const {
  if (std::holds_alternative<RpcError>(value)) return "transport";
  // The service error is itself a variant, hence the second test. Its other alternative, a
  // decoding failure at the server, falls through to "codec" together with local codec failures.
  if (const auto* e = std::get_if<FoldQueryServiceError>(&value); e && std::holds_alternative<FoldUnknownKind>(*e))
    return "unknown-kind";
  return "codec";
}

std::string FoldQueryClientError::server_detail() const {
  if (const auto* e = std::get_if<RpcError>(&value)) return e->message;
  if (const auto* e = std::get_if<CodecFailure>(&value)) return e->text;
  // The two returns above leave the service error as the remaining alternative, so this `get`
  // cannot throw for a variant that holds a value.
  const auto& e = std::get<FoldQueryServiceError>(value);
  if (const auto* k = std::get_if<FoldUnknownKind>(&e)) return hex4(k->kind);
  return std::string(kServerDecodePrefix) + std::get<ServiceDecodeFailed>(e).reason;
}

std::string RegistryClientError::kind() const {
  if (std::holds_alternative<RpcError>(value)) return "transport";
  if (std::holds_alternative<CodecFailure>(value)) return "codec";
  // Indexed by the numeric value of the error variant, so the order must follow the enum, and a
  // new enumerator needs its entry here at the same position.
  static constexpr std::string_view kKinds[] = {
      "codec",        "unknown-template", "duplicate-group-name", "spawn-rejected", "spawn-not-supported",
      "unknown-group", "scale-rejected",  "scale-not-supported",  "unauthorized"};
  return std::string(kKinds[static_cast<size_t>(std::get<RegistryServiceError>(value).variant)]);
}

std::string RegistryClientError::server_detail() const {
  if (const auto* e = std::get_if<RpcError>(&value)) return e->message;
  if (const auto* e = std::get_if<CodecFailure>(&value)) return e->text;
  const auto& e = std::get<RegistryServiceError>(value);
  // Variants with a fixed sentence ignore the text sent along; the default returns the service's
  // own words.
  switch (e.variant) {
    case RegistryErrorVariant::DecodeFailed: return std::string(kServerDecodePrefix) + e.text;
    case RegistryErrorVariant::SpawnNotSupported: return "daemon is read-only";
    case RegistryErrorVariant::ScaleNotSupported: return "daemon doesn't accept dynamic scale";
    case RegistryErrorVariant::Unauthorized: return "caller is not an operator of the target daemon's registry";
    default: return e.text;
  }
}

// ---- cache ----

FoldQueryCache::FoldQueryCache(std::shared_ptr<const Clock> clock) : clock_(std::move(clock)) {}

std::optional<std::vector<FoldSummary>> FoldQueryCache::lookup(uint64_t target, uint16_t kind,
                                                               std::chrono::nanoseconds ttl) const {
  std::shared_lock lock(mu_);
  auto it = entries_.find(Key{target, kind});
  if (it == entries_.end()) return std::nullopt;
  // An entry whose age equals the TTL is already a miss: stored at 10 s with a TTL of 5 s, it is
  // served at 14.9 s but not at 15 s. It is not erased here, because the shared lock does not
  // permit changes. The TTL must not be negative, since the cast would make it enormous.
  if (age(it->second, clock_->monotonic_ns()) >= static_cast<uint64_t>(ttl.count())) return std::nullopt;
  return it->second.summaries;
}

void FoldQueryCache::store(uint64_t target, uint16_t kind, const std::vector<FoldSummary>& summaries,
                           std::chrono::nanoseconds ttl) {
  std::vector<FoldSummary> copy = summaries;  // copied before the lock is taken
  std::unique_lock lock(mu_);
  const uint64_t now = clock_->monotonic_ns();
  const auto ttl_ns = static_cast<uint64_t>(ttl.count());
  // The sweep measures every entry against the TTL of this store, whatever TTL was in force when
  // the entry was written. A shorter TTL therefore clears older answers for other targets too.
  std::erase_if(entries_, [&](const auto& kv) { return age(kv.second, now) >= ttl_ns; });
  // Replaces an existing answer for the same key and starts its age again from zero.
  entries_.insert_or_assign(Key{target, kind}, Entry{std::move(copy), now});
}

// Queries still waiting for a reply are not stopped, so one of them may store its answer again
// right after the clearing.
void FoldQueryCache::invalidate_all() {
  std::unique_lock lock(mu_);
  entries_.clear();
}

void FoldQueryCache::invalidate_target(uint64_t target) {
  std::unique_lock lock(mu_);
  // A target can have one entry per kind and the map is keyed by both, so every entry has to be
  // looked at.
  std::erase_if(entries_, [&](const auto& kv) { return kv.first.target == target; });
}

// Includes entries past their TTL that no later store has swept out yet.
size_t FoldQueryCache::size() const {
  std::shared_lock lock(mu_);
  return entries_.size();
}

// ---- fold query ----

FoldQueryClient::FoldQueryClient(std::shared_ptr<mesh::MeshNode> node, std::shared_ptr<FoldQueryCache> cache)
    : rpc_(std::move(node)), cache_(std::move(cache)) {}

asio::awaitable<FoldQueryResult<std::vector<FoldSummary>>> FoldQueryClient::call(uint64_t target,
                                                                                  FoldQueryRequest request) const {
  auto body = co_await unary(rpc_, kFoldQueryService, target, request, deadline_);
  if (!body) {
    FoldQueryClientError e;
    // The failure from `unary` has two alternatives, and both also exist in the wider client
    // error. The visit moves whichever is held across; the registry client does the same.
    std::visit([&](auto& v) { e.value = std::move(v); }, body.error());
    co_return orv::fail(std::move(e));
  }
  auto reply = codec::decode<FoldQueryResponse>(*body);
  if (!reply) co_return orv::fail(FoldQueryClientError{CodecFailure{reply.error().message}});
  // The kind the reply carries is not compared with the one asked for.
  if (auto* s = std::get_if<FoldSummaries>(&reply->value)) co_return std::move(s->summaries);
  // A reply can decode well and still carry an error from the service, which is passed on as the
  // third kind of client error.
  co_return orv::fail(FoldQueryClientError{std::get<FoldQueryServiceError>(std::move(reply->value))});
}

asio::awaitable<FoldQueryResult<std::vector<FoldSummary>>> FoldQueryClient::query_latest(uint64_t target,
                                                                                          uint16_t kind) const {
  // Calls are not merged: two queries that miss together both go to the target, and the later
  // store replaces the earlier one. The client must stay alive until the awaited call ends, as the
  // cache is used again afterwards.
  if (auto hit = cached(target, kind)) co_return std::move(*hit);
  auto answer = co_await call(target, FoldQueryRequest{kind, FoldQueryMode::QueryLatest});
  if (!answer) co_return answer;
  // The TTL is read again: it may have changed while the call waited.
  if (const auto ttl = this->ttl(); ttl.count() > 0) cache_->store(target, kind, *answer, ttl);
  co_return answer;
}

asio::awaitable<FoldQueryResult<std::vector<FoldSummary>>> FoldQueryClient::query_summarize_now(
    uint64_t target, uint16_t kind) const {
  // Since this answer is not stored, a later `query_latest` may still return an older one from the
  // cache.
  co_return co_await call(target, FoldQueryRequest{kind, FoldQueryMode::SummarizeNow});
}

// ---- registry ----

asio::awaitable<RegistryResult<RegistryResponse>> RegistryClient::call(uint64_t target,
                                                                       RegistryRequest request) const {
  auto body = co_await unary(rpc_, kRegistryService, target, request, deadline_);
  if (!body) {
    RegistryClientError e;
    std::visit([&](auto& v) { e.value = std::move(v); }, body.error());
    co_return orv::fail(std::move(e));
  }
  auto reply = codec::decode<RegistryResponse>(*body);
  if (!reply) co_return orv::fail(RegistryClientError{CodecFailure{reply.error().message}});
  // Service errors are taken out here once, so the operations below have to deal with answers
  // only.
  if (auto* e = std::get_if<RegistryServiceError>(&reply->value))
    co_return orv::fail(RegistryClientError{std::move(*e)});
  co_return std::move(*reply);
}

namespace {

// Covers a well-formed answer of the wrong type, such as a group list in reply to a spawn. As a
// codec failure its kind is "codec", and the text names the operation and what came instead.
RegistryClientError unexpected(std::string_view operation, const RegistryResponse& reply) {
  return RegistryClientError{CodecFailure{"unexpected response for " + std::string(operation) + ": " +
                                          diagnostic_text(reply)}};
}

}  // namespace

asio::awaitable<RegistryResult<std::vector<RegistryGroupSummary>>> RegistryClient::list(uint64_t target) const {
  auto reply = co_await call(target, RegistryRequest{RegistryList{}});
  // The error is moved into a new result because the two result types differ in their value.
  if (!reply) co_return orv::fail(std::move(reply.error()));
  if (auto* g = std::get_if<RegistryGroups>(&reply->value)) co_return std::move(g->groups);
  co_return orv::fail(unexpected("List", *reply));
}

asio::awaitable<RegistryResult<RegistryGroupSummary>> RegistryClient::spawn(uint64_t target,
                                                                            std::string template_name,
                                                                            std::string group_name,
                                                                            uint8_t replica_count) const {
  RegistryRequest request{RegistrySpawn{std::move(template_name), std::move(group_name), replica_count}};
  auto reply = co_await call(target, std::move(request));
  if (!reply) co_return orv::fail(std::move(reply.error()));
  if (auto* s = std::get_if<RegistrySpawned>(&reply->value)) co_return std::move(s->group);
  co_return orv::fail(unexpected("Spawn", *reply));
}

asio::awaitable<RegistryResult<bool>> RegistryClient::unregister(uint64_t target, std::string group_name) const {
  RegistryRequest request{RegistryUnregister{std::move(group_name)}};
  auto reply = co_await call(target, std::move(request));
  if (!reply) co_return orv::fail(std::move(reply.error()));
  // False means the service found no such group; that is a successful answer, not an error.
  if (auto* u = std::get_if<RegistryUnregistered>(&reply->value)) co_return u->existed;
  co_return orv::fail(unexpected("Unregister", *reply));
}

}  // namespace orv::rpc
