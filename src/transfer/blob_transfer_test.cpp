// Blob transfer: the frames and ids byte for byte, the requester's
// reassembly fed frame lists directly, and fetches between real nodes on
// loopback (holders that lack the chunk, stay silent, lie, or are strangers
// to the stream).
#include "transfer/blob_transfer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <deque>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "blob/payload.h"
#include "blob/test_support.h"
#include "common/hex.h"
#include "mesh/test_support.h"
#include "redex/manager.h"

namespace orv::transfer {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using namespace mesh::testing;
using blob::BlobError;
using blob::BlobErrorKind;
using blob::Hash;
using mesh::MeshConfig;
using mesh::MeshResult;
using Bytes = std::vector<uint8_t>;

wire::SharedBytes shared(std::span<const uint8_t> b) { return wire::SharedBytes::copy_of(b); }
wire::SharedBytes shared(std::initializer_list<uint8_t> b) { return shared(std::span<const uint8_t>(b.begin(), b.size())); }

TEST(TransferFrames, ByteVectors) {
  Hash h = blob::testing::filled_hash(0xAB);
  auto req = encode_transfer_request(h);
  ASSERT_EQ(req.size(), 33u);
  EXPECT_EQ(req[0], 0);
  EXPECT_TRUE(std::equal(h.begin(), h.end(), req.begin() + 1));
  EXPECT_EQ(decode_transfer_request(req), h);
  struct Case {
    TransferHeader header;
    Bytes bytes;
  };
  for (const auto& c : std::vector<Case>{{TransferHeader::found_len(300), {0x00, 0xAC, 0x02}},
                                         {TransferHeader::found_len(16777216), {0x00, 0x80, 0x80, 0x80, 0x08}},
                                         {TransferHeader::found_len(0), {0x00, 0x00}},
                                         {TransferHeader::not_found(), {0x01}}}) {
    EXPECT_EQ(encode_transfer_header(c.header), c.bytes);
    EXPECT_EQ(*decode_transfer_header(c.bytes), c.header);
    auto trailing = c.bytes;
    trailing.push_back(0x77);
    EXPECT_EQ(*decode_transfer_header(trailing), c.header);
  }
  struct Bad {
    Bytes bytes;
    std::string text;
  };
  for (const auto& b : std::vector<Bad>{{{}, "Hit the end of buffer, expected more data"},
                                        {{0x02}, "Deserialization failed"},
                                        {{0x00}, "Hit the end of buffer, expected more data"},
                                        {{0x80, 0x80, 0x80, 0x80, 0x80, 0x01},
                                         "Found a varint that didn't terminate within its type's limit"}}) {
    auto r = decode_transfer_header(b.bytes);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), b.text);
  }
  // Requests: only variant 0 with a whole hash; an index of five bytes whose
  // last is 16 or more is overlong.
  Bytes other = req;
  other[0] = 1;
  EXPECT_FALSE(decode_transfer_request(other));
  EXPECT_FALSE(decode_transfer_request(std::span<const uint8_t>(req).first(32)));
  Bytes long_zero = {0x80, 0x80, 0x80, 0x80, 0x00};
  long_zero.insert(long_zero.end(), h.begin(), h.end());
  EXPECT_EQ(decode_transfer_request(long_zero), h);
  long_zero[4] = 0x10;
  EXPECT_FALSE(decode_transfer_request(long_zero));
}

TEST(TransferStreamIds, Rule) {
  EXPECT_EQ(transfer_stream_id((1ULL << 48) + 5), transfer_stream_id(5));
  EXPECT_EQ(transfer_stream_id(5), 0x2000000000000005ULL);
  for (uint64_t n : {0ULL, 1ULL, 0xFFFFFFFFFFFFULL, ~0ULL, 0x123456789ABCDEFULL}) {
    EXPECT_TRUE(is_transfer_stream_id(transfer_stream_id(n))) << n;
  }
  for (uint64_t id : {0ULL, 0x1000000000000005ULL, 0x2001000000000000ULL, 0x2001000000000007ULL, ~0ULL}) {
    EXPECT_FALSE(is_transfer_stream_id(id)) << std::hex << id;
  }
  uint64_t a = next_transfer_stream_id();
  EXPECT_EQ(next_transfer_stream_id(), a + 1);
}

TEST(TransferStreamIds, EachEndOfASessionKeepsToItsOwnParity) {
  for (int i = 0; i < 3; ++i) {
    const uint64_t greater = next_transfer_stream_id(9, 5), lesser = next_transfer_stream_id(5, 9);
    EXPECT_TRUE(is_transfer_stream_id(greater) && is_transfer_stream_id(lesser));
    EXPECT_EQ(greater & 1, 1u);
    EXPECT_EQ(lesser & 1, 0u);
  }
  // The one counter is drawn from: the ids go on rising.
  const uint64_t before = next_transfer_stream_id();
  EXPECT_GT(next_transfer_stream_id(9, 5), before);
  EXPECT_GT(next_transfer_stream_id(), before);
}

TEST(TransferStreamIds, FirstInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a re-executed child: a fresh counter
  EXPECT_EXIT(std::_Exit(next_transfer_stream_id() == 0x2000000000000001ULL ? 0 : 1), ::testing::ExitedWithCode(0),
              "");
}

// The requester's side alone: an engine without a node, fed frames.
struct Reassembly : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<BlobTransfer> engine =
      std::make_shared<BlobTransfer>(std::weak_ptr<MeshNode>(), nullptr, clock, BlobTransferLimits{});
  static constexpr uint64_t kHolder = 7, kStream = 0x2000000000000042ULL;

  BlobTransfer::Reply expect(const Bytes& data) { return engine->register_pending(kHolder, kStream, hash::blake3(data)); }
  void frame(uint64_t seq, std::vector<wire::SharedBytes> events, uint64_t peer = kHolder) {
    engine->on_frame(peer, kStream, seq, events);
  }
  static std::vector<wire::SharedBytes> header(uint64_t n) { return {shared(encode_transfer_header(TransferHeader::found_len(n)))}; }
  static TransferResult result(const BlobTransfer::Reply& r) {
    auto got = r.try_take();
    if (!got) return orv::fail(blob::backend("no result yet"));
    if (!*got) return orv::fail(blob::backend("reply closed"));
    return std::move(**got);
  }
};

TEST_F(Reassembly, OutOfOrderFramesAreDeliveredInOrder) {
  Bytes data = blob::testing::random_bytes(16000, 1);
  auto reply = expect(data);
  frame(2, {shared(std::span<const uint8_t>(data).subspan(8000))});
  frame(0, header(data.size()));
  EXPECT_FALSE(reply.is_ready());
  frame(1, {shared(std::span<const uint8_t>(data).first(8000))});
  auto got = result(reply);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(**got, data);
  EXPECT_EQ(engine->pending_count(), 0u);
  frame(1, {shared(std::span<const uint8_t>(data).first(8000))});  // after completion: nothing to match
  EXPECT_EQ(engine->counters().frames_dropped.load(), 1u);
}

