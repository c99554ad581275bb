// The inbound event hook between real nodes on loopback: what it is handed
// for events that reach the shard queues, which paths it never sees, and how
// per-peer states are kept (only for a sender whose entity is proven, bounded,
// most recently used first), plus the slot's install and remove.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;

struct HookedEvent {
  uint16_t channel_key;
  uint64_t origin;
  const InboundPeerState* state;
  std::string event;
  size_t queued_before;  // events already on the receiver's shards
};

class Recorder final : public InboundEventHook {
 public:
  explicit Recorder(std::shared_ptr<MeshNode> node = nullptr) : node_(std::move(node)) {}
  std::shared_ptr<InboundPeerState> new_peer_state() override {
    made_.fetch_add(1);
    return std::make_shared<InboundPeerState>();
  }
  void on_event(uint16_t key, uint64_t origin, InboundPeerState& peer, const wire::SharedBytes& event) override {
    size_t queued = 0;
    if (node_)
      for (uint16_t s = 0; s < node_->num_shards(); ++s) queued += node_->receive().shard_queues().queued(s);
    std::lock_guard lock(mu_);
    seen_.push_back({key, origin, &peer, std::string(reinterpret_cast<const char*>(event.data()), event.size()), queued});
  }
  std::vector<HookedEvent> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }
  size_t made() const { return made_.load(); }

 private:
  std::shared_ptr<MeshNode> node_;
  std::mutex mu_;
  std::vector<HookedEvent> seen_;
  std::atomic<size_t> made_{0};
};

