// Core servers of "fold.query" and "aggregator.registry" with scripted
// answers, for the clients' tests, the cross-process server and the
// benchmarks. The answers depend only on the request, so a test knows what
// each fold kind, template or group name brings back. Free of gtest.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>

#include "common/async.h"
#include "mesh/rpc/mesh_rpc.h"
#include "rpc_clients/query_records.h"

namespace orv::rpc::testing {

// Fold kinds with a fixed behaviour; any other kind answers one summary of
// that kind whose generation is the number of requests seen so far.
inline constexpr uint16_t kKindUnknown = 12;         // UnknownKind(12)
inline constexpr uint16_t kKindServerDecode = 13;    // DecodeFailed("bad request")
inline constexpr uint16_t kKindTruncated = 20;       // a reply cut short
inline constexpr uint16_t kKindHugeCount = 21;       // a summary claiming 2^32 buckets
inline constexpr uint16_t kKindNulName = 22;         // a bucket name holding a NUL
inline constexpr uint16_t kKindBadUtf8 = 23;         // DecodeFailed with invalid UTF-8
inline constexpr uint16_t kKindSlow = 30;            // waits up to 10 s for its cancel
inline constexpr uint16_t kKindPaused = 31;          // answers after 500 ms
inline constexpr uint16_t kKindOtherKind = 40;       // a summary of fold kind 99
inline constexpr uint16_t kKindEmpty = 41;           // no summaries

struct ServiceCounters {
  std::atomic<uint64_t> fold_requests{0};
  std::atomic<uint64_t> summarize_now_requests{0};
  std::atomic<uint64_t> registry_requests{0};
  std::atomic<uint64_t> cancels{0};
};

inline std::vector<uint8_t> encoded(const auto& record) {
  std::vector<uint8_t> out;
  (void)codec::encode(record, out);
  return out;
}

inline RpcHandler fold_query_handler(std::shared_ptr<ServiceCounters> counters) {
  return [counters](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
    const uint64_t seen = counters->fold_requests.fetch_add(1) + 1;
    auto request = codec::decode<FoldQueryRequest>(ctx.body);
    if (!request) {
      FoldQueryResponse refusal{FoldQueryServiceError{ServiceDecodeFailed{request.error().message}}};
      co_return RpcResponse{0, {}, encoded(refusal)};
    }
    if (request->mode == FoldQueryMode::SummarizeNow) counters->summarize_now_requests.fetch_add(1);
    const uint16_t kind = request->kind;
    switch (kind) {
      case kKindUnknown:
        co_return RpcResponse{0, {}, encoded(FoldQueryResponse{FoldQueryServiceError{FoldUnknownKind{kind}}})};
      case kKindServerDecode:
        co_return RpcResponse{0, {}, encoded(FoldQueryResponse{FoldQueryServiceError{ServiceDecodeFailed{"bad request"}}})};
      case kKindTruncated:
        co_return RpcResponse{0, {}, {0x00, 0x01, 0x01}};
      case kKindHugeCount:
        co_return RpcResponse{0, {}, {0x00, 0x15, 0x01, 0x00, 0x15, 0x01, 0x80, 0x80, 0x80, 0x80, 0x10, 0x01, 'a', 0x01}};
      case kKindNulName:
        co_return RpcResponse{0, {}, {0x00, 0x16, 0x01, 0x00, 0x16, 0x01, 0x01, 0x03, 'a', 0x00, 'b', 0x01}};
      case kKindBadUtf8:
        co_return RpcResponse{0, {}, {0x01, 0x01, 0x02, 0xC3, 0x28}};
      case kKindSlow: {
        auto state = ctx.state;
        auto stop = state->cancelled();
        auto r = co_await with_timeout(std::move(stop), std::chrono::seconds(10));
        if (r) counters->cancels.fetch_add(1);
        co_return RpcResponse{0, {}, encoded(FoldQueryResponse{FoldSummaries{kind, {}}})};
      }
      case kKindPaused: {
        auto stop = ctx.state->cancelled();
        (void)co_await with_timeout(std::move(stop), std::chrono::milliseconds(500));
        co_return RpcResponse{0, {}, encoded(FoldQueryResponse{FoldSummaries{kind, {}}})};
      }
      case kKindEmpty:
        co_return RpcResponse{0, {}, encoded(FoldQueryResponse{FoldSummaries{kind, {}}})};
      default: {
        const uint16_t answered = kind == kKindOtherKind ? 99 : kind;
        FoldSummary s{0, answered, seen, {{"gpu", 2}, {"cpu", kind}}};
        FoldSummary t{0x0A140000, answered, seen, {{"edge", 1}}};
        co_return RpcResponse{0, {}, encoded(FoldQueryResponse{FoldSummaries{kind, {s, t}}})};
      }
    }
  };
}

// The group a spawn of `name` with `replicas` replicas brings back: the
// first replica placed on node 7 without diagnostic, the others unplaced
// and unhealthy with a diagnostic.
inline RegistryGroupSummary test_group(std::string name, uint8_t replicas) {
  RegistryGroupSummary g{std::move(name), {0, 1, 2, 3, 4, 5, 6, 7}, 0, {1, 2}, {}};
  for (uint8_t i = 0; i < replicas; ++i) {
    if (i == 0) g.replicas.push_back({3, true, std::nullopt, 7});
    else g.replicas.push_back({uint64_t(3 + i), false, "starting", std::nullopt});
  }
  return g;
}

// List: groups "g1" (1 replica) and "g2" (no replica). Spawn by template:
// "ro" read-only, "unknown" unknown template, "dup" duplicate name, "reject"
// rejected, "unauth" unauthorized, "decode" server decode failure, "scale"
// no scaler, "scale-reject" scale rejected, "group" unknown group, "wrong"
// an empty Groups reply, "nul" a group whose name holds a NUL; any other
// template spawns the named group. Unregister: "g1" existed, "wrong" a
// Spawned reply, anything else did not exist.
inline RpcHandler registry_handler(std::shared_ptr<ServiceCounters> counters) {
  return [counters](HandlerContext& ctx) -> asio::awaitable<HandlerOutcome> {
    counters->registry_requests.fetch_add(1);
    auto request = codec::decode<RegistryRequest>(ctx.body);
    auto answer = [](RegistryResponse r) { return RpcResponse{0, {}, encoded(r)}; };
    auto refuse = [&](RegistryErrorVariant v, std::string text = {}) {
      return answer(RegistryResponse{RegistryServiceError{v, std::move(text)}});
    };
    if (!request) co_return refuse(RegistryErrorVariant::DecodeFailed, request.error().message);
    if (std::holds_alternative<RegistryList>(request->value))
      co_return answer(RegistryResponse{RegistryGroups{{test_group("g1", 1), test_group("g2", 0)}}});
    if (const auto* u = std::get_if<RegistryUnregister>(&request->value)) {
      if (u->group_name == "wrong") co_return answer(RegistryResponse{RegistrySpawned{test_group("x", 0)}});
      co_return answer(RegistryResponse{RegistryUnregistered{u->group_name == "g1"}});
    }
    if (const auto* s = std::get_if<RegistrySpawn>(&request->value)) {
      const std::string& t = s->template_name;
      using V = RegistryErrorVariant;
      if (t == "ro") co_return refuse(V::SpawnNotSupported);
      if (t == "unknown") co_return refuse(V::UnknownTemplate, t);
      if (t == "dup") co_return refuse(V::DuplicateGroupName, s->group_name);
      if (t == "reject") co_return refuse(V::SpawnRejected, "quota");
      if (t == "unauth") co_return refuse(V::Unauthorized);
      if (t == "decode") co_return refuse(V::DecodeFailed, "bad");
      if (t == "scale") co_return refuse(V::ScaleNotSupported);
      if (t == "scale-reject") co_return refuse(V::ScaleRejected, "busy");
      if (t == "group") co_return refuse(V::UnknownGroup, s->group_name);
      if (t == "wrong") co_return answer(RegistryResponse{RegistryGroups{}});
      if (t == "nul") co_return answer(RegistryResponse{RegistrySpawned{test_group(std::string("a\0b", 3), 1)}});
      co_return answer(RegistryResponse{RegistrySpawned{test_group(s->group_name, s->replica_count)}});
    }
    co_return refuse(RegistryErrorVariant::ScaleNotSupported);
  };
}

}  // namespace orv::rpc::testing
