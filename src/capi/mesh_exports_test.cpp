// The mesh node's C face: the construction document's table of statuses,
// the handle's life and ids, accept and connect between two handles, and the
// per-shard receive.
#include <dirent.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "capi/mesh_handle.h"
#include "common/hex.h"
#include "mesh/test_support.h"
#include "orv/orv.h"

namespace {

using namespace orv::mesh::testing;

// Steps one character past each hit, so overlapping matches count too.
size_t count_of(const std::string& text, const std::string& part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// 64 hex digits, the 32 bytes that psk_hex must decode to.
const std::string kMeshPsk = std::string(64, '0');

// Counts this process's open sockets by following the links in /proc/self/fd, which makes the test
// depend on Linux. The descriptor opened for the directory is not a socket and does not disturb
// the count.
int socket_count() {
  int n = 0;
  DIR* d = ::opendir("/proc/self/fd");
  while (dirent* e = ::readdir(d)) {
    char target[256];
    std::string path = std::string("/proc/self/fd/") + e->d_name;
    // readlink adds no terminator, so the view below is built from the returned length; a failed
    // read returns -1 and is skipped.
    ssize_t len = ::readlink(path.c_str(), target, sizeof target - 1);
    if (len > 0 && std::string_view(target, size_t(len)).starts_with("socket:")) ++n;
  }
  ::closedir(d);
  return n;
}

int32_t build(const std::string& doc, OrvMeshHandle** out) { return orv_mesh_new(doc.c_str(), out); }

// A document on a free loopback port with `extra` members.
std::string doc(const std::string& extra = "", const std::string& bind = "127.0.0.1:0") {
  // Members in extra are pasted in unquoted and unchecked, which is what lets the table below
  // write repeated keys and wrong types. Port 0 lets the system pick a free port.
  return "{\"bind_addr\":\"" + bind + "\",\"psk_hex\":\"" + kMeshPsk + "\"" + (extra.empty() ? "" : "," + extra) + "}";
}

// Builds from the text, frees what was built and returns the status. It also checks the out
// parameter both ways: set on success, still null on every refusal.
int32_t status_of(const std::string& text) {
  OrvMeshHandle* h = nullptr;
  const int32_t s = build(text, &h);
  if (s == 0) {
    EXPECT_NE(h, nullptr);
    orv_mesh_free(h);
  } else {
    EXPECT_EQ(h, nullptr) << text;
  }
  return s;
}

// Valid hex for 32 bytes; substr(1) leaves 63 digits and substr(2) leaves 62, to provoke refusals
// of length.
const std::string kHex = std::string(64, 'a');
// The roots are pasted between the brackets, so the caller supplies the quotes, and an empty
// string means an empty list.
std::string authority(const std::string& id, const std::string& roots, const std::string& life = "10") {
  return "{\"authority_hex\":\"" + id + "\",\"root_hexes\":[" + roots + "],\"maximum_grant_lifetime_secs\":" + life +
         "}";
}
// Spells out the full nesting of an export in object form, with only the name, access and levels
// open to change.
std::string exported(const std::string& name, const std::string& access = "granted",
                     const std::string& levels = "[1,2]") {
  return "{\"name\":\"" + name + "\",\"access\":\"" + access +
         "\",\"binding\":{\"subnet\":{\"authority_hex\":\"" + kHex + "\",\"path\":{\"levels\":" + levels +
         "}},\"topology_epoch\":3}}";
}

// Runs each document through a full build and free, then checks that none of them, refused or not,
// left a socket open.
TEST(MeshCapi, ConstructionDocumentTable) {
  orv_mesh_max_event_size();  // creates nothing; keeps the socket count honest below
  const int before = socket_count();
  struct Case {
    std::string text;
    int32_t status;
  };
  // Neighbouring rows mark the line between the two refusals: -3 for form, -110 for content. A
  // subnet of [256] is -110 but an attachment of [256] is -3, and a subnet of [] is refused where
  // an attachment of [] is accepted. Unknown keys pass, a null counts as absent except for
  // try_port_mapping and nested fields, and the last two rows test the shortest permitted array,
  // fourteen values, against thirteen.
  const std::vector<Case> cases{
      {doc(), 0},
      {doc("\"heartbeat_interval_ms\":7,\"permissive_channels\":true"), 0},
      {"{\"bind_addr\":\"127.0.0.1:0\"}", -3},
      {"{\"psk_hex\":\"" + kMeshPsk + "\"}", -3},
      {"not json", -3},
      {doc("\"heartbeat_ms\":0"), -3},
      {doc("\"session_timeout_ms\":0"), -3},
      {doc("\"num_shards\":0"), 0},
      {doc("\"num_shards\":65536"), -3},
      {doc("\"heartbeat_ms\":-1"), -3},
      {doc("\"heartbeat_ms\":1.5"), -3},
      {doc("\"heartbeat_ms\":null"), 0},
      {doc("\"heartbeat_ms\":1500"), 0},
      {doc("\"try_port_mapping\":null"), -3},
      {doc("\"try_port_mapping\":true"), 0},
      {doc("\"heartbeat_ms\":5,\"heartbeat_ms\":5"), -3},
      {"{\"bind_addr\":\"localhost:4000\",\"psk_hex\":\"" + kMeshPsk + "\"}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + kMeshPsk.substr(1) + "\"}", -110},
      {"{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + std::string(64, 'F') + "\"}", 0},
      {"{\"bind_addr\":\"nope\",\"heartbeat_ms\":0,\"psk_hex\":\"" + kMeshPsk + "\"}", -110},
      {doc("\"subnet\":[10,2]"), 0},
      {doc("\"subnet\":[]"), -110},
      {doc("\"subnet\":[1,2,3,4,5]"), -110},
      {doc("\"subnet\":[256]"), -110},
      {doc("\"subnet\":[-1]"), -3},
      {doc("\"subnet_policy\":null"), 0},
      {doc("\"subnet_policy\":{}"), 0},
      {doc("\"subnet_policy\":{\"rules\":null}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[],\"rules\":[]}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":3,\"values\":{\"a\":255}}],\"x\":1}"), 0},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":4}]}"), -110},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":{\"a\":0}}]}"), -110},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":{\"a\":256}}]}"), -110},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":{\"a\":-1}}]}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[[\"r:\",1,{\"a\":2}]]}"), 0},
      {doc("\"subnet_policy\":{\"rules\":[[\"r:\"]]}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[[\"r:\",1]]}"), 0},
      {doc("\"subnet_policy\":{\"rules\":[[\"r:\",1,{},5]]}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":{\"a\":1.5}}]}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1e0}]}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"r:\",\"level\":1,\"values\":null}]}"), -3},
      {doc("\"subnet_policy\":{\"rules\":[{\"tag_prefix\":\"\",\"level\":0,\"values\":{\"a\":0,\"a\":2}}]}"), 0},
      {doc("\"subnet_authorities\":null,\"subnet_exports\":null,\"subnet_attachment\":null"), 0},
      {doc("\"subnet_attachment\":[1,2,3,4]"), 0},
      {doc("\"subnet_attachment\":[]"), 0},
      {doc("\"subnet_attachment\":[1,2,3,4,5]"), -110},
      {doc("\"subnet_attachment\":[256]"), -3},
      {doc("\"subnet_authorities\":[" + authority(kHex, "\"" + kHex + "\"") + "]"), 0},
      {doc("\"subnet_authorities\":[" + authority(kHex.substr(1), "\"" + kHex + "\"") + "]"), -110},
      {doc("\"subnet_authorities\":[" + authority(kHex, "") + "]"), -110},
      {doc("\"subnet_authorities\":[" + authority(kHex, "\"" + kHex + "\",\"" + kHex + "\"") + "]"), -110},
      {doc("\"subnet_authorities\":[" + authority(kHex, "\"" + kHex + "\"", "0") + "]"), -110},
      {doc("\"subnet_authorities\":[" + authority(kHex, "\"" + kHex + "\"") + "," +
           authority(std::string(64, 'A'), "\"" + kHex + "\"") + "]"),
       -110},
      {doc("\"subnet_control_channel\":\"subnet/control\""), 0},
      {doc("\"subnet_control_channel\":\"/bad\""), -110},
      {doc("\"subnet_exports\":[" + exported("a") + "," + exported("b", "sameOrg") + "]"), 0},
      {doc("\"subnet_exports\":[" + exported("a", "SameOrg") + "]"), -110},
      {doc("\"subnet_exports\":[" + exported("a", "granted", "[1,2,3,4,5]") + "]"), -110},
      {doc("\"subnet_exports\":[" + exported("a") + "," + exported("a") + "]"), -110},
      {doc("\"subnet_exports\":[" + exported("") + "]"), -110},
      {doc("\"identity_seed_hex\":\"" + kHex + "\""), 0},
      {doc("\"identity_seed_hex\":\"" + kHex.substr(2) + "\""), -110},
      {doc("\"reflex_override\":\"203.0.113.1:9\""), 0},
      {doc("\"reflex_override\":\"host:9\""), -110},
      {"[\"127.0.0.1:0\",\"" + kMeshPsk + "\",null,null,null,null,null,null,null,null,null,null,null,null]", 0},
      {"[\"127.0.0.1:0\",\"" + kMeshPsk + "\",null,null,null,null,null,null,null,null,null,null,null]", -3},
  };
  // The index and text are printed on a mismatch, since the assertion's line is the same for every
  // row.
  for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(status_of(cases[i].text), cases[i].status) << i << ": " << cases[i].text;
  // The count is the whole process's: where earlier tests ran in it, their
  // sockets may still be closing, so it may fall below `before` but never
  // stay above it.
  EXPECT_TRUE(eventually([&] { return socket_count() <= before; })) << socket_count() << " > " << before;
  // A taken port: -110, and nothing stays bound.
  UdpSocket taken;
  // The document itself is sound; the refusal comes from building the node on an address that is
  // already bound.
  EXPECT_EQ(status_of(doc("", taken.addr().to_string())), -110);
  // The one extra socket is taken itself, which is still open here.
  EXPECT_TRUE(eventually([&] { return socket_count() <= before + 1; })) << socket_count() << " > " << before + 1;
  // Null arguments are tested before the text is looked at.
  EXPECT_EQ(orv_mesh_new(nullptr, nullptr), -1);
  // The byte 0xFF cannot occur in UTF-8, and the text is not JSON either. Answering -2 and not -3
  // shows that the encoding is checked before parsing.
  const char bad[] = {'{', char(0xFF), '}', 0};
  OrvMeshHandle* h = nullptr;
  EXPECT_EQ(orv_mesh_new(bad, &h), -2);
}