TEST_F(Reassembly, ReorderWindowAndDuplicates) {
  Bytes data = blob::testing::random_bytes(1025, 2);
  auto reply = expect(data);
  frame(0, header(data.size()));
  frame(1 + 1024, {shared({1})});  // next is 1: 1,025 is beyond the window
  EXPECT_EQ(engine->counters().frames_dropped.load(), 1u);
  frame(1 + 1023, {shared(std::span<const uint8_t>(data).subspan(1023))});  // buffered
  EXPECT_EQ(engine->counters().frames_dropped.load(), 1u);
  frame(0, header(data.size()));  // a duplicate of a delivered frame
  EXPECT_EQ(engine->counters().frames_dropped.load(), 2u);
  for (uint64_t q = 1; q < 1024; ++q) frame(q, {shared({data[q - 1]})});
  auto got = result(reply);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(**got, data);
}

// The hash is taken in runs of the buffer, not frame by frame: answers that
// end just before, on and just after a run's end, and a byte changed in
// the tail no whole run covers, are all judged by the hash of every byte.
TEST_F(Reassembly, EveryByteOfTheAnswerCountsInItsHash) {
  for (size_t n : {size_t(65535), size_t(65536), size_t(65537), size_t(131072 + 8001), size_t(200000)}) {
    Bytes data = blob::testing::random_bytes(n, n);
    for (const bool spoil : {false, true}) {
      SCOPED_TRACE(std::to_string(n) + (spoil ? " with the last byte changed" : ""));
      auto reply = expect(data);
      Bytes sent = data;
      if (spoil) sent.back() ^= 0x01;
      // Frames of 8,000 bytes, the second before the first.
      std::vector<std::vector<wire::SharedBytes>> frames;
      for (size_t at = 0; at < n; at += 8000)
        frames.push_back({shared(std::span<const uint8_t>(sent).subspan(at, std::min<size_t>(8000, n - at)))});
      frame(0, header(n));
      frame(2, frames[1]);
      frame(1, frames[0]);
      for (size_t q = 2; q < frames.size(); ++q) frame(q + 1, frames[q]);
      auto got = result(reply);
      if (spoil) {
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, BlobErrorKind::HashMismatch);
      } else {
        ASSERT_TRUE(got) << got.error().message;
        EXPECT_EQ(**got, data);
      }
      EXPECT_EQ(engine->pending_count(), 0u);
    }
  }
}

TEST_F(Reassembly, FramesFromAnotherPeerChangeNothing) {
  Bytes data = {1, 2, 3};
  auto reply = expect(data);
  frame(0, {shared(encode_transfer_header(TransferHeader::not_found()))}, 99);
  frame(0, {shared({0xFF, 0xFF})}, 99);
  EXPECT_FALSE(reply.is_ready());
  frame(0, header(3));
  frame(1, {shared(data)});
  EXPECT_EQ(**result(reply), data);
}

TEST_F(Reassembly, Failures) {
  struct Case {
    std::vector<std::vector<wire::SharedBytes>> frames;
    BlobErrorKind kind;
    std::string message;
  };
  Bytes data = {1, 2, 3, 4};
  Hash got_for_wrong = hash::blake3(Bytes{4, 3, 2, 1});
  std::vector<Case> cases = {
      {{{shared(encode_transfer_header(TransferHeader::not_found()))}}, BlobErrorKind::NotFound,
       "blob not found: transfer: holder NotFound"},
      {{{shared({0x02})}}, BlobErrorKind::Backend, "blob backend error: transfer: bad header: Deserialization failed"},
      {{{wire::SharedBytes()}}, BlobErrorKind::Backend,
       "blob backend error: transfer: bad header: Hit the end of buffer, expected more data"},
      {{header(16777217)}, BlobErrorKind::Backend, "blob backend error: transfer: total_len 16777217 exceeds cap"},
      {{header(4), {shared({1, 2, 3}), shared({4, 5})}}, BlobErrorKind::Backend,
       "blob backend error: transfer: holder sent more than total_len"},
      {{header(4), {shared({4, 3, 2, 1})}}, BlobErrorKind::HashMismatch,
       "blob hash mismatch (expected " + blob::hash_hex(hash::blake3(data)) + ", got " +
           blob::hash_hex(got_for_wrong) + ")"},
  };
  for (const auto& c : cases) {
    auto reply = expect(data);
    for (size_t q = 0; q < c.frames.size(); ++q) frame(q, c.frames[q]);
    auto r = result(reply);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind, c.kind);
    EXPECT_EQ(r.error().message, c.message);
    EXPECT_EQ(engine->pending_count(), 0u);
  }
  // The cap itself is accepted: the header alone leaves the entry open.
  auto reply = expect(data);
  frame(0, header(16777216));
  EXPECT_FALSE(reply.is_ready());
  EXPECT_EQ(engine->pending_count(), 1u);
}

TEST_F(Reassembly, EmptyChunkCompletesOnTheHeader) {
  auto reply = expect({});
  frame(0, header(0));
  auto got = result(reply);
  ASSERT_TRUE(got);
  EXPECT_TRUE((*got)->empty());
}

