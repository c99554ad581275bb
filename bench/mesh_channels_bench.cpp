// Channel publish beside raw sealed sends: one publisher paired with 1, 10
// or 100 started subscriber nodes over loopback. A publish iteration is one
// MeshNode publish of a 64-byte payload to every subscriber (re-check of
// each subscriber, one sealed packet each, the report); the baseline
// iteration sends the same payload as one sealed packet to each of the same
// peers with send_to_peer, one after another. Both measure until every
// datagram is handed to the socket.
//
// A subscriber's publish stream has 64 KiB of send credit and nothing here
// returns credit, so each run stays below that (300 publishes of 152
// charged bytes) on a channel of its own.
#include <benchmark/benchmark.h>

#include <map>
#include <memory>

#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {

using namespace orv::mesh;
using namespace orv::mesh::testing;

struct Fleet {
  TestRuntime rt{4};
  orv::SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> publisher;
  std::vector<std::shared_ptr<MeshNode>> subs;
  int runs = 0;

  explicit Fleet(size_t n) {
    auto config = [&] {
      auto c = test_config(psk);
      c.heartbeat_interval = std::chrono::seconds(1);
      c.num_shards = 1;
      return c;
    };
    publisher = build(rt, config());
    publisher->channels().channel_guard().set_permissive(true);
    for (size_t i = 0; i < n; ++i) {
      subs.push_back(build(rt, config()));
      pair_up(rt, subs.back(), publisher);
    }
    publisher->start(rt.runtime());
    for (auto& s : subs) s->start(rt.runtime());
  }
  ~Fleet() {
    for (auto& s : subs) rt.block_on(s->shutdown());
    rt.block_on(publisher->shutdown());
  }
  // A fresh channel every subscriber holds.
  orv::wire::ChannelName channel() {
    auto name = *orv::wire::ChannelName::parse("bench/" + std::to_string(runs++));
    for (auto& s : subs) {
      MembershipRequest r{publisher->node_id(), name, true, std::nullopt, std::nullopt};
      if (!rt.block_on(membership_request(s, r))) throw std::runtime_error("subscribe failed");
    }
    return name;
  }
  void drain() {
    for (auto& s : subs) while (!s->receive().poll_shard(0, 100000).events.empty()) {}
  }
};

Fleet& fleet(size_t n) {
  static std::map<size_t, std::unique_ptr<Fleet>> fleets;
  auto& f = fleets[n];
  if (!f) f = std::make_unique<Fleet>(n);
  return *f;
}

const orv::wire::SharedBytes kPayload = orv::wire::SharedBytes::copy_of(std::vector<uint8_t>(64, 0x5A));

void BM_Publish(benchmark::State& state) {
  Fleet& f = fleet(size_t(state.range(0)));
  PublishConfig config;
  config.channel = f.channel();
  for (auto _ : state) {
    auto report = f.rt.block_on(publish(f.publisher, config, kPayload));
    if (!report || report->delivered != f.subs.size()) state.SkipWithError("publish fell short");
  }
  f.drain();
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Publish)->Arg(1)->Arg(10)->Arg(100)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_RawSealedSends(benchmark::State& state) {
  Fleet& f = fleet(size_t(state.range(0)));
  std::vector<uint64_t> ids;
  for (auto& s : f.subs) ids.push_back(s->node_id());
  auto send_all = [&]() -> asio::awaitable<bool> {
    for (uint64_t id : ids)
      if (!co_await f.publisher->sessions().send_to_peer(id, 0x0E00, kPayload)) co_return false;
    co_return true;
  };
  for (auto _ : state)
    if (!f.rt.block_on(send_all())) state.SkipWithError("send failed");
  state.SetItemsProcessed(int64_t(state.iterations()) * state.range(0));
}
BENCHMARK(BM_RawSealedSends)->Arg(1)->Arg(10)->Arg(100)->Iterations(300)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