// Handle a goes through start and shutdown, while b is freed with a counted reference outstanding.
// Both use the same seed so that their ids can be compared.
TEST(MeshCapi, HandleLifeAndIds) {
  OrvMeshHandle* a = nullptr;
  OrvMeshHandle* b = nullptr;
  ASSERT_EQ(build(doc("\"identity_seed_hex\":\"" + kHex + "\""), &a), 0);
  ASSERT_EQ(build(doc("\"identity_seed_hex\":\"" + kHex + "\""), &b), 0);
  uint8_t ida[32], idb[32];
  ASSERT_EQ(orv_mesh_entity_id(a, ida), 0);
  ASSERT_EQ(orv_mesh_entity_id(b, idb), 0);
  EXPECT_EQ(std::memcmp(ida, idb, 32), 0);
  EXPECT_EQ(orv_mesh_node_id(a), orv_mesh_node_id(b));
  // Compares the exported value with the node behind the handle, which also rules out 0, the
  // answer for a closed handle, standing in for both.
  EXPECT_EQ(orv_mesh_node_id(a), a->node->node_id());
  char* key = nullptr;
  size_t len = 0;
  ASSERT_EQ(orv_mesh_public_key_hex(a, &key, &len), 0);
  EXPECT_EQ(len, 64u);
  EXPECT_EQ(std::string(key), orv::hex::encode(a->node->static_public_key()));
  orv_free_string(key);
  EXPECT_EQ(orv_mesh_max_event_size(), 8104);
  EXPECT_EQ(orv_mesh_start(a), 0);
  EXPECT_EQ(orv_mesh_start(a), 0);
  // Still eleven after two starts, so the second one spawned nothing.
  EXPECT_EQ(a->node->background_task_count(), 11u);
  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  EXPECT_EQ(orv_mesh_start(a), 0);  // a node that was shut down is not started again
  EXPECT_EQ(a->node->background_task_count(), 0u);
  MeshNodeRef* ref = orv_mesh_arc_clone(b);
  ASSERT_NE(ref, nullptr);
  // Watches the node without holding it, so the checks below can tell exactly when the last share
  // is gone.
  std::weak_ptr<orv::mesh::MeshNode> weak = ref->node;
  orv_mesh_free(b);
  // A second free of the same handle must do nothing, and in particular must not take the share
  // that ref holds.
  orv_mesh_free(b);
  EXPECT_FALSE(weak.expired());
  // From here b is closed although its node is alive through ref: the state of the handle decides,
  // not that of the node.
  EXPECT_EQ(orv_mesh_start(b), -8);
  EXPECT_EQ(orv_mesh_shutdown(b), -8);
  EXPECT_EQ(orv_mesh_entity_id(b, ida), -8);
  // The out pointers only need to be non-null here, because the refusal comes before anything is
  // written to them.
  EXPECT_EQ(orv_mesh_public_key_hex(b, &key, &len), -8);
  // These two have no status to return, so closing shows as 0 and as a null pointer.
  EXPECT_EQ(orv_mesh_node_id(b), 0u);
  EXPECT_EQ(orv_mesh_arc_clone(b), nullptr);
  orv_mesh_arc_free(ref);
  // With the handle's share already dropped, freeing the reference destroys the node at once.
  EXPECT_TRUE(weak.expired());
  orv_mesh_arc_free(nullptr);
  orv_mesh_free(nullptr);
  orv_mesh_free(a);
  EXPECT_EQ(orv_mesh_start(nullptr), -1);
  // a is already freed, yet the answer is -1 and not -8, because null arguments are checked before
  // the handle is entered.
  EXPECT_EQ(orv_mesh_entity_id(a, nullptr), -1);
}