TEST_F(Reassembly, EntriesExpireAtTheirDeadlineWithoutAWaiter) {
  Bytes data = {9};
  auto reply = expect(data);
  engine->register_pending(8, kStream + 1, hash::blake3(data));
  clock->advance_ns(29'999'000'000);
  EXPECT_EQ(engine->expire_due(), 0u);
  clock->advance_ns(1'000'000);
  EXPECT_EQ(engine->expire_due(), 2u);
  EXPECT_EQ(engine->pending_count(), 0u);
  EXPECT_EQ(result(reply).error().message,
            "blob not found: blob transfer: timed out fetching mesh://" + blob::hash_hex(hash::blake3(data)));
  frame(0, header(1));  // too late: nothing is waiting for it
  EXPECT_EQ(engine->counters().frames_dropped.load(), 1u);
}

// The holder's side alone, with no node: every request is over the caps
// and the queue. A copy of a request the holder refused is a request like
// any other, refused again while the caps stay reached.
TEST(BlobTransferHolder, EveryCopyOfARefusedRequestIsARequestAgain) {
  auto clock = std::make_shared<ManualClock>();
  BlobTransferLimits limits;
  limits.serve_tasks_total = 0;
  limits.queued_per_peer = 0;
  auto engine = std::make_shared<BlobTransfer>(std::weak_ptr<MeshNode>(), nullptr, clock, limits);
  const Hash h = blob::testing::filled_hash(0x77);
  constexpr uint64_t kPeer = 7, kStream = 0x2000000000000042ULL;
  struct Step {
    std::string name;
    uint64_t stream;
    uint64_t advance_ns;
    uint64_t dropped;  // the count after the step
  };
  const std::vector<Step> steps = {
      {"the request, refused", kStream, 0, 1},
      {"a copy of it", kStream, 200'000'000, 2},
      {"a copy at once", kStream, 0, 3},
      {"another copy, near the reply timeout", kStream, 28'800'000'000, 4},
      {"another stream", kStream + 2, 0, 5},
      {"a copy long after", kStream, 30'000'000'001, 6},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    clock->advance_ns(st.advance_ns);
    engine->on_request(kPeer, st.stream, h);
    EXPECT_EQ(engine->counters().requests_dropped.load(), st.dropped);
    EXPECT_EQ(engine->counters().requests_served.load(), 0u);
  }
  EXPECT_EQ(engine->serve_tasks(), 0u);
}

// Nodes on loopback, each with an in-memory chunk store.
struct Node {
  std::shared_ptr<MeshNode> mesh;
  std::shared_ptr<blob::MeshBlobAdapter> adapter;
};

struct BlobTransferMesh : ::testing::Test {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  BlobTransferLimits limits;
  std::deque<Node> nodes;  // references stay valid as nodes are added

  Node& add(std::optional<MeshConfig> config = std::nullopt,
            identity::EntityKeypair id = identity::EntityKeypair::generate()) {
    blob::MeshBlobAdapterOptions o;
    o.id = "n" + std::to_string(nodes.size());
    nodes.push_back(Node{build(rt, config ? std::move(*config) : test_config(psk), std::move(id)),
                         *blob::MeshBlobAdapter::create(std::make_shared<redex::Redex>(), o)});
    return nodes.back();
  }
  void start() {
    for (auto& n : nodes) n.mesh->start(rt.runtime());
  }
  void serve(Node& n) {
    rt.block_on([](std::shared_ptr<MeshNode> m, std::shared_ptr<blob::MeshBlobAdapter> a,
                   BlobTransferLimits l) -> asio::awaitable<void> {
      serve_blob_transfer(*m, a, l);
      co_return;
    }(n.mesh, n.adapter, limits));
  }
  ~BlobTransferMesh() override {
    for (auto& n : nodes) rt.block_on(n.mesh->shutdown());
  }
  Hash put(Node& n, const Bytes& data) {
    Hash h = hash::blake3(data);
    EXPECT_TRUE(rt.block_on(n.adapter->store_chunk(h, data)));
    return h;
  }
  // Two nodes paired up, started and both serving.
  std::pair<Node&, Node&> serving_pair() {
    auto& a = add();
    auto& b = add();
    pair_up(rt, a.mesh, b.mesh);
    start();
    serve(a);
    serve(b);
    return {a, b};
  }
  TransferResult get(Node& from, Node& holder, const Hash& h) {
    return rt.block_on(transfer_control(*from.mesh, h, holder.mesh->node_id()));
  }
  // The holder dials the requester through a relay whose plan its packets
  // pass; both nodes started and serving.
  std::unique_ptr<LossyProxy> holder_through_relay(Node& holder, Node& requester, LossyProxy::Plan plan) {
    auto proxy = std::make_unique<LossyProxy>(loopback(requester.mesh), std::move(plan));
    pair_up(rt, holder.mesh, requester.mesh, proxy->addr());
    start();
    serve(holder);
    serve(requester);
    return proxy;
  }
};

// The sequence number of a data frame on a transfer stream.
std::optional<uint64_t> transfer_frame(const std::vector<uint8_t>& p) {
  if (p.size() < wire::kHeaderLen || le::u16(p.data() + 8) != mesh::kStreamData ||
      !is_transfer_stream_id(le::u64(p.data() + 32)))
    return std::nullopt;
  return le::u64(p.data() + 40);
}

// A holder this node reaches only through a forwarder: the request goes
// with the route header of the holder's path, as every packet on that
// session does; a bare datagram to the forwarder could not be opened there
// and would be dropped, and the fetch would only time out.
TEST_F(BlobTransferMesh, AHolderReachedThroughAForwarderIsAsked) {
  auto& requester = add();
  auto& forwarder = add();
  auto& holder = add();
  pair_up(rt, requester.mesh, forwarder.mesh);
  pair_up(rt, forwarder.mesh, holder.mesh);
  start();
  auto routed = rt.block_on(requester.mesh->handshakes().connect_via(
      loopback(forwarder.mesh), holder.mesh->static_public_key(), holder.mesh->node_id()));
  ASSERT_TRUE(routed) << routed.error().to_string();
  auto entry = requester.mesh->sessions().peer(holder.mesh->node_id());
  ASSERT_TRUE(entry && !entry->path.is_direct());
  serve(requester);
  serve(holder);
  const Bytes data = blob::testing::random_bytes(100'000, 21);
  const Hash h = put(holder, data);
  auto got = get(requester, holder, h);
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(**got, data);
}

TEST_F(BlobTransferMesh, ChunksOfEverySizeArriveWhole) {
  auto [a, b] = serving_pair();
  orv::testing::TempDir dir;
  std::vector<Bytes> items = {{}, blob::testing::random_bytes(8001, 3), blob::testing::random_bytes(16 << 20, 4)};
  auto want = blob::testing::b3sum_all(dir.path(), items);
  for (size_t i = 0; i < items.size(); ++i) {
    Hash h = put(b, items[i]);
    ASSERT_EQ(h, want[i]);
    auto got = get(a, b, h);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(hash::blake3(**got), want[i]);
    EXPECT_EQ((*got)->size(), items[i].size());
  }
  EXPECT_EQ(installed_engine(*a.mesh)->pending_count(), 0u);
  // The holder lacks the chunk.
  auto missing = get(a, b, blob::testing::filled_hash(0x11));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "blob not found: transfer: holder NotFound");
  // ... and asking created nothing on it.
  EXPECT_FALSE(b.adapter->channels().find(blob::testing::filled_hash(0x11)).value());
}

// A holder whose stored copy no longer matches its address serves nothing of
// it: the check of a large chunk, taken in pieces, refuses one changed byte
// in any of them.
TEST_F(BlobTransferMesh, AStoredChunkThatNoLongerMatchesItsHashIsNotServed) {
  auto [a, b] = serving_pair();
  const Bytes good = blob::testing::random_bytes(16 << 20, 5);
  for (size_t at : {size_t{0}, size_t{5} << 20, (size_t{16} << 20) - 1}) {
    const Hash h = put(b, good);
    Bytes changed = good;
    changed[at] ^= 0x01;
    ASSERT_TRUE(rt.block_on(b.adapter->channels().replace(h, changed)));
    auto got = get(a, b, h);
    ASSERT_FALSE(got) << at;
    EXPECT_EQ(got.error().message, "blob not found: transfer: holder NotFound") << at;
  }
  EXPECT_EQ(installed_engine(*a.mesh)->pending_count(), 0u);
}

// Two processes draw transfer stream ids from counters of their own, which
// both start at 1: a node fetching from a peer while that peer fetches from
// it must not pick the stream the peer opened for its fetch on their one
// session. The second process is this test run again (as a death test
// child), told through the environment where the first one's node is.
TEST_F(BlobTransferMesh, TwoProcessesFetchFromEachOtherAtOnce) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  static constexpr const char* kPeerEnv = "ORV_TRANSFER_TEST_PEER";
  constexpr size_t kChunks = 8, kChunkSize = 200000;
  limits.reply_timeout = 10s;
  auto chunk = [](uint64_t seed) { return blob::testing::random_bytes(kChunkSize, seed); };
  constexpr uint64_t kParentSeeds = 300, kChildSeeds = 400;

  // The child: its node dials the parent's, serves its own chunks, fetches
  // the parent's, and stays until the parent has had its chunks.
  auto child = [&](const char* env) -> int {
    std::istringstream in(env);
    uint16_t port = 0;
    std::string pub_hex, psk_hex, seed_hex;
    uint64_t parent_id = 0, next_nonce = 0;
    in >> port >> pub_hex >> parent_id >> psk_hex >> seed_hex >> next_nonce;
    crypto::Key32 pub{};
    std::array<uint8_t, 32> psk_bytes{}, seed_bytes{};
    if (!in || !hex::decode_into(pub_hex, pub) || !hex::decode_into(psk_hex, psk_bytes) ||
        !hex::decode_into(seed_hex, seed_bytes)) {
      std::cerr << "bad peer description: " << env << "\n";
      return 2;
    }
    psk = SecretKey32(std::span<const uint8_t, 32>(psk_bytes));
    auto& b = add(test_config(psk), identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed_bytes)));
    for (size_t i = 0; i < kChunks; ++i) put(b, chunk(kChildSeeds + i));
    serve(b);
    // Where the parent's counter stands, so both draw the same ids.
    while (next_nonce > 1 && (next_transfer_stream_id() & mesh::kTransferNonceMask) + 1 < next_nonce) {
    }
    auto connected = rt.block_on(b.mesh->handshakes().connect(SocketAddr::v4({127, 0, 0, 1}, port), pub, parent_id));
    if (!connected) {
      std::cerr << "connect: " << connected.error().to_string() << "\n";
      return 3;
    }
    b.mesh->start(rt.runtime());
    for (size_t i = 0; i < kChunks; ++i) {
      const Bytes want = chunk(kParentSeeds + i);
      auto got = rt.block_on(transfer_control(*b.mesh, hash::blake3(want), parent_id));
      if (!got || **got != want) {
        std::cerr << "child's fetch " << i << ": " << (got ? "wrong bytes" : got.error().message) << "\n";
        return 1;
      }
    }
    auto& engine = *installed_engine(*b.mesh);
    const auto until = std::chrono::steady_clock::now() + 20s;
    while ((engine.counters().requests_served.load() < kChunks || engine.serve_tasks() != 0) &&
           std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(10ms);
    std::this_thread::sleep_for(200ms);  // the last acknowledgements
    return 0;
  };

  const char* env = std::getenv(kPeerEnv);
  std::thread parent_side;
  std::vector<TransferResult> fetched;
  std::optional<MeshResult<SocketAddr>> accepted;
  identity::EntityKeypair child_id = identity::EntityKeypair::generate();
  if (!env) {
    MeshConfig config = test_config(psk);
    config.handshake_timeout = 30s;  // the child starts up meanwhile
    Node& a = add(std::move(config));
    for (size_t i = 0; i < kChunks; ++i) put(a, chunk(kParentSeeds + i));
    serve(a);
    const uint64_t next_nonce = (next_transfer_stream_id() & mesh::kTransferNonceMask) + 1;
    std::ostringstream out;
    out << loopback(a.mesh).port() << ' ' << hex::encode(a.mesh->static_public_key()) << ' ' << a.mesh->node_id()
        << ' ' << hex::encode(psk.span()) << ' ' << hex::encode(child_id.secret_bytes().span()) << ' ' << next_nonce;
    ::setenv(kPeerEnv, out.str().c_str(), 1);
    parent_side = std::thread([&] {
      accepted = rt.block_on(a.mesh->handshakes().accept(child_id.node_id()));
      if (!*accepted) return;
      a.mesh->start(rt.runtime());
      for (size_t i = 0; i < kChunks; ++i) {
        const Hash h = hash::blake3(chunk(kChildSeeds + i));
        fetched.push_back(rt.block_on(transfer_control(*a.mesh, h, child_id.node_id())));
        if (!fetched.back()) break;
      }
    });
  }
  EXPECT_EXIT(std::_Exit(child(std::getenv(kPeerEnv))), ::testing::ExitedWithCode(0), "");
  ::unsetenv(kPeerEnv);
  parent_side.join();
  ASSERT_TRUE(accepted && *accepted) << (accepted ? accepted->error().to_string() : "no accept");
  for (size_t i = 0; i < fetched.size(); ++i) {
    ASSERT_TRUE(fetched[i]) << "parent's fetch " << i << ": " << fetched[i].error().message;
    EXPECT_EQ(**fetched[i], chunk(kChildSeeds + i)) << i;
  }
  EXPECT_EQ(fetched.size(), kChunks);
}

// A manifest fetch that fails part way gives the chunk's error and leaves
// nothing running on the whole's buffer (the sanitizer build would see it).
TEST_F(BlobTransferMesh, AManifestWhoseMiddleChunkCannotBeServedFailsWithItsError) {
  auto [a, b] = serving_pair();
  Bytes data = blob::testing::random_bytes((4 << 20) * 3, 6);
  auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://m");
  ASSERT_TRUE(rt.block_on(b.adapter->store(ref, data)));
  const auto& chunks = ref.as_manifest()->chunks;
  ASSERT_EQ(chunks.size(), 3u);
  ASSERT_TRUE(rt.block_on(b.adapter->channels().replace(chunks[1].hash, Bytes(chunks[1].size, 0))));
  for (int round = 0; round < 3; ++round) {
    auto got = rt.block_on(fetch_blob(*a.mesh, ref, b.mesh->node_id()));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "blob not found: transfer: holder NotFound");
  }
  EXPECT_EQ(installed_engine(*a.mesh)->pending_count(), 0u);
}

