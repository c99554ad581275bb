// Who may publish on a registered channel: the node's own announced
// capabilities against the channel's publish filter, then the token chain it
// holds for the channel, else the first usable publish token of its cache,
// against the channel's roots.
#include <gtest/gtest.h>

#include "identity/token_chain.h"
#include "mesh/discovery/announce.h"
#include "mesh/channel/channel_ops.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;
using identity::EntityKeypair;
using identity::PermissionToken;
namespace scope = identity::scope;

// Dereferences the parse result unchecked, so callers must pass a name that parses.
wire::ChannelName channel_named(std::string_view n) { return *wire::ChannelName::parse(n); }

// Issues a one-link token whose lifetime starts at `from` and runs `ttl` seconds. The default
// start is read anew at each call, so a token made without it is valid at once; a start far enough
// in the past yields an expired one.
PermissionToken rule_token(const EntityKeypair& issuer, const identity::EntityId& subject, uint32_t sc, uint64_t hash,
                      uint64_t ttl = 600, uint64_t from = identity::unix_now_secs()) {
  return *identity::issue_token(issuer, 0, subject, sc, hash, ttl, 0, from);
}

// One node with its own runtime, neither started nor paired with a peer. `rt` must stay declared
// before `node`, whose initializer uses it; the destructor body shuts the node down while both
// members still exist.
struct Publisher {
  TestRuntime rt;
  std::shared_ptr<MeshNode> node = build(rt, test_config(random_psk()));
  ~Publisher() { rt.block_on(node->shutdown()); }
  void register_channel(ChannelConfig c) { node->channels().channel_guard().ensure_registry().register_exact(std::move(c)); }
  // "" when allowed (nobody subscribes, so nothing is sent), else the error.
  std::string publish(std::string_view channel) {
    PublishConfig pc;
    pc.channel = channel_named(channel);
    // The `mesh::` qualifier is needed because this member function hides the free function of the
    // same name.
    auto r = rt.block_on(mesh::publish(node, pc, wire::SharedBytes::copy_of(std::vector<uint8_t>{1})));
    return r ? std::string() : r.error().to_string();
  }
};

// Filter and token refusals share this text, so a test can tell allowed from denied but not why;
// the case label printed on failure has to say which rule was meant.
constexpr const char* kDenied = "connection error: channel: publish denied by channel ACL";

// Publishes three times on one node, before, during and after the matching announcement, so a
// verdict remembered from an earlier publish would fail the test.
TEST(ChannelPublishRule, PublishFilterReadsTheAnnouncedCapabilities) {
  Publisher p;
  ChannelConfig c;
  c.name = channel_named("gpu-jobs");
  behavior::CapabilityFilter f;
  f.require_tags = {"gpu"};
  c.publish_caps = f;
  p.register_channel(c);
  EXPECT_EQ(p.publish("gpu-jobs"), kDenied);
  behavior::CapabilitySet caps;
  caps.add_tag("gpu");
  ASSERT_TRUE(p.rt.block_on(p.node->discovery().announcements().announce_capabilities(caps)));
  EXPECT_EQ(p.publish("gpu-jobs"), "");
  // An empty set replaces the earlier announcement, which takes the "gpu" tag away again.
  ASSERT_TRUE(p.rt.block_on(p.node->discovery().announcements().announce_capabilities(behavior::CapabilitySet{})));
  EXPECT_EQ(p.publish("gpu-jobs"), kDenied);
}

// All cases share one node, and each held chain replaces the one before. The case with nothing
// held must therefore stay first, since no later step removes a chain.
TEST(ChannelPublishRule, HeldChainDecidesTokenChannels) {
  Publisher p;
  const auto root = EntityKeypair::generate();
  const auto stranger = EntityKeypair::generate();
  const auto self = p.node->identity().entity_id();
  ChannelConfig c;
  c.name = channel_named("vault");
  // Listing a root is enough to make publishing need a token: `require_token` is left at its
  // default, yet the first case expects a denial.
  c.token_roots = {root.entity_id()};
  p.register_channel(c);
  const uint64_t hash = channel_named("vault").hash();
  struct Case {
    const char* what;
    std::optional<std::vector<PermissionToken>> chain;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"nothing held", std::nullopt, false},
      {"publish token from the root", std::vector{rule_token(root, self, scope::kPublish, hash)}, true},
      {"subscribe scope only", std::vector{rule_token(root, self, scope::kSubscribe, hash)}, false},
      {"another root", std::vector{rule_token(stranger, self, scope::kPublish, hash)}, false},
      {"another channel", std::vector{rule_token(root, self, scope::kPublish, channel_named("other").hash())}, false},
      {"issued to someone else", std::vector{rule_token(root, stranger.entity_id(), scope::kPublish, hash)}, false},
      {"empty chain", std::vector<PermissionToken>{}, false},
  };
  for (const auto& k : cases) {
    // An absent chain leaves the node untouched, while an empty one is held and must be refused.
    // Each chain is filed under vault's hash, even the token made for "other", so that case passes
    // only if the hash inside the token is checked too.
    if (k.chain) p.node->channels().channel_guard().hold_publish_chain(hash, *k.chain);
    EXPECT_EQ(p.publish("vault"), k.allowed ? "" : kDenied) << k.what;
  }
}

