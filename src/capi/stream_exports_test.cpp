// The C face of streams and stream inboxes between two handles of this
// process: the send exports' argument checks in their order, the per-event
// limit with its out-arguments, and inboxes (capacity, the second inbox of a
// stream id, receives, close from another thread, the handle's end), and
// the stream statistics' count of what a full inbound shard dropped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capi/mesh_handle.h"
#include "mesh/test_support.h"
#include "orv/orv.h"

namespace {

using namespace std::chrono_literals;
using orv::mesh::testing::eventually;

std::string stream_doc() { return "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + std::string(64, '1') + "\"}"; }

// A sender and a receiver, paired and started.
struct StreamPair {
  OrvMeshHandle* tx = nullptr;
  OrvMeshHandle* rx = nullptr;
  StreamPair() {
    EXPECT_EQ(orv_mesh_new(stream_doc().c_str(), &tx), 0);
    EXPECT_EQ(orv_mesh_new(stream_doc().c_str(), &rx), 0);
    char* key = nullptr;
    size_t key_len = 0;
    EXPECT_EQ(orv_mesh_public_key_hex(rx, &key, &key_len), 0);
    const std::string addr = "127.0.0.1:" + std::to_string(rx->node->local_addr().port());
    char* accepted = nullptr;
    size_t accepted_len = 0;
    int32_t status = 1;
    std::thread t([&] { status = orv_mesh_accept(rx, orv_mesh_node_id(tx), &accepted, &accepted_len); });
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(orv_mesh_connect(tx, addr.c_str(), key, orv_mesh_node_id(rx)), 0);
    t.join();
    EXPECT_EQ(status, 0);
    orv_free_string(accepted);
    orv_free_string(key);
    EXPECT_EQ(orv_mesh_start(tx), 0);
    EXPECT_EQ(orv_mesh_start(rx), 0);
  }
  ~StreamPair() {
    orv_mesh_shutdown(tx);
    orv_mesh_shutdown(rx);
    orv_mesh_free(tx);
    orv_mesh_free(rx);
  }
  OrvMeshStreamHandle* open(uint64_t stream_id) {
    OrvMeshStreamHandle* s = nullptr;
    EXPECT_EQ(orv_mesh_open_stream(tx, orv_mesh_node_id(rx), stream_id, nullptr, &s), 0);
    return s;
  }
};

int32_t send_texts(OrvMeshStreamHandle* s, OrvMeshHandle* mesh, const std::vector<std::string>& texts) {
  std::vector<const uint8_t*> ptrs;
  std::vector<ptrdiff_t> lens;
  for (const auto& t : texts) {
    ptrs.push_back(reinterpret_cast<const uint8_t*>(t.data()));
    lens.push_back(ptrdiff_t(t.size()));
  }
  return orv_mesh_send(s, ptrs.data(), lens.data(), texts.size(), mesh, nullptr, nullptr);
}

// One event from the inbox: its status, sender and bytes.
struct Got {
  int32_t status = -99;
  uint64_t peer = 0;
  std::string bytes;
  bool null_data = false;
};
Got recv(OrvMeshStreamInboxHandle* inbox, uint32_t timeout_ms) {
  Got g;
  uint8_t* data = reinterpret_cast<uint8_t*>(uintptr_t(1));
  size_t len = 99;
  g.status = orv_mesh_stream_inbox_recv(inbox, timeout_ms, &g.peer, &data, &len);
  if (g.status == 1) {
    g.null_data = data == nullptr;
    if (data != nullptr) g.bytes.assign(reinterpret_cast<const char*>(data), len);
    orv_free_bytes(data, ptrdiff_t(len));
  }
  return g;
}

TEST(StreamCapi, SendChecksInOrderAndThePerEventLimit) {
  StreamPair p;
  OrvMeshStreamInboxHandle* inbox = nullptr;
  ASSERT_EQ(orv_mesh_open_stream_inbox(p.rx, 5, 100, &inbox), 0);
  OrvMeshStreamHandle* s = p.open(5);
  ASSERT_NE(s, nullptr);
  const std::string ok = "ok";
  const uint8_t* ptrs[3] = {reinterpret_cast<const uint8_t*>(ok.data()), nullptr, nullptr};
  ptrdiff_t lens[3] = {2, 5, 0};
  size_t size = 7, limit = 7;
  EXPECT_EQ(orv_mesh_send(nullptr, ptrs, lens, 1, p.tx, &size, &limit), -1);
  EXPECT_EQ(orv_mesh_send(s, ptrs, lens, 1, nullptr, &size, &limit), -1);
  EXPECT_EQ(orv_mesh_send(s, nullptr, nullptr, 0, p.tx, &size, &limit), 0);  // nothing to send
  EXPECT_EQ(orv_mesh_send(s, ptrs, nullptr, 1, p.tx, &size, &limit), -1);
  EXPECT_EQ(orv_mesh_send(s, ptrs, lens, 2, p.tx, &size, &limit), -1);  // null pointer, length 5
  lens[1] = -1;
  ptrs[1] = ptrs[0];
  EXPECT_EQ(orv_mesh_send(s, ptrs, lens, 2, p.tx, &size, &limit), -1);  // a negative length is -1 here
  EXPECT_EQ(orv_mesh_send(s, ptrs, lens, 1, p.rx, &size, &limit), -10);  // another node's handle
  const std::string big(8105, 'b'), fits(8104, 'f');
  ptrs[1] = reinterpret_cast<const uint8_t*>(big.data());
  lens[1] = 8105;
  EXPECT_EQ(orv_mesh_send(s, ptrs, lens, 2, p.tx, &size, &limit), -118);
  EXPECT_EQ(size, 8105u);
  EXPECT_EQ(limit, 8104u);
  EXPECT_EQ(orv_mesh_send_with_retry(s, ptrs, lens, 2, 3, p.tx, nullptr, nullptr), -118);
  EXPECT_EQ(orv_mesh_send_blocking(s, ptrs, lens, 2, p.tx, nullptr, nullptr), -118);
  EXPECT_EQ(recv(inbox, 200).status, 0);  // not even the first event of those batches went out
  ptrs[1] = reinterpret_cast<const uint8_t*>(fits.data());
  lens[1] = 8104;
  lens[2] = 0;  // an empty event, whatever its pointer
  size = limit = 7;
  ASSERT_EQ(orv_mesh_send(s, ptrs, lens, 3, p.tx, &size, &limit), 0);
  EXPECT_EQ(size, 7u);  // written only with -118
  const Got first = recv(inbox, 5000), second = recv(inbox, 5000), third = recv(inbox, 5000);
  EXPECT_EQ(first.bytes, "ok");
  EXPECT_EQ(first.peer, orv_mesh_node_id(p.tx));
  EXPECT_EQ(second.bytes, fits);
  EXPECT_EQ(third.status, 1);
  EXPECT_TRUE(third.null_data);
  EXPECT_TRUE(third.bytes.empty());
  orv_mesh_stream_free(s);
  EXPECT_EQ(orv_mesh_send(s, ptrs, lens, 1, p.tx, nullptr, nullptr), -8);
  orv_mesh_stream_inbox_free(inbox);
}

TEST(StreamCapi, InboxCapacityTheSecondInboxAndClose) {
  StreamPair p;
  OrvMeshStreamInboxHandle* inbox = nullptr;
  ASSERT_EQ(orv_mesh_open_stream_inbox(p.rx, 7, 2, &inbox), 0);
  OrvMeshStreamInboxHandle* second = nullptr;
  EXPECT_EQ(orv_mesh_open_stream_inbox(p.rx, 7, 2, &second), -109);
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(orv_mesh_open_stream_inbox(p.rx, 7, 2, nullptr), -1);
  EXPECT_EQ(recv(inbox, 0).status, 0);  // empty: at once

  OrvMeshStreamHandle* s = p.open(7);
  for (int i = 0; i < 5; ++i) ASSERT_EQ(send_texts(s, p.tx, {std::string(3, char('0' + i))}), 0);
  ASSERT_TRUE(eventually([&] { return orv_mesh_stream_inbox_dropped(inbox) == 3; }, 5000ms));
  EXPECT_EQ(recv(inbox, 1000).bytes, "000");
  EXPECT_EQ(recv(inbox, 0).bytes, "111");
  EXPECT_EQ(recv(inbox, 0).status, 0);

  // Closed: a receive answers at once, even with an event queued; the id is
  // free for a new inbox, and the old handle keeps its count until freed.
  // Three more: two fill the inbox, the third is dropped.
  for (const char* t : {"q1", "q2", "q3"}) ASSERT_EQ(send_texts(s, p.tx, {t}), 0);
  ASSERT_TRUE(eventually([&] { return orv_mesh_stream_inbox_dropped(inbox) == 4; }, 5000ms));
  EXPECT_EQ(orv_mesh_stream_inbox_close(inbox), 0);
  EXPECT_EQ(orv_mesh_stream_inbox_close(inbox), 0);
  EXPECT_EQ(recv(inbox, 1000).status, 0);
  EXPECT_EQ(orv_mesh_stream_inbox_dropped(inbox), 4u);
  ASSERT_EQ(orv_mesh_open_stream_inbox(p.rx, 7, 0, &second), 0);
  orv_mesh_stream_inbox_free(inbox);
  orv_mesh_stream_inbox_free(inbox);  // twice: harmless
  EXPECT_EQ(orv_mesh_stream_inbox_dropped(inbox), 0u);
  EXPECT_EQ(recv(inbox, 0).status, -8);
  EXPECT_EQ(orv_mesh_stream_inbox_dropped(nullptr), 0u);

  // A receive waiting without a bound ends soon after a close from another
  // thread.
  std::chrono::steady_clock::time_point returned;
  int32_t status = -99;
  std::thread waiter([&] {
    status = recv(second, 60000).status;
    returned = std::chrono::steady_clock::now();
  });
  std::this_thread::sleep_for(200ms);
  const auto closed = std::chrono::steady_clock::now();
  EXPECT_EQ(orv_mesh_stream_inbox_close(second), 0);
  waiter.join();
  EXPECT_EQ(status, 0);
  EXPECT_LT(returned - closed, 200ms);
  orv_mesh_stream_inbox_free(second);
  orv_mesh_stream_free(s);
}

// A capacity is a bound, not an allocation: the largest one opens at once.
TEST(StreamCapi, TheLargestInboxCapacityHoldsWhatArrives) {
  StreamPair p;
  OrvMeshStreamInboxHandle* inbox = nullptr;
  ASSERT_EQ(orv_mesh_open_stream_inbox(p.rx, 9, UINT32_MAX, &inbox), 0);
  OrvMeshStreamHandle* s = p.open(9);
  ASSERT_EQ(send_texts(s, p.tx, {"a", "b"}), 0);
  EXPECT_EQ(recv(inbox, 5000).bytes, "a");
  EXPECT_EQ(recv(inbox, 5000).bytes, "b");
  EXPECT_EQ(orv_mesh_stream_inbox_dropped(inbox), 0u);
  orv_mesh_stream_inbox_free(inbox);
  orv_mesh_stream_free(s);
}

// One counter of a node's statistics for a stream, read through the face
// (0 while it has no entry for the stream; an entry lists every counter).
uint64_t stream_stat(OrvMeshHandle* node, uint64_t peer, uint64_t stream_id, const std::string& key) {
  char* json = nullptr;
  size_t n = 0;
  EXPECT_EQ(orv_mesh_stream_stats(node, peer, stream_id, &json, &n), 0);
  const std::string text(json, n);
  orv_free_string(json);
  const std::string quoted = "\"" + key + "\":";
  if (text == "null") return 0;
  const auto at = text.find(quoted);
  EXPECT_NE(at, std::string::npos) << key << " in " << text;
  if (at == std::string::npos) return 0;
  return std::stoull(text.substr(at + quoted.size()));
}
uint64_t inbound_dropped(OrvMeshHandle* node, uint64_t peer, uint64_t stream_id) {
  return stream_stat(node, peer, stream_id, "inbound_dropped");
}

// A reliable stream to a node that does not poll: every send succeeds, the
// inbound shard keeps what it holds and the receiver's statistics for the
// stream count the rest, so what is sent is what is polled plus what is
// counted dropped.
TEST(StreamCapi, EventsBeyondAFullInboundShardAreCountedInTheStreamsStatistics) {
  StreamPair p;
  constexpr uint64_t kStream = 0x21;
  constexpr uint32_t kSent = 80'000, kBatch = 1000;
  OrvMeshStreamHandle* s = nullptr;
  ASSERT_EQ(orv_mesh_open_stream(p.tx, orv_mesh_node_id(p.rx), kStream, "{\"reliability\":\"reliable\"}", &s), 0);
  std::vector<uint32_t> numbers(kBatch);
  std::vector<const uint8_t*> ptrs(kBatch);
  std::vector<ptrdiff_t> lens(kBatch, 4);
  for (uint32_t i = 0; i < kSent; i += kBatch) {
    for (uint32_t k = 0; k < kBatch; ++k) {
      numbers[k] = i + k;
      ptrs[k] = reinterpret_cast<const uint8_t*>(&numbers[k]);
    }
    ASSERT_EQ(orv_mesh_send_blocking(s, ptrs.data(), lens.data(), kBatch, p.tx, nullptr, nullptr), 0) << i;
  }
  const uint64_t tx_id = orv_mesh_node_id(p.tx);
  const uint16_t shard = uint16_t(kStream % p.rx->node->num_shards());
  // Everything has arrived once what waits and what was dropped make the sum.
  ASSERT_TRUE(eventually([&] {
    return p.rx->node->receive().shard_queues().queued(shard) + inbound_dropped(p.rx, tx_id, kStream) == kSent;
  }, 60000ms));
  uint64_t polled = 0;
  for (;;) {
    char* json = nullptr;
    size_t n = 0;
    ASSERT_EQ(orv_mesh_recv_shard(p.rx, shard, 10'000, &json, &n), 0);
    const std::string page(json, n);
    orv_free_string(json);
    if (polled == 0) {
      EXPECT_TRUE(page.starts_with("[{\"id\":\"0:0\",\"payload_b64\":\"AAAAAA==\"")) << page.substr(0, 80);
    }
    size_t events = 0;
    for (size_t at = page.find("{\"id\":"); at != std::string::npos; at = page.find("{\"id\":", at + 1)) ++events;
    if (events == 0) break;
    polled += events;
  }
  EXPECT_EQ(polled, 65'536u);
  EXPECT_EQ(inbound_dropped(p.rx, tx_id, kStream), kSent - polled);
  EXPECT_EQ(inbound_dropped(p.tx, orv_mesh_node_id(p.rx), kStream), 0u);
  // Every packet was acknowledged, so the sender gave none up; the events
  // the receiver dropped are its own count, not the sender's.
  EXPECT_EQ(stream_stat(p.tx, orv_mesh_node_id(p.rx), kStream, "tx_given_up"), 0u);
  EXPECT_EQ(stream_stat(p.rx, tx_id, kStream, "tx_given_up"), 0u);
  orv_mesh_stream_free(s);
}

}  // namespace