TEST_F(BlobTransferMesh, ManifestBlobsFetchChunkByChunk) {
  auto [a, b] = serving_pair();
  Bytes data = blob::testing::random_bytes((4 << 20) * 2 + 1000, 5);
  auto ref = *blob::plan_ref(*blob::check_payload_cap(data), "mesh://m");
  ASSERT_TRUE(rt.block_on(b.adapter->store(ref, data)));
  auto got = rt.block_on(fetch_blob(*a.mesh, ref, b.mesh->node_id()));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(*got, data);
  auto found = rt.block_on(fetch_blob(*a.mesh, ref, std::nullopt));
  ASSERT_TRUE(found) << found.error().message;
  EXPECT_EQ(*found, data);
  auto tree = *blob::BlobRef::tree("mesh://t", blob::Encoding::replicated(), Hash{}, 10, 1);
  EXPECT_EQ(rt.block_on(fetch_blob(*a.mesh, tree, b.mesh->node_id())).error().message,
            "blob backend error: transfer: BlobRef::Tree not supported by the transport FFI");
}

TEST_F(BlobTransferMesh, ManyChunksInARowFromOneHolder) {
  // The requester closes each stream as soon as the last frame is in; the
  // holder must still hear that frame acknowledged, or its serve tasks
  // linger, retransmitting into the closed stream, and the per-peer cap
  // turns the next requests away.
  limits.reply_timeout = std::chrono::seconds(10);
  auto [a, b] = serving_pair();
  const size_t n = 3 * limits.serve_tasks_per_peer;
  for (size_t i = 0; i < n; ++i) {
    Bytes data = blob::testing::random_bytes(20000, 100 + i);
    auto got = get(a, b, put(b, data));
    ASSERT_TRUE(got) << "chunk " << i << ": " << got.error().message;
    EXPECT_EQ(**got, data);
  }
  EXPECT_EQ(installed_engine(*b.mesh)->counters().requests_dropped.load(), 0u);
}

