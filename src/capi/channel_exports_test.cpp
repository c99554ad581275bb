// The channel exports: the registration and publish-options documents as a
// table of statuses, then two C handles over loopback registering,
// subscribing, publishing and receiving, with the refusals a strict node
// gives.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>

#include "capi/channel_document.h"
#include "capi/mesh_handle.h"
#include "common/base64.h"
#include "common/hex.h"
#include "common/json.h"
#include "identity/permission_token.h"
#include "orv/orv.h"

namespace {

// Both nodes of a pair are opened with this same key text, because channel_doc() builds the
// document for each of them.
const std::string kPsk = std::string(64, '0');
// Has the 64 hex digits a root is written with. The table below sets it against "abcd", which is
// well-formed JSON but is refused as a root with -115.
const std::string kRoot = std::string(64, 'a');

// Port 0 lets the system choose a free port, so two nodes can live in one process. pair_up reads
// the real port back from the publisher before connecting.
std::string channel_doc() { return "{\"bind_addr\":\"127.0.0.1:0\",\"psk_hex\":\"" + kPsk + "\"}"; }

// Two kinds of refusal are kept apart here: -3 for text that does not fit the record (wrong type,
// repeated member, number out of range, no name), and -115 for a well-formed record holding a
// value that is not accepted.
TEST(ChannelCapi, RegistrationDocumentTable) {
  OrvMeshHandle* h = nullptr;
  ASSERT_EQ(orv_mesh_new(channel_doc().c_str(), &h), 0);
  struct Case {
    std::string text;
    int32_t status;
  };
  // The number rows sit on the edges of their types: priority 255 passes and 256 does not,
  // max_rate_pps 4294967295 passes and 4294967296 does not. The array form needs its nine
  // elements, null where a member is absent, so a name followed by one null is refused.
  const std::vector<Case> cases{
      {R"({"name":"a"})", 0},
      {R"({"name":"a","visibility":"subnet-local","reliable":true,"priority":255,"max_rate_pps":4294967295})", 0},
      {R"({"name":"a","token_roots":[")" + kRoot + R"("]})", 0},
      {R"({"name":"a","subscribe_caps":{"require_tags":["gpu"],"min_memory_gb":4},"extra":1})", 0},
      {R"(["a",null,null,null,null,null,null,null,null])", 0},
      {R"(["a",null])", -3},
      {R"({"visibility":"global"})", -3},
      {R"({"name":"a","name":"b"})", -3},
      {R"({"name":"a","priority":256})", -3},
      {R"({"name":"a","priority":-1})", -3},
      {R"({"name":"a","max_rate_pps":4294967296})", -3},
      {R"({"name":"a","reliable":"yes"})", -3},
      {R"({"name":"a","subscribe_caps":{"require_modalities":["smell"]}})", -3},
      {R"({"name":"a"} x)", -3},
      {R"({"name":""})", -115},
      {R"({"name":"/a"})", -115},
      {R"({"name":"a//b"})", -115},
      {R"({"name":")" + std::string(256, 'n') + R"("})", -115},
      {R"({"name":"a","visibility":"Global"})", -115},
      {R"({"name":"a","token_roots":["abcd"]})", -115},
      // A bad name, visibility or root is reported before an unknown
      // modality, which is converted last; a filter's wrong types still
      // count as the document's.
      {R"({"name":"","publish_caps":{"require_modalities":["smell"]}})", -115},
      {R"({"name":"a","visibility":"Global","subscribe_caps":{"require_modalities":["smell"]}})", -115},
      {R"({"name":"a","token_roots":["g"],"publish_caps":{"require_modalities":["smell"]}})", -115},
      {R"({"name":"","publish_caps":{"require_modalities":[1]}})", -3},
      {R"({"name":"a","publish_caps":{"require_modalities":["text","IMAGE"]}})", 0},
      {R"({"name":"a","publish_caps":{"require_modalities":["tool-use","ToolUse"]}})", 0},
      {R"({"name":"a","publish_caps":{"require_tags":null}})", -3},
  };
  // The accepted rows register the name "a" again and again on one handle, so registering a name
  // twice has to succeed. A failing row prints its document and the loop goes on.
  for (const auto& c : cases) EXPECT_EQ(orv_mesh_register_channel(h, c.text.c_str()), c.status) << c.text;
  EXPECT_EQ(orv_mesh_register_channel(h, nullptr), -1);
  // The byte 0xff cannot occur in UTF-8, so the status is -2 and not the -3 of a bad document.
  EXPECT_EQ(orv_mesh_register_channel(h, "{\"name\":\"\xff\"}"), -2);

  // The capability filter is the filter of node search: vendor and modality
  // names fold ASCII case, and a vendor or a VRAM minimum asks for a GPU.
  auto caps = orv::capi::read_channel_document(
      R"({"name":"a","subscribe_caps":{"gpu_vendor":"NVIDIA","require_modalities":["IMAGE","tool-use"]},)"
      R"("publish_caps":{"min_vram_gb":0}})");
  // The checks that guard a later dereference are ASSERTs: they leave the test, where an EXPECT
  // would go on to read an empty value.
  ASSERT_TRUE(caps);
  ASSERT_TRUE(caps->subscribe_caps);
  EXPECT_EQ(caps->subscribe_caps->gpu_vendor, orv::behavior::GpuVendor::Nvidia);
  // The document never mentions require_gpu; it follows from naming a vendor.
  EXPECT_TRUE(caps->subscribe_caps->require_gpu);
  EXPECT_EQ(caps->subscribe_caps->require_modalities,
            (std::vector<orv::behavior::Modality>{orv::behavior::Modality::Image, orv::behavior::Modality::ToolUse}));
  ASSERT_TRUE(caps->publish_caps);
  // A minimum of 0 still counts as asking: the presence of min_vram_gb decides, not its size.
  EXPECT_TRUE(caps->publish_caps->require_gpu);

  // Roots given at all turn token enforcement on, even an empty list.
  auto empty_roots = orv::capi::read_channel_document(R"({"name":"a","token_roots":[],"require_token":false})");
  ASSERT_TRUE(empty_roots);
  // The document says "require_token":false outright, and the presence of token_roots overrides
  // it.
  EXPECT_TRUE(empty_roots->require_token);
  orv_mesh_free(h);
}

// Calls the reader directly, so no node or peer is needed to see how an options document is
// judged.
TEST(ChannelCapi, PublishOptionsTable) {
  struct Case {
    std::string text;
    int32_t status;  // 0: read
  };
  // The same split as for registration: a repeated member is -3 even when both values agree, and
  // 4294967296 is -3 for passing 32 bits, while a known word in the wrong case is -115. Empty text
  // is not an empty document and is refused.
  const std::vector<Case> cases{
      {"{}", 0},
      {R"({"reliability":null,"on_failure":null,"max_inflight":null})", 0},
      {"[null,null,null]", 0},
      {R"({"max_inflight":0,"x":1})", 0},
      {"", -3},
      {"null", -3},
      {"[null,null]", -3},
      {R"({"on_failure":"collect","on_failure":"collect"})", -3},
      {R"({"max_inflight":-1})", -3},
      {R"({"max_inflight":4294967296})", -3},
      {R"({"max_inflight":1.5})", -3},
      {R"({"reliability":"Reliable"})", -115},
      {R"({"on_failure":"COLLECT"})", -115},
  };
  for (const auto& c : cases) {
    auto r = orv::capi::read_publish_options(c.text);
    EXPECT_EQ(r ? 0 : r.error(), c.status) << c.text;
  }
  // The array form takes its members in the order reliability, on_failure, max_inflight. The zero
  // comes back as a given value, not as an absent one.
  auto full = orv::capi::read_publish_options(R"(["reliable","fail_fast",0])");
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->reliable);
  EXPECT_EQ(full->on_failure, orv::mesh::OnFailure::FailFast);
  EXPECT_EQ(full->max_inflight, 0u);
}

// Publisher `pub` accepts subscriber `sub`; both started.
// Connects `sub` to `pub`, neither started yet (a started node's socket
// belongs to its receive loop).
void pair_up(OrvMeshHandle* pub, OrvMeshHandle* sub) {
  // The public key and the bound port come from the publisher itself; the subscriber needs both,
  // and the node id, to connect.
  char* key = nullptr;
  size_t key_len = 0;
  EXPECT_EQ(orv_mesh_public_key_hex(pub, &key, &key_len), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(pub->node->local_addr().port());
  char* accepted = nullptr;
  size_t accepted_len = 0;
  // Starts at a value that is not success, so the check after the join passes only if the accept
  // wrote 0.
  int32_t accept_status = 1;
  // Accept waits for the other side, so it runs on its own thread while this one connects; in
  // sequence the two calls would never meet.
  std::thread t([&] { accept_status = orv_mesh_accept(pub, orv_mesh_node_id(sub), &accepted, &accepted_len); });
  // Gives the accepting thread time to be listening before the connection is tried.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(orv_mesh_connect(sub, addr.c_str(), key, orv_mesh_node_id(pub)), 0);
  // The thread writes accept_status and accepted through references to this frame, so it must have
  // ended before either is read or the frame is left.
  t.join();
  EXPECT_EQ(accept_status, 0);
  orv_free_string(accepted);
  orv_free_string(key);
}

// Every event waiting on the node's shards, oldest first per shard.
std::vector<std::string> drain(OrvMeshHandle* node) {
  // Looks at shards 0 to 3 and passes over one whose receive gives a nonzero status, so an empty
  // result means nothing was read from the four.
  std::vector<std::string> got;
  for (uint16_t shard = 0; shard < 4; ++shard) {
    char* out = nullptr;
    size_t len = 0;
    if (orv_mesh_recv_shard(node, shard, 1000, &out, &len) != 0) continue;
    auto doc = orv::json::parse(std::string_view(out, len));
    // The text is released once parsed, and the loop below relies on the parsed document not
    // pointing into it.
    orv_free_string(out);
    for (const auto& e : *doc->as_array()) {
      // Payloads travel as base64 inside the JSON, since they may hold bytes that JSON text
      // cannot.
      auto bytes = orv::base64::decode(*e.find("payload_b64")->as_string());
      got.emplace_back(bytes->begin(), bytes->end());
    }
  }
  return got;
}

// Two nodes joined over loopback for the length of one test. The order is fixed: create both, pair
// them, then start them, because pairing needs the sockets before the receive loops own them.
struct Pair {
  OrvMeshHandle* pub = nullptr;
  OrvMeshHandle* sub = nullptr;
  explicit Pair(bool started = true) {
    EXPECT_EQ(orv_mesh_new(channel_doc().c_str(), &pub), 0);
    EXPECT_EQ(orv_mesh_new(channel_doc().c_str(), &sub), 0);
    pair_up(pub, sub);
    if (started) start();
  }
  void start() {
    EXPECT_EQ(orv_mesh_start(pub), 0);
    EXPECT_EQ(orv_mesh_start(sub), 0);
  }
  ~Pair() {
    // Both nodes are shut down before either handle is freed.
    orv_mesh_shutdown(sub);
    orv_mesh_shutdown(pub);
    orv_mesh_free(sub);
    orv_mesh_free(pub);
  }
  std::string publish(const std::string& channel, const std::string& payload, const char* options, int32_t* status) {
    char* out = nullptr;
    size_t len = 0;
    *status = orv_mesh_publish(pub, channel.c_str(), reinterpret_cast<const uint8_t*>(payload.data()),
                               ptrdiff_t(payload.size()), options, &out, &len);
    // A refused publish yields an empty string, so callers look at the status to tell what
    // happened, and the output pointer is not read.
    if (*status != 0) return {};
    std::string text(out, len);
    orv_free_string(out);
    return text;
  }
  std::vector<std::string> received() {
    std::vector<std::string> got;
    // Delivery is asynchronous, so this polls up to 100 times, 20 ms apart, about two seconds in
    // all. It returns the first batch that is not empty, and an empty vector if nothing came.
    for (int attempt = 0; attempt < 100 && got.empty(); ++attempt) {
      got = drain(sub);
      if (got.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return got;
  }
};

TEST(ChannelCapi, SubscribePublishReceive) {
  Pair p;
  const uint64_t pub_id = orv_mesh_node_id(p.pub);
  // A node built here holds an empty channel table from the start: a channel
  // nobody registered is unknown, not refused.
  EXPECT_EQ(orv_mesh_subscribe_channel(p.sub, pub_id, "news"), -115);
  // After this the subscription that gave -115 above can succeed; the registration on the
  // publisher is what changed.
  ASSERT_EQ(orv_mesh_register_channel(p.pub, R"({"name":"news"})"), 0);
  EXPECT_EQ(orv_mesh_subscribe_channel(p.sub, pub_id, "other"), -115);
  EXPECT_EQ(orv_mesh_subscribe_channel(p.sub, pub_id, "a//b"), -115);
  EXPECT_EQ(orv_mesh_subscribe_channel(p.sub, pub_id, nullptr), -1);
  // 77 stands for a node the subscriber was never paired with.
  EXPECT_EQ(orv_mesh_subscribe_channel(p.sub, 77, "news"), -115);
  ASSERT_EQ(orv_mesh_subscribe_channel(p.sub, pub_id, "news"), 0);

  int32_t status = 1;
  // The report is compared as exact text, so member order and spacing are part of what is checked.
  EXPECT_EQ(p.publish("news", "hello", nullptr, &status), R"({"attempted":1,"delivered":1,"errors":[]})");
  EXPECT_EQ(status, 0);
  EXPECT_EQ(p.received(), std::vector<std::string>{"hello"});
  // A channel without subscribers is a success with zero attempts, not an error.
  EXPECT_EQ(p.publish("nobody", "x", "{}", &status), R"({"attempted":0,"delivered":0,"errors":[]})");
  p.publish("news", "x", "{\"on_failure\":\"COLLECT\"}", &status);
  EXPECT_EQ(status, -115);
  p.publish("/bad", "x", "not json", &status);
  EXPECT_EQ(status, -115);  // the name is judged before the options
  p.publish("news", "x", "not json", &status);
  // The same unreadable options as above, now with a valid name, give the document's own status.
  EXPECT_EQ(status, -3);
  char* out = nullptr;
  size_t len = 0;
  // A null payload is refused when a length comes with it, and a negative length is refused as a
  // value. Null with length 0, two lines on, is a valid empty payload.
  EXPECT_EQ(orv_mesh_publish(p.pub, "news", nullptr, 3, nullptr, &out, &len), -1);
  EXPECT_EQ(orv_mesh_publish(p.pub, "news", reinterpret_cast<const uint8_t*>("x"), -1, nullptr, &out, &len), -3);
  ASSERT_EQ(orv_mesh_publish(p.pub, "news", nullptr, 0, nullptr, &out, &len), 0);
  orv_free_string(out);

  // One payload too large for a packet: every subscriber fails.
  const std::string big(8105, 'b');
  // 8105 bytes are counted as 8109 in the message, 4 more than the payload, which passes the limit
  // of 8108 by one. By default the failure becomes the status; with "collect" the call succeeds
  // and the report carries the error.
  p.publish("news", big, nullptr, &status);
  EXPECT_EQ(status, -115);
  const auto report = p.publish("news", big, R"({"on_failure":"collect"})", &status);
  EXPECT_EQ(status, 0);
  EXPECT_NE(report.find("publish payload of 8109 bytes exceeds the 8108-byte single-packet limit; nothing was sent"),
            std::string::npos);

  EXPECT_EQ(orv_mesh_unsubscribe_channel(p.sub, pub_id, "news"), 0);
  // The unsubscribe has taken effect by the next publish, which finds nobody to attempt.
  EXPECT_EQ(p.publish("news", "gone", nullptr, &status), R"({"attempted":0,"delivered":0,"errors":[]})");
}

TEST(ChannelCapi, TokenSubscription) {
  Pair p;
  const uint64_t pub_id = orv_mesh_node_id(p.pub);
  auto root = orv::identity::EntityKeypair::generate();
  // A root is the hex text of the issuing key's entity id; naming it makes the channel demand a
  // token.
  const std::string roots = R"({"name":"vault","token_roots":[")" + orv::hex::encode(root.entity_id().bytes) + R"("]})";
  ASSERT_EQ(orv_mesh_register_channel(p.pub, roots.c_str()), 0);
  EXPECT_EQ(orv_mesh_subscribe_channel(p.sub, pub_id, "vault"), -116);
  // The token ties together the issuer, the subscriber's entity id, the subscribe scope and the
  // hash of this one channel name.
  auto tok = *orv::identity::issue_token(root, 0, p.sub->node->identity().entity_id(), orv::identity::scope::kSubscribe,
                                         orv::wire::channel_hash("vault"), 60, 0);
  const auto bytes = tok.to_bytes();
  // The token is 169 bytes long: 168 of the same bytes give -121 and the full 169 are accepted
  // further down. A null token is refused even with length 0, unlike an empty payload.
  EXPECT_EQ(orv_mesh_subscribe_channel_with_token(p.sub, pub_id, "vault", bytes.data(), 168), -121);
  EXPECT_EQ(orv_mesh_subscribe_channel_with_token(p.sub, pub_id, "vault", bytes.data(), -1), -3);
  EXPECT_EQ(orv_mesh_subscribe_channel_with_token(p.sub, pub_id, "vault", nullptr, 0), -1);
  EXPECT_EQ(orv_mesh_subscribe_channel_with_token(p.sub, pub_id, "vault", bytes.data(), 169), 0);
  auto other = orv::identity::EntityKeypair::generate();
  // Made like the accepted token except for its issuer, which is not among the channel's roots.
  // The refusal is the same -116 as for bringing no token, although this subscriber has already
  // been let in.
  auto foreign = *orv::identity::issue_token(other, 0, p.sub->node->identity().entity_id(),
                                             orv::identity::scope::kSubscribe, orv::wire::channel_hash("vault"), 60, 0);
  const auto foreign_bytes = foreign.to_bytes();
  EXPECT_EQ(orv_mesh_subscribe_channel_with_token(p.sub, pub_id, "vault", foreign_bytes.data(), 169), -116);
}

}  // namespace