// Without a held chain the cache is searched under the channel, then under
// the wildcard key: the first token there that is a publish grant for this
// node, valid now, is presented.
TEST(ChannelPublishRule, CachedTokensByTheCachedTokenRule) {
  const auto root = EntityKeypair::generate();
  const uint64_t hash = channel_named("vault").hash();
  const uint64_t now = identity::unix_now_secs();
  // Makes one cached token from the root, the node's entity, the channel
  // hash and the time now.
  using F = PermissionToken (*)(const EntityKeypair&, const identity::EntityId&, uint64_t, uint64_t);
  // Cases hold functions instead of tokens because a token must name the node as its subject, and
  // each node is built only inside the loop below.
  struct Case {
    const char* what;
    std::vector<F> cached;
    bool allowed;
  };
  // These lambdas must capture nothing, or they would no longer convert to the function pointer
  // type F.
  const F exact_publish = [](const EntityKeypair& r, const identity::EntityId& self, uint64_t h, uint64_t) {
    return rule_token(r, self, scope::kPublish, h);
  };
  const F exact_subscribe = [](const EntityKeypair& r, const identity::EntityId& self, uint64_t h, uint64_t) {
    return rule_token(r, self, scope::kSubscribe, h);
  };
  // A wildcard grant carries the wildcard scope bit and channel hash 0, so the channel hash passed
  // in is ignored.
  const F wildcard_publish = [](const EntityKeypair& r, const identity::EntityId& self, uint64_t, uint64_t) {
    return rule_token(r, self, scope::kPublish | scope::kWildcard, 0);
  };
  const F wildcard_subscribe = [](const EntityKeypair& r, const identity::EntityId& self, uint64_t, uint64_t) {
    return rule_token(r, self, scope::kSubscribe | scope::kWildcard, 0);
  };
  // Starts an hour ago and lasts 60 seconds, so it ran out 3540 seconds before `t`.
  const F expired_publish = [](const EntityKeypair& r, const identity::EntityId& self, uint64_t h, uint64_t t) {
    return rule_token(r, self, scope::kPublish, h, 60, t - 3600);
  };
  // Ignores the given root and signs with a new key. The token is still a current publish grant
  // for this node, so the cache search selects it and the refusal comes from the check against the
  // channel's roots.
  const F stranger_root = [](const EntityKeypair&, const identity::EntityId& self, uint64_t h, uint64_t) {
    return rule_token(EntityKeypair::generate(), self, scope::kPublish, h);
  };
  // In the two "does not hide" cases the entry under the channel is unusable, so the search has to
  // go on to the wildcard key; stopping at the first key with an entry would deny them.
  const std::vector<Case> cases = {
      {"nothing cached", {}, false},
      {"a publish token for the channel", {exact_publish}, true},
      {"a wildcard publish token", {wildcard_publish}, true},
      {"a subscribe grant does not hide a wildcard publish token", {exact_subscribe, wildcard_publish}, true},
      {"subscribe grants only", {exact_subscribe, wildcard_subscribe}, false},
      {"an expired publish token", {expired_publish}, false},
      {"an expired one does not hide a wildcard publish token", {expired_publish, wildcard_publish}, true},
      {"a publish token from a root the channel does not list", {stranger_root}, false},
  };
  for (const auto& k : cases) {
    Publisher p;  // a fresh cache each time
    ChannelConfig c;
    c.name = channel_named("vault");
    c.token_roots = {root.entity_id()};
    p.register_channel(c);
    const auto self = p.node->identity().entity_id();
    for (F make : k.cached) p.node->channels().channel_guard().token_cache().install(make(root, self, hash, now));
    EXPECT_EQ(p.publish("vault"), k.allowed ? "" : kDenied) << k.what;
  }
  // A held chain comes first: a bad one is not rescued by a good cached token.
  Publisher p;
  ChannelConfig c;
  c.name = channel_named("vault");
  c.token_roots = {root.entity_id()};
  p.register_channel(c);
  const auto self = p.node->identity().entity_id();
  p.node->channels().channel_guard().token_cache().install(rule_token(root, self, scope::kPublish, hash));
  // Shows that the cached token is enough by itself, so the denial below can only come from the
  // held chain.
  EXPECT_EQ(p.publish("vault"), "");
  p.node->channels().channel_guard().hold_publish_chain(hash, {rule_token(root, self, scope::kSubscribe, hash)});
  EXPECT_EQ(p.publish("vault"), kDenied);
}

}  // namespace
}  // namespace orv::mesh