// A holder runs only so many answers at once, each of which may hold a whole
// chunk; requests beyond that wait their turn and are all answered, from one
// peer and from several, rather than refused or left to time out.
TEST_F(BlobTransferMesh, MoreFetchesAtOnceThanTheHolderServesAllArrive) {
  limits.reply_timeout = 20s;
  limits.serve_tasks_total = 4;
  limits.serve_tasks_per_peer = 2;
  constexpr size_t kRequesters = 3, kEach = 10;
  auto& holder = add();
  std::vector<Node*> requesters;
  for (size_t r = 0; r < kRequesters; ++r) requesters.push_back(&add());
  for (Node* r : requesters) pair_up(rt, r->mesh, holder.mesh);
  start();
  for (auto& n : nodes) serve(n);
  std::vector<Bytes> data;
  std::vector<std::future<TransferResult>> fetches;
  for (size_t i = 0; i < kRequesters * kEach; ++i) {
    data.push_back(blob::testing::random_bytes(50000, 700 + i));
    const Hash h = put(holder, data.back());
    fetches.push_back(rt.spawn(transfer_control(*requesters[i % kRequesters]->mesh, h, holder.mesh->node_id())));
  }
  for (size_t i = 0; i < fetches.size(); ++i) {
    auto got = fetches[i].get();
    ASSERT_TRUE(got) << "fetch " << i << ": " << got.error().message;
    EXPECT_EQ(**got, data[i]) << i;
  }
  auto& engine = *installed_engine(*holder.mesh);
  EXPECT_EQ(engine.counters().requests_dropped.load(), 0u);
  EXPECT_EQ(engine.counters().requests_served.load(), kRequesters * kEach);
  // A serve task ends once its answer is acknowledged, or at its 30 s drain
  // limit on a machine too loaded for the last acks to come back in time.
  EXPECT_TRUE(eventually([&] { return engine.serve_tasks() == 0; }, 35s));
}

// The request travels on its own: the holder learns of the transfer from
// it alone. Each case puts a relay in front of one node; what the node that
// dialled through it sends passes the relay's plan.
TEST_F(BlobTransferMesh, LostRequestsAndAnswersAreMadeGoodWellBeforeTheReplyTimeout) {
  // Far more than a resend needs, far less than a fetch waits by default: a
  // request that is never sent again fails here with the timeout.
  limits.reply_timeout = 10s;
  struct Case {
    std::string name;
    bool holder_dials;      // else the requester's packets pass the plan
    uint64_t lose_requests;  // the first this many requests; 0: a lossy relay for every packet
    size_t chunks;
    size_t chunk_size;
  };
  const std::vector<Case> cases = {
      {"the first request lost", false, 1, 1, 20000},
      {"the first three requests lost", false, 3, 2, 20000},
      {"requests through a lossy relay", false, 0, 24, 20000},
      {"answers through a lossy relay", true, 0, 4, 1 << 20},
  };
  for (size_t ci = 0; ci < cases.size(); ++ci) {
    const Case& c = cases[ci];
    SCOPED_TRACE(c.name);
    auto& a = add();
    auto& b = add();
    Node& dialler = c.holder_dials ? b : a;
    Node& listener = c.holder_dials ? a : b;
    auto requests = std::make_shared<std::atomic<uint64_t>>(0);
    LossyProxy::Plan lossy = lossy_plan(uint32_t(40 + ci));
    LossyProxy::Plan plan = [requests, lossy, lose = c.lose_requests](uint64_t k, std::vector<uint8_t> p) {
      const bool request = p.size() >= wire::kHeaderLen && le::u16(p.data() + 8) == kBlobTransfer;
      const uint64_t nth = request ? requests->fetch_add(1) : 0;
      if (lose == 0) return lossy(k, std::move(p));
      if (request && nth < lose) return std::vector<std::vector<uint8_t>>{};
      return std::vector<std::vector<uint8_t>>{std::move(p)};
    };
    LossyProxy proxy(loopback(listener.mesh), std::move(plan));
    pair_up(rt, dialler.mesh, listener.mesh, proxy.addr());
    a.mesh->start(rt.runtime());
    b.mesh->start(rt.runtime());
    serve(a);
    serve(b);
    for (size_t i = 0; i < c.chunks; ++i) {
      Bytes data = blob::testing::random_bytes(c.chunk_size, 200 + i);
      auto got = get(a, b, put(b, data));
      EXPECT_TRUE(got) << "chunk " << i << ": " << got.error().message;
      if (!got) break;
      EXPECT_EQ(**got, data);
    }
    EXPECT_EQ(installed_engine(*a.mesh)->pending_count(), 0u);
    if (c.lose_requests != 0) {
      // Sent again until one came through, then no more once answered; the
      // copies the holder got were taken for the one request they are.
      const uint64_t sent = requests->load();
      EXPECT_GE(sent, c.lose_requests + c.chunks);
      std::this_thread::sleep_for(500ms);
      EXPECT_EQ(requests->load(), sent);
      EXPECT_EQ(installed_engine(*b.mesh)->counters().requests_served.load(), c.chunks);
    }
    rt.block_on(a.mesh->shutdown());
    rt.block_on(b.mesh->shutdown());
  }
}

// One frame of the answer is lost again and again while the frames after it
// arrive, more often than the holder's retry limit allows for: the requester
// keeps reporting it missing, and each report past the limit is answered
// with a copy a timeout apart, not only every few seconds. (Copies the
// requester refuses while it holds a window behind an earlier gap spend the
// limit the same way, with no loss on the path at all.)
TEST_F(BlobTransferMesh, AFrameLostPastTheRetryLimitIsSentAgainWhileTheRequesterAsksForIt) {
  // Sixteen lost copies wait out far more than this at one copy per two
  // seconds, and take a fraction of it a timeout apart.
  limits.reply_timeout = 10s;
  constexpr uint64_t kCopiesLost = 16;
  auto& holder = add();
  auto& requester = add();
  auto lost = std::make_shared<std::atomic<uint64_t>>(0);
  LossyProxy::Plan plan = [lost](uint64_t, std::vector<uint8_t> p) {
    std::vector<std::vector<uint8_t>> out;
    if (transfer_frame(p) == 1u && lost->fetch_add(1) < kCopiesLost) return out;
    out.push_back(std::move(p));
    return out;
  };
  auto proxy = holder_through_relay(holder, requester, std::move(plan));
  Bytes data = blob::testing::random_bytes(100000, 33);  // the header and 13 data frames
  auto got = get(requester, holder, put(holder, data));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(**got, data);
  EXPECT_GT(lost->load(), kCopiesLost);
  EXPECT_EQ(installed_engine(*requester.mesh)->pending_count(), 0u);
}

// A holder whose answer stops part-way (here its stream goes from under the
// send while it waits for credit) resets the stream at once: the requester,
// which has the header, fails with the reset before its first copy of the
// request would have gone out, rather than at its deadline.
TEST_F(BlobTransferMesh, AnAnswerTheHolderCannotFinishIsResetAtOnce) {
  limits.reply_timeout = 1500ms;  // less than the stall that sends a copy
  auto& holder = add();
  auto& requester = add();
  auto closed = std::make_shared<std::atomic<bool>>(false);
  std::weak_ptr<MeshNode> holder_node = holder.mesh;
  const uint64_t requester_id = requester.mesh->node_id();
  // The header passes, no data frame does; the holder runs out of credit
  // with the answer unfinished, and a few frames in, its stream is closed.
  LossyProxy::Plan plan = [closed, holder_node, requester_id](uint64_t, std::vector<uint8_t> p) {
    std::vector<std::vector<uint8_t>> out;
    const auto sequence = transfer_frame(p);
    if (sequence && *sequence >= 1) {
      if (*sequence >= 8 && !closed->exchange(true)) {
        if (auto n = holder_node.lock())
          if (auto session = n->sessions().session_of(requester_id)) session->streams().close_stream(le::u64(p.data() + 32));
      }
      return out;
    }
    out.push_back(std::move(p));
    return out;
  };
  auto proxy = holder_through_relay(holder, requester, std::move(plan));
  auto got = get(requester, holder, put(holder, blob::testing::random_bytes(1 << 20, 34)));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message, "blob backend error: transfer: holder reset stream (retransmit exhausted)");
  EXPECT_TRUE(closed->load());
  EXPECT_EQ(installed_engine(*requester.mesh)->pending_count(), 0u);
  EXPECT_TRUE(eventually([&] { return installed_engine(*holder.mesh)->serve_tasks() == 0; }, 5s));
}