wire::SharedBytes text(std::string_view s) {
  return wire::SharedBytes::copy_of(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
}

struct Two {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  std::shared_ptr<MeshNode> pub = build(rt, test_config(psk));
  std::shared_ptr<MeshNode> sub = build(rt, test_config(psk));
  Two() {
    pair_up(rt, sub, pub);
    pub->start(rt.runtime());
    sub->start(rt.runtime());
    ChannelConfig news;
    news.name = *wire::ChannelName::parse("news");
    pub->channels().channel_guard().ensure_registry().register_exact(std::move(news));
    EXPECT_TRUE(rt.block_on(membership_request(
        sub, MembershipRequest{pub->node_id(), *wire::ChannelName::parse("news"), true, std::nullopt, std::nullopt})));
  }
  ~Two() {
    rt.block_on(sub->shutdown());
    rt.block_on(pub->shutdown());
  }
  void publish(std::string_view payload) {
    PublishConfig pc;
    pc.channel = *wire::ChannelName::parse("news");
    auto r = rt.block_on(mesh::publish(pub, pc, text(payload)));
    ASSERT_TRUE(r);
    ASSERT_EQ(r->delivered, 1u);
  }
  size_t queued() {
    size_t n = 0;
    for (uint16_t s = 0; s < sub->num_shards(); ++s) n += sub->receive().shard_queues().queued(s);
    return n;
  }
};

TEST(InboundHook, SeesQueuedEventsWithKeyOriginAndPeerState) {
  Two t;
  auto hook = std::make_shared<Recorder>(t.sub);
  t.sub->receive().inbound_hook().install(hook);
  const uint16_t key = uint16_t(wire::channel_hash("news"));
  const uint64_t origin = t.pub->identity().origin_hash();

  // The publisher has proven nothing to the subscriber: each packet gets a
  // fresh state that is not kept.
  t.publish("a");
  t.publish("b");
  ASSERT_TRUE(eventually([&] { return hook->seen().size() == 2; }, 30s));
  auto seen = hook->seen();
  std::set<std::string> texts;
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(seen[i].channel_key, key);
    EXPECT_EQ(seen[i].origin, origin);
    EXPECT_EQ(seen[i].queued_before, i);  // called before its event is queued
    texts.insert(seen[i].event);
  }
  EXPECT_EQ(texts, (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(hook->made(), 2u);
  EXPECT_EQ(t.sub->receive().inbound_hook().kept_states(), 0u);
  ASSERT_TRUE(eventually([&] { return t.queued() == 2; }, 30s));

  // Once the publisher proves its entity, its origin names it: one state,
  // kept and handed to every later packet.
  ASSERT_TRUE(t.rt.block_on(t.pub->proofs().identity_proof_exchange(t.sub->node_id())));
  t.publish("c");
  t.publish("d");
  ASSERT_TRUE(eventually([&] { return hook->seen().size() == 4; }, 30s));
  seen = hook->seen();
  EXPECT_EQ(seen[2].state, seen[3].state);
  EXPECT_EQ(hook->made(), 3u);
  EXPECT_EQ(t.sub->receive().inbound_hook().kept_states(), 1u);
  ASSERT_TRUE(eventually([&] { return t.queued() == 4; }, 30s));

  // An inbox on the channel's stream takes the events: the hook is not called.
  auto inbox = t.sub->streams().open_stream_inbox(publish_stream_id(wire::channel_hash("news")), 8);
  ASSERT_TRUE(inbox);
  t.publish("e");
  auto item = inbox->recv_timeout(std::chrono::seconds(30));
  ASSERT_TRUE(item);
  EXPECT_EQ(hook->seen().size(), 4u);
  EXPECT_EQ(t.queued(), 4u);
  inbox.reset();

  // Removed: the events still queue, the hook hears nothing more.
  t.sub->receive().inbound_hook().remove(hook.get());
  EXPECT_EQ(t.sub->receive().inbound_hook().hook(), nullptr);
  EXPECT_EQ(t.sub->receive().inbound_hook().kept_states(), 0u);
  t.publish("f");
  ASSERT_TRUE(eventually([&] { return t.queued() == 5; }, 30s));
  EXPECT_EQ(hook->seen().size(), 4u);
}

TEST(InboundHookSlot, KeepsTheMostRecentStatesWithinItsBound) {
  InboundHookSlot slot(2);
  auto hook = std::make_shared<Recorder>();
  auto other = std::make_shared<Recorder>();
  slot.remove(other.get());  // not installed: nothing happens
  EXPECT_EQ(slot.hook(), nullptr);
  slot.install(hook);
  slot.remove(other.get());
  EXPECT_EQ(slot.hook(), hook);
  // Origins 1..3 name peers 10..30; 99 names none.
  auto peer_of = [](uint64_t origin) -> std::optional<uint64_t> {
    if (origin >= 1 && origin <= 3) return origin * 10;
    return std::nullopt;
  };
  auto one = slot.state_for(*hook, 1, peer_of);
  auto two = slot.state_for(*hook, 2, peer_of);
  EXPECT_EQ(slot.state_for(*hook, 1, peer_of), one);  // 1 is now the most recent
  auto three = slot.state_for(*hook, 3, peer_of);    // evicts 2
  EXPECT_EQ(slot.kept_states(), 2u);
  EXPECT_EQ(slot.state_for(*hook, 1, peer_of), one);
  EXPECT_EQ(slot.state_for(*hook, 3, peer_of), three);
  EXPECT_NE(slot.state_for(*hook, 2, peer_of), two);  // made again
  auto stranger = slot.state_for(*hook, 99, peer_of);
  EXPECT_NE(slot.state_for(*hook, 99, peer_of), stranger);
  EXPECT_EQ(slot.kept_states(), 2u);

  // A new hook starts with no states; a caller still holding the old one
  // gets fresh states that are not kept.
  slot.install(other);
  EXPECT_EQ(slot.kept_states(), 0u);
  EXPECT_NE(slot.state_for(*hook, 1, peer_of), one);
  EXPECT_EQ(slot.kept_states(), 0u);
  auto mine = slot.state_for(*other, 1, peer_of);
  EXPECT_EQ(slot.state_for(*other, 1, peer_of), mine);
  slot.install(nullptr);
  EXPECT_EQ(slot.hook(), nullptr);
  EXPECT_EQ(slot.kept_states(), 0u);
}

}  // namespace
}  // namespace orv::mesh