// A raw peer let in by the node's accept.
::testing::AssertionResult accept_raw_peer(OrvMeshHandle* a, TestPeer& peer) {
  // The accept blocks, so it runs on a thread while the peer shakes hands from this one. Callers
  // do this before orv_mesh_start, since a started node answers an accept with -114.
  char* accepted = nullptr;
  size_t accepted_len = 0;
  // Starts at 1, which no export here returns as a status, so a value that was never written
  // cannot pass for success.
  int32_t accept_status = 1;
  std::thread acceptor([&] { accept_status = orv_mesh_accept(a, peer.node_id(), &accepted, &accepted_len); });
  // Gives the accept time to be waiting before the first handshake packet arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const bool shaken = peer.handshake_with_accept(*a->node, loopback(a->node), orv::SecretKey32());
  // Joining comes before any result is read, since the thread writes accepted and accept_status,
  // and before any return, since destroying a joinable thread ends the process.
  acceptor.join();
  if (accepted) orv_free_string(accepted);
  if (!shaken) return ::testing::AssertionFailure() << "the handshake failed";
  if (accept_status != 0) return ::testing::AssertionFailure() << "the accept answered " << accept_status;
  return ::testing::AssertionSuccess();
}

// Connects two handles over loopback, then feeds one of them a packet from a raw peer and reads it
// back page by page.
TEST(MeshCapi, AcceptConnectAndReceive) {
  OrvMeshHandle* a = nullptr;
  OrvMeshHandle* b = nullptr;
  ASSERT_EQ(build(doc("\"num_shards\":4"), &a), 0);
  ASSERT_EQ(build(doc(), &b), 0);
  char* key = nullptr;
  size_t key_len = 0;
  ASSERT_EQ(orv_mesh_public_key_hex(b, &key, &key_len), 0);
  // The document asked for port 0, so the real port has to be read from the node.
  const std::string b_addr = "127.0.0.1:" + std::to_string(b->node->local_addr().port());
  char* accepted = nullptr;
  size_t accepted_len = 0;
  int32_t accept_status = 1;
  // b waits for a's node id on its own thread, while the connects are made from this one.
  std::thread t([&] { accept_status = orv_mesh_accept(b, orv_mesh_node_id(a), &accepted, &accepted_len); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // Neither of these two calls gets past parsing its arguments, so the waiting accept is not used
  // up and the proper connect after them still succeeds.
  EXPECT_EQ(orv_mesh_connect(a, "localhost:1", key, 1), -111);
  EXPECT_EQ(orv_mesh_connect(a, b_addr.c_str(), "abc", 1), -111);
  EXPECT_EQ(orv_mesh_connect(a, b_addr.c_str(), key, orv_mesh_node_id(b)), 0);
  t.join();
  ASSERT_EQ(accept_status, 0);
  // The accept reports the address the peer connected from, which is a's own bound port.
  EXPECT_EQ(std::string(accepted, accepted_len), "127.0.0.1:" + std::to_string(a->node->local_addr().port()));
  orv_free_string(accepted);
  orv_free_string(key);
  EXPECT_EQ(orv_mesh_start(b), 0);
  // b is started now, so the accept is refused as something other than a connection failure.
  EXPECT_EQ(orv_mesh_accept(b, 5, &accepted, &accepted_len), -114);

  // Events from a raw peer that a's accept lets in.
  TestPeer peer;
  ASSERT_TRUE(accept_raw_peer(a, peer));
  ASSERT_EQ(orv_mesh_start(a), 0);
  // Sequence 7: every event of the packet is stamped with it.
  peer.socket().send_to(peer.packet(orv::mesh::kStreamData, 6, 7,
                                    {bytes_of("x"), bytes_of("bb"), bytes_of("ccc"), bytes_of("dddd"), bytes_of("")}),
                        loopback(a->node));
  // Delivery over UDP and the node's receive loop run on their own time, so the test waits until
  // all five events are queued, here on shard 2 of 4.
  ASSERT_TRUE(eventually([&] { return a->node->receive().shard_queues().queued(2) == 5; }));
  // Expects success, copies the text and frees the C string, so each check below works on an
  // ordinary string.
  auto recv = [&](uint16_t shard, uint32_t limit) {
    char* json = nullptr;
    size_t n = 0;
    EXPECT_EQ(orv_mesh_recv_shard(a, shard, limit, &json, &n), 0);
    std::string s(json, n);
    orv_free_string(json);
    return s;
  };
  // A limit of 0 must take nothing: the reads below still find all five events.
  EXPECT_EQ(recv(2, 0), "[]");
  EXPECT_EQ(recv(1, 10), "[]");
  // Shard 9 does not exist on a node with four shards and reads as empty.
  EXPECT_EQ(recv(9, 10), "[]");
  // Takes the first three of the five in order. Ids are the packet's sequence and the event's
  // place in it, so the first is 7:0.
  const std::string three = recv(2, 3);
  EXPECT_TRUE(three.starts_with("[{\"id\":\"7:0\",\"payload_b64\":\"eA==\",\"insertion_ts\":7,")) << three;
  EXPECT_EQ(count_of(three, "\"insertion_ts\":7,"), 3u) << three;
  EXPECT_NE(three.find("\"payload_b64\":\"YmI=\""), std::string::npos);
  EXPECT_NE(three.find("\"shard_id\":2}"), std::string::npos);
  // The same limit now returns only the two that are left, the last of them with an empty payload.
  const std::string two = recv(2, 3);
  EXPECT_NE(two.find("\"payload_b64\":\"ZGRkZA==\""), std::string::npos) << two;
  EXPECT_NE(two.find("\"payload_b64\":\"\""), std::string::npos) << two;
  EXPECT_EQ(recv(2, 3), "[]");
  char* json = nullptr;
  size_t n = 0;
  // The missing out pointer is noticed before the queue is touched.
  EXPECT_EQ(orv_mesh_recv_shard(a, 2, 3, nullptr, &n), -1);
  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  EXPECT_EQ(orv_mesh_shutdown(b), 0);
  orv_mesh_free(a);
  orv_mesh_free(b);
  // After the free, the per-shard receive is refused like the other calls.
  EXPECT_EQ(orv_mesh_recv_shard(a, 2, 3, &json, &n), -8);
}

// A node built without shards keeps what its peers send on shard 0, where
// the per-shard receive finds it.
TEST(MeshCapi, ANodeWithoutShardsReceivesOnShardZero) {
  OrvMeshHandle* a = nullptr;
  ASSERT_EQ(build(doc("\"num_shards\":0"), &a), 0);
  TestPeer peer;
  ASSERT_TRUE(accept_raw_peer(a, peer));
  ASSERT_EQ(orv_mesh_start(a), 0);
  // Sequence 3 with two events, which should come out as 3:0 and 3:1.
  peer.socket().send_to(peer.packet(orv::mesh::kStreamData, 6, 3, {bytes_of("x"), bytes_of("yz")}),
                        loopback(a->node));
  ASSERT_TRUE(eventually([&] { return a->node->receive().shard_queues().queued(0) == 2; }));
  char* json = nullptr;
  size_t n = 0;
  ASSERT_EQ(orv_mesh_recv_shard(a, 0, 10, &json, &n), 0);
  // Compares the whole text, which fixes the order of the keys and the absence of spaces as well
  // as the values.
  EXPECT_EQ(std::string(json, n),
            "[{\"id\":\"3:0\",\"payload_b64\":\"eA==\",\"insertion_ts\":3,\"shard_id\":0},"
            "{\"id\":\"3:1\",\"payload_b64\":\"eXo=\",\"insertion_ts\":3,\"shard_id\":0}]");
  orv_free_string(json);
  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  orv_mesh_free(a);
}

// Nobody dials: three 5 s attempts with their pauses, then -111; a wrong
// pre-shared key from a sender changes nothing about that.
TEST(MeshCapi, AcceptTimesOutAsAConnectionFailure) {
  OrvMeshHandle* a = nullptr;
  ASSERT_EQ(build(doc(), &a), 0);
  TestPeer stranger;
  std::thread wrong_key([&] {
    // Waits until the accept is under way, so that the handshake with the wrong key arrives during
    // it and not before.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stranger.socket().send_to(stranger.start_handshake(*a->node, random_psk()), loopback(a->node));
  });
  char* addr = nullptr;
  size_t len = 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The accept asks for the stranger's own node id, so the key is what keeps the stranger out, not
  // a mismatch of ids.
  EXPECT_EQ(orv_mesh_accept(a, stranger.node_id(), &addr, &len), -111);
  // Three attempts of 5 s make 15 s, and the remaining 300 ms is the least the pauses must add. An
  // accept cut short by the bad handshake would return sooner.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(15300));
  wrong_key.join();
  // A failed accept leaves the out parameter as it was, so there is no string to free.
  EXPECT_EQ(addr, nullptr);
  EXPECT_EQ(orv_mesh_shutdown(a), 0);
  orv_mesh_free(a);
}

}  // namespace