// A holder that turns a fetch away or gives its stream up tells the
// requester with a reset; the fetch ends with that, not with the reply
// timeout, also when the one reset datagram is lost. The holder dials the
// requester through the relay, so what the holder sends passes its plan.
TEST_F(BlobTransferMesh, RefusedAndResetFetchesEndWithWhatHappened) {
  // Far more than the holder needs to give up a frame and the requester to
  // ask again, far less than waiting it out would take.
  constexpr auto kReplyTimeout = 20s;
  struct Case {
    std::string name;
    bool slot_taken;         // the holder's one serve slot is busy and it queues nothing
    bool lose_data_and_reset;  // every frame after the header is lost, and the first reset
    std::string message;
    // The holder's counts: the requester's copy of its request after a
    // lost reset is answered afresh, and that answer's reset comes through.
    uint64_t dropped, served_at_least;
  };
  const std::vector<Case> cases = {
      {"the holder's queue is full", true, false,
       "blob backend error: transfer: holder reset stream before answering (request refused)", 1, 1},
      {"the holder gave the stream up and its reset was lost", false, true,
       "blob backend error: transfer: holder reset stream (retransmit exhausted)", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto& holder = add();
    auto& requester = add();
    auto resets_lost = std::make_shared<std::atomic<uint64_t>>(0);
    LossyProxy::Plan plan = [resets_lost, lose = c.lose_data_and_reset](uint64_t, std::vector<uint8_t> p) {
      std::vector<std::vector<uint8_t>> out;
      if (lose && p.size() >= wire::kHeaderLen) {
        const uint16_t sub = le::u16(p.data() + 8);
        if (sub == mesh::kStreamData && is_transfer_stream_id(le::u64(p.data() + 32)) && le::u64(p.data() + 40) >= 1)
          return out;
        if (sub == mesh::kStreamReset && resets_lost->fetch_add(1) == 0) return out;
      }
      out.push_back(std::move(p));
      return out;
    };
    LossyProxy proxy(loopback(requester.mesh), std::move(plan));
    TestPeer squatter;
    if (c.slot_taken) accept_test_peer(rt, holder.mesh, squatter, psk);
    pair_up(rt, holder.mesh, requester.mesh, proxy.addr());
    holder.mesh->start(rt.runtime());
    requester.mesh->start(rt.runtime());
    limits = {};
    if (c.slot_taken) {
      limits.serve_tasks_total = 1;
      limits.queued_per_peer = 0;
    }
    serve(holder);
    limits.reply_timeout = kReplyTimeout;
    serve(requester);
    auto& engine = *installed_engine(*holder.mesh);
    if (c.slot_taken) {
      // A peer that asks for a large chunk and acknowledges nothing keeps
      // the slot for far longer than the test takes.
      Hash big = put(holder, blob::testing::random_bytes(4 << 20, 31));
      squatter.socket().send_to(squatter.packet(kBlobTransfer, transfer_stream_id(5), 0,
                                                {encode_transfer_request(big)}, wire::FLAG_RELIABLE),
                                loopback(holder.mesh));
      ASSERT_TRUE(eventually([&] { return engine.serve_tasks() == 1; }, 5s));
    }
    Bytes data = blob::testing::random_bytes(100, 32);  // the header and one data frame
    auto got = get(requester, holder, put(holder, data));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, c.message);
    EXPECT_EQ(installed_engine(*requester.mesh)->pending_count(), 0u);
    EXPECT_EQ(engine.counters().requests_dropped.load(), c.dropped);
    EXPECT_GE(engine.counters().requests_served.load(), c.served_at_least);
    // Nor does the holder keep the stream: a gate that remembered it would
    // take every later copy of the request for a duplicate.
    auto transfer_streams = [&] {
      size_t n = 0;
      if (auto session = holder.mesh->sessions().session_of(requester.mesh->node_id()))
        session->streams().for_each([&](uint64_t id, const auto&) { n += is_transfer_stream_id(id) ? 1 : 0; });
      return n;
    };
    EXPECT_TRUE(eventually([&] { return transfer_streams() == 0; }, 5s));
    if (c.lose_data_and_reset) {
      EXPECT_GE(resets_lost->load(), 2u);
    }
    rt.block_on(holder.mesh->shutdown());
    rt.block_on(requester.mesh->shutdown());
  }
}

TEST_F(BlobTransferMesh, RequesterRefusals) {
  auto& a = add();
  auto& b = add();
  pair_up(rt, a.mesh, b.mesh);
  start();
  Hash h = blob::testing::filled_hash(0x22);
  EXPECT_EQ(get(a, b, h).error().message,
            "blob backend error: blob transfer: engine not installed (serve_blob_transfer?)");
  serve(a);
  auto none = rt.block_on(transfer_control(*a.mesh, h, 42));
  EXPECT_EQ(none.error().message,
            "blob backend error: blob transfer: send request failed: connection error: transfer control: no session "
            "for 0x2a");
  EXPECT_EQ(installed_engine(*a.mesh)->pending_count(), 0u);
}

TEST_F(BlobTransferMesh, SilentHolderTimesOutAndLeavesNothingBehind) {
  limits.reply_timeout = 300ms;
  auto& a = add();
  auto& b = add();  // no engine: requests reach no one
  pair_up(rt, a.mesh, b.mesh);
  start();
  serve(a);
  Hash h = blob::testing::filled_hash(0x33);
  auto r = get(a, b, h);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, BlobErrorKind::NotFound);
  EXPECT_EQ(r.error().message, "blob not found: blob transfer: timed out fetching mesh://" + blob::hash_hex(h));
  EXPECT_EQ(installed_engine(*a.mesh)->pending_count(), 0u);
}

TEST_F(BlobTransferMesh, NoPeersToDiscover) {
  auto& a = add();
  start();
  serve(a);
  Hash h = blob::testing::filled_hash(0x44);
  EXPECT_EQ(rt.block_on(discover_blob_holder(*a.mesh, h)).error().message,
            "blob not found: blob transfer: no connected peers to discover mesh://" + blob::hash_hex(h));
}

TEST_F(BlobTransferMesh, DiscoveryMovesOnFromPeersThatFail) {
  auto& a = add();
  auto& b = add();  // lacks the chunk
  auto& c = add();  // holds it
  pair_up(rt, a.mesh, b.mesh);
  pair_up(rt, a.mesh, c.mesh);
  start();
  for (auto& n : nodes) serve(n);
  Bytes data = blob::testing::random_bytes(20000, 6);
  Hash h = put(c, data);
  auto got = rt.block_on(discover_blob_holder(*a.mesh, h));
  ASSERT_TRUE(got) << got.error().message;
  EXPECT_EQ(**got, data);
  // Nobody holds this one.
  Hash absent = blob::testing::filled_hash(0x55);
  EXPECT_EQ(rt.block_on(discover_blob_holder(*a.mesh, absent)).error().message,
            "blob not found: blob transfer: no connected peer served mesh://" + blob::hash_hex(absent));
}

