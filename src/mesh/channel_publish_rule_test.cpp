// Who may publish on a registered channel: the node's own announced
// capabilities against the channel's publish filter, then the token chain it
// holds for the channel (before any cached token) against the channel's roots.
#include <gtest/gtest.h>

#include "identity/token_chain.h"
#include "mesh/announce.h"
#include "mesh/channel_ops.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;
using identity::EntityKeypair;
using identity::PermissionToken;
namespace scope = identity::scope;

// The parse result is dereferenced unchecked, so pass only names that parse.
wire::ChannelName name(std::string_view n) { return *wire::ChannelName::parse(n); }

PermissionToken token(const EntityKeypair& issuer, const identity::EntityId& subject, uint32_t sc, uint64_t hash) {
  return *identity::issue_token(issuer, 0, subject, sc, hash, 600, 0, identity::unix_now_secs());
}

// The runtime is declared before the node and so outlives it; the destructor body shuts the node
// down while both still exist.
struct Publisher {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node = build(rt, test_config(random_psk()));
  ~Publisher() { rt.block_on(node->shutdown()); }
  void register_channel(ChannelConfig c) { node->channel_guard().ensure_registry().register_exact(std::move(c)); }
  // "" when allowed (nobody subscribes, so nothing is sent), else the error.
  std::string publish(std::string_view channel) {
    PublishConfig pc;
    pc.channel = name(channel);
    auto r = rt.block_on(mesh::publish(node, pc, wire::SharedBytes::copy_of(std::vector<uint8_t>{1})));
    return r ? std::string() : r.error().to_string();
  }
};

// A failed filter and a failed token chain give this same text, so a test sees that a publish was
// denied but not by which rule. Each test therefore configures only one of the two.
constexpr const char* kDenied = "connection error: channel: publish denied by channel ACL";

TEST(ChannelPublishRule, PublishFilterReadsTheAnnouncedCapabilities) {
  Publisher p;
  ChannelConfig c;
  c.name = name("gpu-jobs");
  behavior::CapabilityFilter f;
  f.require_tags = {"gpu"};
  c.publish_caps = f;
  p.register_channel(c);
  EXPECT_EQ(p.publish("gpu-jobs"), kDenied);
  behavior::CapabilitySet caps;
  caps.add_tag("gpu");
  ASSERT_TRUE(p.rt.block_on(p.node->announcements().announce_capabilities(caps)));
  EXPECT_EQ(p.publish("gpu-jobs"), "");
  // An empty announcement replaces the earlier set instead of adding to it, so the tag is gone and
  // the next publish is denied again.
  ASSERT_TRUE(p.rt.block_on(p.node->announcements().announce_capabilities(behavior::CapabilitySet{})));
  EXPECT_EQ(p.publish("gpu-jobs"), kDenied);
}

// The cases share one node and run in order. The denials after the allowed case show that a newly
// held chain takes the place of the good one before it.
TEST(ChannelPublishRule, HeldChainDecidesTokenChannels) {
  Publisher p;
  const auto root = EntityKeypair::generate();
  const auto stranger = EntityKeypair::generate();
  const auto self = p.node->identity().entity_id();
  ChannelConfig c;
  c.name = name("vault");
  c.token_roots = {root.entity_id()};
  p.register_channel(c);
  const uint64_t hash = name("vault").hash();
  struct Case {
    const char* what;
    std::optional<std::vector<PermissionToken>> chain;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"nothing held", std::nullopt, false},
      {"publish token from the root", std::vector{token(root, self, scope::kPublish, hash)}, true},
      {"subscribe scope only", std::vector{token(root, self, scope::kSubscribe, hash)}, false},
      {"another root", std::vector{token(stranger, self, scope::kPublish, hash)}, false},
      {"another channel", std::vector{token(root, self, scope::kPublish, name("other").hash())}, false},
      {"issued to someone else", std::vector{token(root, stranger.entity_id(), scope::kPublish, hash)}, false},
      {"empty chain", std::vector<PermissionToken>{}, false},
  };
  for (const auto& k : cases) {
    // The case without a chain must come first, since nothing here takes a held chain away again.
    // An empty chain is different from none: it is handed to the guard and must be denied as well.
    if (k.chain) p.node->channel_guard().hold_publish_chain(hash, *k.chain);
    EXPECT_EQ(p.publish("vault"), k.allowed ? "" : kDenied) << k.what;
  }
}

}  // namespace
}  // namespace orv::mesh
