// Blob transfer between processes: a C node (tests/c/mesh_peer_c11.c through
// the C face) holds and this process fetches, and the reverse; then three
// processes with every datagram through a lossy relay, where the first
// holder is killed mid-blob and the fetch finishes from the other.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <thread>

#include "blob/mesh_blob_adapter.h"
#include "blob/payload.h"
#include "blob/test_support.h"
#include "common/hex.h"
#include "transfer/blob_transfer.h"
#include "redex/manager.h"
#include "support/c_mesh_peer.h"

namespace orv::mesh {
namespace {

using namespace testing;
using namespace orv::transfer;
using blob::Hash;
using Bytes = std::vector<uint8_t>;
using p2p::testing::LossyProxy;

constexpr const char* kPskHex = "5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a";

struct Peer : CMeshPeer {
  Peer() : CMeshPeer(ORV_MESH_PEER, kPskHex, 100ms, 2000ms) {}
};

// The C peer's payloads: xorshift64* from the seed, little-endian.
Bytes seeded_bytes(size_t size, uint64_t seed) {
  Bytes out(size);
  uint64_t x = seed * 2 + 1;
  for (size_t i = 0; i < size; i += 8) {
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    const uint64_t v = x * 2685821657736338717ULL;
    for (size_t b = 0; b < 8 && i + b < size; ++b) out[i + b] = uint8_t(v >> (8 * b));
  }
  return out;
}

std::string key_hex(const crypto::Key32& k) { return hex::encode(std::span<const uint8_t>(k.data(), k.size())); }

struct Local {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node;
  std::shared_ptr<blob::MeshBlobAdapter> adapter;
  explicit Local(BlobTransferLimits limits = {}, std::chrono::milliseconds session_timeout = 2000ms) {
    SecretKey32 psk;
    std::fill_n(psk.data(), psk.size(), uint8_t{0x5a});
    MeshConfig c = test_config(psk);
    c.heartbeat_interval = 100ms;
    c.session_timeout = session_timeout;
    node = build(rt, c);
    blob::MeshBlobAdapterOptions o;
    o.id = "local";
    adapter = *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), o);
    rt.block_on([](std::shared_ptr<MeshNode> n, std::shared_ptr<blob::MeshBlobAdapter> a,
                   BlobTransferLimits l) -> asio::awaitable<void> {
      serve_blob_transfer(*n, a, l);
      co_return;
    }(node, adapter, limits));
  }
  ~Local() { rt.block_on(node->shutdown()); }
  // The peer dials `via` (this node's address, or a relay in front of it).
  void accept(Peer& p, const SocketAddr& via) {
    std::optional<MeshResult<SocketAddr>> accepted;
    std::thread t([&] { accepted = rt.block_on(node->handshakes().accept(p.node_id())); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(p.ask("connect " + via.to_string() + " " + key_hex(node->static_public_key()) + " " +
                    std::to_string(node->node_id())),
              "connected");
    t.join();
    ASSERT_TRUE(accepted && *accepted);
  }
  // One peer dialling this node directly; both started.
  void pair_and_start(Peer& p) {
    accept(p, loopback(node));
    ASSERT_EQ(p.ask("start"), "started 0");
    node->start(rt.runtime());
  }
};

Hash hash_from_ref_hex(const std::string& hex) {
  Bytes enc(hex.size() / 2);
  EXPECT_TRUE(hex::decode_into(hex, enc).has_value());
  auto ref = blob::BlobRef::decode(enc);
  EXPECT_TRUE(ref && *ref);
  return (*ref)->hash();
}

TEST(BlobTransferProcess, CHolderThisProcessFetches) {
  Local a;
  Peer c;
  a.pair_and_start(c);
  ASSERT_EQ(c.ask("blobs"), "blobs 0");
  orv::testing::TempDir dir;
  const std::vector<size_t> sizes = {0, 8001, 16 << 20};
  std::vector<Bytes> items;
  for (size_t s : sizes) items.push_back(seeded_bytes(s, s));
  auto want = blob::testing::b3sum_all(dir.path(), items);
  for (size_t i = 0; i < sizes.size(); ++i) {
    std::string answer = c.ask("putblob " + std::to_string(sizes[i]) + " " + std::to_string(sizes[i]));
    ASSERT_EQ(answer.rfind("published 0 ", 0), 0u) << answer;
    Hash h = hash_from_ref_hex(answer.substr(12));
    ASSERT_EQ(h, want[i]);
    auto got = a.rt.block_on(transfer_control(*a.node, h, c.node_id()));
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(hash::blake3(**got), want[i]);
  }
  // A Manifest blob stored by the C node, fetched chunk by chunk.
  Bytes data = seeded_bytes((4 << 20) * 2 + 5, 77);
  auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://m");
  auto enc = ref.encode();
  ASSERT_EQ(c.ask("store " + hex::encode(enc) + " " + std::to_string(data.size()) + " 77"), "stored 0");
  auto whole = a.rt.block_on(fetch_blob(*a.node, ref, c.node_id()));
  ASSERT_TRUE(whole) << whole.error().message;
  EXPECT_EQ(*whole, data);
  auto missing = a.rt.block_on(transfer_control(*a.node, blob::testing::filled_hash(9), c.node_id()));
  EXPECT_EQ(missing.error().message, "blob not found: transfer: holder NotFound");
}

TEST(BlobTransferProcess, ThisProcessHoldsCFetches) {
  Local a;
  Peer c;
  a.pair_and_start(c);
  orv::testing::TempDir dir;
  Bytes data = seeded_bytes(16 << 20, 3);
  Hash h = hash::blake3(data);
  ASSERT_TRUE(a.rt.block_on(a.adapter->store_chunk(h, data)));
  const std::string hex = blob::hash_hex(h);
  const std::string out = (dir.path() / "got").string();
  // Without an engine of its own the C node cannot fetch.
  EXPECT_EQ(c.ask("fetch " + std::to_string(a.node->node_id()) + " " + hex + " " + out), "fetched -206 0");
  ASSERT_EQ(c.ask("blobs"), "blobs 0");
  EXPECT_EQ(c.ask("fetch " + std::to_string(a.node->node_id()) + " " + hex + " " + out),
            "fetched 0 " + std::to_string(data.size()));
  EXPECT_EQ(blob::testing::b3sum_files({out}), std::vector<Hash>{h});
  EXPECT_EQ(c.ask("fetchd " + hex + " " + out), "fetched 0 " + std::to_string(data.size()));
  EXPECT_EQ(c.ask("fetch " + std::to_string(a.node->node_id()) + " " + std::string(64, 'e') + " " + out),
            "fetched -200 0");
  EXPECT_EQ(c.ask("fetchd " + std::string(64, 'e') + " " + out), "fetched -202 0");
}

TEST(BlobTransferProcess, DiscoveredFetchSurvivesAKilledHolderOverALossyRelay) {
  // A dead holder stays in the peer table, and is asked first, until it has
  // been silent for thirty session timeouts: with 1 s that is two chunks'
  // attempts. Each attempt gets time enough for a loaded two-core machine to
  // move a 4 MiB chunk through the lossy relay; abandoned attempts expire 25 s
  // after they began (test settings in place of 10 s and 30 s).
  BlobTransferLimits limits;
  limits.discovery_attempt = 20s;
  limits.reply_timeout = 25s;
  Local a(limits, 1000ms);
  Peer b, c;
  std::vector<std::shared_ptr<std::atomic<uint64_t>>> counts = {std::make_shared<std::atomic<uint64_t>>(0),
                                                                std::make_shared<std::atomic<uint64_t>>(0)};
  // 10% loss, repeats and reordering on every data packet a holder sends.
  LossyProxy pb(loopback(a.node), lossy_plan(1, {10, 5, 10}, counts[0]));
  LossyProxy pc(loopback(a.node), lossy_plan(2, {10, 5, 10}, counts[1]));
  a.accept(b, pb.addr());
  a.accept(c, pc.addr());
  for (Peer* p : {&b, &c}) {
    ASSERT_EQ(p->ask("start"), "started 0");
    ASSERT_EQ(p->ask("blobs"), "blobs 0");
  }
  a.node->start(a.rt.runtime());
  Bytes data = seeded_bytes(64 << 20, 11);
  auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://big");
  const std::string store = "store " + hex::encode(ref.encode()) + " " + std::to_string(data.size()) + " 11";
  ASSERT_EQ(b.ask(store), "stored 0");
  ASSERT_EQ(c.ask(store), "stored 0");
  orv::testing::TempDir dir;
  const Hash whole = blob::testing::b3sum_all(dir.path(), {data}).at(0);

  // The peer asked first is the one to die.
  const uint64_t first = a.node->sessions().peer_ids().at(0);
  Peer& victim = first == b.node_id() ? b : c;
  auto& victim_count = *counts[first == b.node_id() ? 0 : 1];
  std::optional<Result<blob::Bytes, blob::BlobError>> got;
  std::thread fetch([&] { got = a.rt.block_on(fetch_blob(*a.node, ref, std::nullopt)); });
  // About 12 MiB into the blob.
  while (victim_count.load() < 1500 && !got) std::this_thread::sleep_for(5ms);
  victim.kill();
  fetch.join();
  ASSERT_TRUE(got && *got) << (got ? got->error().message : "no result");
  EXPECT_EQ(hash::blake3(**got), whole);
  for (const auto& chunk : ref.as_manifest()->chunks) {
    const size_t at = size_t(&chunk - ref.as_manifest()->chunks.data()) * (4 << 20);
    EXPECT_EQ(hash::blake3(std::span<const uint8_t>(**got).subspan(at, chunk.size)), chunk.hash);
  }
  // Attempts abandoned on the dead holder stay with the engine until their
  // deadline; then nothing of the transfers is left.
  auto engine = transfer::installed_engine(*a.node);
  EXPECT_TRUE(eventually([&] { return engine->pending_count() == 0; }, 40000ms));
  EXPECT_GT(engine->counters().expired.load(), 0u);
}

}  // namespace
}  // namespace orv::mesh