// A raw peer that asks a node for chunks and reads its answers.
struct RawRequester : BlobTransferMesh {
  TestPeer peer;
  Node* holder = nullptr;
  void SetUp() override {
    // The holder answers a burst of a whole window at once, and this peer
    // reads it a datagram at a time: on a loaded machine the default receive
    // buffer overflowed, and the holder resends only its oldest frame.
    peer.socket().set_buffers(4 << 20);
    holder = &add();
    accept_test_peer(rt, holder->mesh, peer, psk);
    start();
    serve(*holder);
  }
  void request(uint64_t stream_id, uint64_t seq, const std::vector<Bytes>& events) {
    peer.socket().send_to(peer.packet(kBlobTransfer, stream_id, seq, events, wire::FLAG_RELIABLE),
                          loopback(holder->mesh));
  }
  // The next packet from the node that `wanted` accepts, within 5 seconds.
  template <class Pred>
  std::optional<std::pair<wire::PacketHeader, std::vector<wire::SharedBytes>>> next_packet(Pred wanted) {
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < end) {
      auto d = peer.socket().recv(20ms);
      if (!d) continue;
      auto opened = peer.open(d->first);
      if (opened && wanted(opened->first)) return opened;
    }
    return std::nullopt;
  }
  // Starts the node fetching `h` from this peer, on a thread of its own
  // (`ask`, its result in `answer`), and returns the stream of the request
  // it sends. The fixture waits for the fetch if a test did not.
  std::optional<TransferResult> answer;
  std::thread ask;
  std::optional<uint64_t> start_fetch(const Hash& h) {
    ask = std::thread([this, h] { answer = rt.block_on(transfer_control(*holder->mesh, h, peer.node_id())); });
    auto req = next_packet([](const wire::PacketHeader& p) { return p.subprotocol == kBlobTransfer; });
    if (!req) return std::nullopt;
    return req->first.stream_id;
  }
  void TearDown() override {
    if (ask.joinable()) ask.join();
  }
};

TEST_F(RawRequester, AnswersOnTheNamedTransferStreamOnly) {
  Bytes data = blob::testing::random_bytes(100, 7);
  Hash h = put(*holder, data);
  const uint64_t sid = transfer_stream_id(77);
  request(sid, 0, {encode_transfer_request(h)});
  auto first = next_packet(
      [&](const wire::PacketHeader& h) { return h.subprotocol == mesh::kStreamData && h.stream_id == sid; });
  ASSERT_TRUE(first);
  ASSERT_EQ(first->second.size(), 1u);
  EXPECT_EQ(*decode_transfer_header(first->second[0].span()), TransferHeader::found_len(100));
  // A request naming an ordinary stream starts no serve task.
  request(5, 0, {encode_transfer_request(h)});
  request(transfer_stream_id(78), 0, {encode_transfer_request(h)});
  const auto until = std::chrono::steady_clock::now() + 5s;
  auto& c = installed_engine(*holder->mesh)->counters();
  while (c.requests_served.load() < 2 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(c.requests_served.load(), 2u);
}

// A node that never installed the engine takes nothing off transfer
// streams; what arrives on one is counted lost in the stream's statistics.
TEST_F(BlobTransferMesh, FramesOnATransferStreamWithNoEngineAreCountedDropped) {
  TestPeer peer;
  Node& n = add();
  accept_test_peer(rt, n.mesh, peer, psk);
  start();
  const uint64_t sid = transfer_stream_id(91);
  constexpr uint64_t kPackets = 3, kPerPacket = 2;
  for (uint64_t seq = 0; seq < kPackets; ++seq) {
    std::vector<Bytes> events(kPerPacket, Bytes{1, 2, 3});
    peer.socket().send_to(peer.packet(mesh::kStreamData, sid, seq, events, wire::FLAG_RELIABLE), loopback(n.mesh));
  }
  auto dropped = [&] {
    auto st = n.mesh->streams().stream_stats(peer.node_id(), sid);
    return st ? st->inbound_dropped : 0;
  };
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (dropped() < kPackets * kPerPacket && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(dropped(), kPackets * kPerPacket);
  EXPECT_FALSE(installed_engine(*n.mesh));
}

TEST_F(RawRequester, TheRequestPacket) {
  // The raw peer is asked this time.
  Hash h = blob::testing::filled_hash(0x66);
  std::optional<TransferResult> answer;
  std::thread ask([&] { answer = rt.block_on(transfer_control(*holder->mesh, h, peer.node_id())); });
  auto req = next_packet([](const wire::PacketHeader& h) { return h.subprotocol == kBlobTransfer; });
  ASSERT_TRUE(req);
  EXPECT_EQ(req->first.flags, 0x01);
  EXPECT_TRUE(is_transfer_stream_id(req->first.stream_id));
  ASSERT_EQ(req->second.size(), 1u);
  EXPECT_EQ(Bytes(req->second[0].data(), req->second[0].data() + req->second[0].size()), encode_transfer_request(h));
  // The engine's own failure path ends the wait.
  installed_engine(*holder->mesh)->fail(peer.node_id(), req->first.stream_id,
                                      blob::backend("transfer: holder reset stream (retransmit exhausted)"));
  ask.join();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().message, "blob backend error: transfer: holder reset stream (retransmit exhausted)");
  EXPECT_EQ(installed_engine(*holder->mesh)->pending_count(), 0u);
}

TEST_F(RawRequester, AWholeHolderWindowBehindALostFrameIsHeldUntilItComes) {
  // The raw peer answers as a holder with its window full: the header, then
  // every data frame but the first, which comes last, as a resend after a
  // loss would. Refused frames would never come again from this holder.
  constexpr size_t kFrame = 8000, kFrames = 31;
  const Bytes data = blob::testing::random_bytes(kFrame * kFrames, 13);
  const Hash h = hash::blake3(data);
  const std::optional<uint64_t> request_stream = start_fetch(h);
  ASSERT_TRUE(request_stream) << "no request";
  const uint64_t sid = *request_stream;
  const uint64_t rejects = holder->mesh->counters().stream_gate_rejects.load();
  auto frame = [&](uint64_t seq) {
    std::vector<Bytes> events;
    if (seq == 0)
      events.push_back(encode_transfer_header(TransferHeader::found_len(data.size())));
    else
      events.emplace_back(data.begin() + ptrdiff_t((seq - 1) * kFrame), data.begin() + ptrdiff_t(seq * kFrame));
    peer.socket().send_to(peer.packet(mesh::kStreamData, sid, seq, events, wire::FLAG_RELIABLE),
                          loopback(holder->mesh));
    std::this_thread::sleep_for(1ms);  // within the node's socket buffer
  };
  frame(0);
  for (uint64_t seq = 2; seq <= kFrames; ++seq) frame(seq);
  frame(1);
  auto& engine = *installed_engine(*holder->mesh);
  const auto until = std::chrono::steady_clock::now() + 10s;
  while (engine.pending_count() != 0 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
  // Ends the wait of a transfer that stalled, rather than its 30 seconds.
  engine.fail(peer.node_id(), sid, blob::backend("stalled"));
  ask.join();
  ASSERT_TRUE(answer && *answer) << (answer ? answer->error().message : "no answer");
  EXPECT_EQ(***answer, data);
  EXPECT_EQ(holder->mesh->counters().stream_gate_rejects.load(), rejects);
}

TEST_F(RawRequester, AFrameTheHolderGaveUpEndsTheFetch) {
  // The raw peer answers as a holder that gave its first data frame up: an
  // empty packet closes the hole, as the stream layer answers a loss report
  // for a frame it no longer has. The rest of the answer can never come.
  const Bytes data = blob::testing::random_bytes(16000, 14);
  const Hash h = hash::blake3(data);
  const std::optional<uint64_t> request_stream = start_fetch(h);
  ASSERT_TRUE(request_stream) << "no request";
  const uint64_t sid = *request_stream;
  auto send = [&](uint64_t seq, std::vector<Bytes> events) {
    peer.socket().send_to(peer.packet(mesh::kStreamData, sid, seq, events, wire::FLAG_RELIABLE),
                          loopback(holder->mesh));
  };
  send(0, {encode_transfer_header(TransferHeader::found_len(data.size()))});
  send(2, {Bytes(data.begin() + 8000, data.end())});
  send(1, {});
  auto& engine = *installed_engine(*holder->mesh);
  eventually([&] { return engine.pending_count() == 0; }, 10s);
  // Ends the wait of a transfer that stalled, rather than its 30 seconds.
  engine.fail(peer.node_id(), sid, blob::backend("stalled"));
  ask.join();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().message, "blob backend error: transfer: holder reset stream (retransmit exhausted)");
}

TEST_F(RawRequester, TheAnswerRunsAtTheHolderWindow) {
  // The request's packet made the holder's stream with the default window
  // before the serve task opened it. A requester that acknowledges nothing
  // sees how much the holder sends on credit alone: the holder's window,
  // not the default.
  Bytes data = blob::testing::random_bytes(1 << 20, 9);
  Hash h = put(*holder, data);
  const uint64_t sid = transfer_stream_id(91);
  request(sid, 0, {encode_transfer_request(h)});
  std::set<uint64_t> seen;
  uint64_t bytes = 0;
  const auto end = std::chrono::steady_clock::now() + 3s;
  while (std::chrono::steady_clock::now() < end) {
    auto got = next_packet([&](const wire::PacketHeader& p) { return p.stream_id == sid; });
    if (!got || !seen.insert(got->first.sequence).second) continue;
    for (const auto& e : got->second) bytes += e.size();
  }
  EXPECT_GT(bytes, 2 * wire::DEFAULT_STREAM_WINDOW_BYTES);
  EXPECT_LE(bytes, 256000u);
  auto stats = holder->mesh->streams().stream_stats(peer.node_id(), sid);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->tx_window, 256000u);
}

