#include "behavior/capability_view.h"

#include <gtest/gtest.h>

#include "behavior/capability_filter.h"
#include "behavior/fold.h"
#include "behavior/test_sets.h"

namespace orv::behavior {
namespace {

using testing::set_of;
using testing::texts;

// The publication of `caps` by `node` at `generation`, in entry class
// `class_id`, as the node converts an announcement.
FoldEnvelope publication(uint64_t node, uint64_t generation, CapabilitySet caps, uint64_t class_id = 0) {
  CapabilityAnnouncement a;
  a.node_id = node;
  a.version = generation;
  a.ttl_secs = 60;
  a.capabilities = std::move(caps);
  FoldEnvelope e = capability_entry_from_announcement(a, std::nullopt, 1);
  std::get<CapabilityEntry>(e.payload).class_id = class_id;
  return e;
}

TEST(BehaviorCapabilityView, DecodesItsSetOnceAndKeepsItsParts) {
  CapabilitySet set = set_of({"software.model.0.id=a", "software.model.0.context_length=4096"});
  HardwareCapabilities hw;
  hw.memory_gb = 64;
  set.with_hardware(hw);
  set.metadata()["team"] = "x";
  const CapabilityView view(set);
  EXPECT_EQ(view.set(), set);
  EXPECT_EQ(view.hardware().memory_gb, 64u);
  ASSERT_EQ(view.models().size(), 1u);
  EXPECT_EQ(view.models()[0].context_length, 4096u);
  ASSERT_EQ(view.sorted_tags().size(), set.tags().size());
  const auto& sorted = view.sorted_tags();
  for (size_t i = 0; i + 1 < sorted.size(); ++i) EXPECT_LT(*sorted[i], *sorted[i + 1]);
}

// The fold keeps each entry's view: a newer publication of a node replaces
// what every lookup reads, while a view already handed out stays as it was.
TEST(BehaviorCapabilityView, ANewerPublicationReplacesTheNodesView) {
  Fold fold(FoldKind::Capability);
  CapabilitySet v1 = set_of({"old", "hardware.memory_gb=16"});
  v1.metadata()["team"] = "one";
  ASSERT_TRUE(fold.apply(publication(7, 1, v1)));
  const auto before = node_view(fold, 7);
  ASSERT_TRUE(before);
  EXPECT_EQ(before, node_view(fold, 7));  // shared, not rebuilt per lookup
  EXPECT_EQ(before->hardware().memory_gb, 16u);

  CapabilitySet v2 = set_of({"new", "hardware.memory_gb=128"});
  v2.metadata()["team"] = "two";
  ASSERT_EQ(*fold.apply(publication(7, 2, v2)), ApplyOutcome::Replaced);
  const auto after = node_view(fold, 7);
  ASSERT_TRUE(after);
  EXPECT_EQ(texts(after->set()), (std::vector<std::string>{"hardware.memory_gb=128", "new"}));
  EXPECT_EQ(after->set().metadata().at("team"), "two");
  EXPECT_EQ(after->hardware().memory_gb, 128u);
  EXPECT_EQ(texts(before->set()), (std::vector<std::string>{"hardware.memory_gb=16", "old"}));

  // An older one is refused and changes nothing.
  ASSERT_EQ(*fold.apply(publication(7, 1, set_of({"older"}))), ApplyOutcome::Stale);
  EXPECT_EQ(node_view(fold, 7), after);
  // The tag set without metadata, as before.
  auto tags = node_tag_set(fold, 7);
  ASSERT_TRUE(tags);
  EXPECT_EQ(texts(*tags), texts(after->set()));
  EXPECT_TRUE(tags->metadata().empty());
  EXPECT_FALSE(node_view(fold, 8));
}

// A node with entries in several classes reads as the union of their tags
// and metadata, and scores on that union.
TEST(BehaviorCapabilityView, SeveralEntriesOfOneNodeMerge) {
  Fold fold(FoldKind::Capability);
  CapabilitySet a = set_of({"alpha", "hardware.memory_gb=32"});
  a.metadata()["a"] = "1";
  CapabilitySet b = set_of({"beta"});
  b.metadata()["b"] = "2";
  ASSERT_TRUE(fold.apply(publication(9, 1, a, 0)));
  ASSERT_TRUE(fold.apply(publication(9, 1, b, 5)));
  const auto view = node_view(fold, 9);
  ASSERT_TRUE(view);
  EXPECT_EQ(texts(view->set()), (std::vector<std::string>{"alpha", "beta", "hardware.memory_gb=32"}));
  EXPECT_EQ(view->set().metadata(), (CapabilitySet::Metadata{{"a", "1"}, {"b", "2"}}));
  CapabilityRequirement r;
  r.filter.require_tags = {"alpha", "beta"};
  r.prefer_more_memory = 1;
  EXPECT_EQ(CapabilityScorer(r).score(*view), 1.125f);
  EXPECT_EQ(r.score(*node_tag_set(fold, 9)), 1.125f);
}

}  // namespace
}  // namespace orv::behavior