TEST_F(RawRequester, FloodsOfRandomHashesStayBounded) {
  // 100,000 requests for hashes nobody holds, 40 to a packet, on distinct
  // transfer streams.
  std::mt19937_64 rng(8);
  uint64_t seq_stream = 1000;
  for (int p = 0; p < 2500; ++p) {
    std::vector<Bytes> events;
    for (int i = 0; i < 40; ++i) {
      Hash h;
      for (auto& b : h) b = static_cast<uint8_t>(rng());
      events.push_back(encode_transfer_request(h));
    }
    request(transfer_stream_id(seq_stream++), 0, events);
    if (p % 100 == 99) std::this_thread::sleep_for(5ms);
  }
  auto& c = installed_engine(*holder->mesh)->counters();
  // Until the holder has dealt with all that reached it.
  uint64_t seen = 0;
  for (int quiet = 0; quiet < 10;) {
    std::this_thread::sleep_for(50ms);
    uint64_t now = c.requests_served.load() + c.requests_dropped.load();
    quiet = now == seen ? quiet + 1 : 0;
    seen = now;
  }
  EXPECT_GT(c.requests_served.load(), 0u);
  EXPECT_GT(c.requests_dropped.load(), 0u);
  EXPECT_LE(installed_engine(*holder->mesh)->serve_tasks(), limits.serve_tasks_per_peer);
  EXPECT_EQ(holder->adapter->channels().cache_size(), 0u);  // nothing opened, nothing created
}


// A requester restarted under its identity draws its transfer stream ids
// afresh. Requests its former process left waiting at the holder are not
// answered on the new session, where the stream they name is another
// request's: the new request gets its own chunk.
TEST_F(BlobTransferMesh, RequestsLeftWaitingByARestartedRequesterAreNotAnsweredToItsSuccessor) {
  limits.serve_tasks_total = 1;
  limits.serve_tasks_per_peer = 1;
  // The successor comes from another port: the holder takes it once the
  // former session has been silent this long.
  auto config = test_config(psk);
  config.address_change_idle_limit = 200ms;
  auto& holder = add(config);
  TestPeer before;
  before.socket().set_buffers(4 << 20);
  accept_test_peer(rt, holder.mesh, before, psk);
  start();
  serve(holder);
  const Bytes old_chunk = blob::testing::random_bytes(4 << 20, 21);
  const Bytes new_chunk = blob::testing::random_bytes(1000, 22);
  const Hash old_hash = put(holder, old_chunk), new_hash = put(holder, new_chunk);
  const uint64_t first = transfer_stream_id(1), second = transfer_stream_id(2);
  auto ask = [&](TestPeer& p, uint64_t stream, const Hash& h) {
    p.socket().send_to(p.packet(kBlobTransfer, stream, 0, {encode_transfer_request(h)}, wire::FLAG_RELIABLE),
                       loopback(holder.mesh));
  };
  // The first is served (and stalls, unacknowledged); the second waits.
  ask(before, first, old_hash);
  ask(before, second, old_hash);
  auto& engine = *installed_engine(*holder.mesh);
  ASSERT_TRUE(eventually([&] { return engine.counters().requests_served.load() == 1; }, 10s));

  std::this_thread::sleep_for(400ms);
  TestPeer after(before.node_id());
  after.socket().set_buffers(4 << 20);
  after.socket().send_to(after.routed_handshake(*holder.mesh, psk), loopback(holder.mesh));
  ASSERT_TRUE(after.finish_routed());
  ask(after, second, new_hash);
  std::optional<TransferHeader> header;
  const auto end = std::chrono::steady_clock::now() + 20s;
  while (!header && std::chrono::steady_clock::now() < end) {
    auto d = after.socket().recv(20ms);
    if (!d) continue;
    auto opened = after.open(d->first);
    if (!opened || opened->first.subprotocol != mesh::kStreamData || opened->first.stream_id != second ||
        opened->first.sequence != 0 || opened->second.empty())
      continue;
    if (auto decoded = decode_transfer_header(opened->second[0].span())) header = *decoded;
  }
  ASSERT_TRUE(header) << "no answer on the new session";
  EXPECT_EQ(*header, TransferHeader::found_len(new_chunk.size()));
  EXPECT_TRUE(eventually([&] { return engine.counters().requests_dropped.load() >= 1; }, 10s));
}

}  // namespace
}  // namespace orv::transfer
