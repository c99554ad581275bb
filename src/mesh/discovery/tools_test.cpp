// Tools in capability sets and on the mesh: writing and reading them back,
// the listing over a capability fold with its node counts and JSON, the
// change records, and the watch on a real node (second publisher, a stalled
// consumer, closing).
#include "mesh/discovery/tools.h"

#include <gtest/gtest.h>

#include "mesh/discovery/announce.h"
#include "mesh/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;
using behavior::CapabilityEntry;
using behavior::CapabilitySet;
using behavior::Fold;
using behavior::FoldEnvelope;
using behavior::FoldKind;

// Copies the texts into owned strings, the element type that tools_from_tags takes a span of.
std::vector<std::string> texts_of(const CapabilitySet& s) {
  std::vector<std::string> out;
  for (auto t : s.sorted_texts()) out.emplace_back(t);
  return out;
}

// Applies an entry of `node` (class `cls`) with these tags and metadata.
void publish(Fold& fold, uint64_t node, std::vector<std::string> tags, std::map<std::string, std::string> md = {},
             uint64_t cls = 0, uint64_t generation = 1) {
  // With the defaults each call uses class 0 and generation 1, so the tests get separate entries
  // by varying the node or the class.
  CapabilityEntry e;
  e.class_id = cls;
  e.tags = std::move(tags);
  e.metadata = std::move(md);
  FoldEnvelope env;
  env.kind = static_cast<uint16_t>(FoldKind::Capability);
  env.publisher = node;
  env.generation = generation;
  env.ttl_secs = 300;
  env.payload = std::move(e);
  // A failed ASSERT leaves only this helper; the calling test runs on with the failure recorded.
  ASSERT_TRUE(fold.apply(env));
}

std::vector<ToolDescriptor> listed(const Fold& fold) {
  auto out = list_tools(fold, std::nullopt);
  // A throw ends the calling test with the listing's error text, which an ASSERT cannot do in a
  // function that returns a value.
  if (!out) throw std::runtime_error(out.error());
  return *out;
}

TEST(Tools, WrittenToolsReadBackWithTheirDefaults) {
  CapabilitySet s;
  s.metadata()["tool::x"] = "of no listed tool";
  s.metadata()["other"] = "not a tool field";
  // Belongs to a tool that is not in the new list, so set_tools is expected to drop it, while the
  // two keys above must survive.
  s.metadata()["tool::old::input_schema"] = "{}";
  // Left untouched, this record goes in at index 0 to show what the defaults look like after a
  // round trip; search follows at index 1.
  ToolJson blank;
  ToolJson search;
  search.tool_id = "search";
  search.name = "Search";
  search.version = "2.0.0";
  // The empty middle name checks that the comma-separated form keeps empty pieces on the way back.
  search.requirements = {"net", "", "disk"};
  search.estimated_time_ms = 40;
  search.stateless = false;
  search.input_schema = "{\"type\":\"object\"}";
  const ToolJson both[] = {blank, search};
  s.set_tools(both);
  std::vector<std::string> tags = texts_of(s);
  auto back = tools_from_tags(tags);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[0].name, "");
  EXPECT_EQ(back[0].version, "1.0.0");
  EXPECT_EQ(back[0].estimated_time_ms, 0u);
  EXPECT_FALSE(back[0].stateless);  // written as "false" by the default record
  EXPECT_EQ(back[1].tool_id, "search");
  EXPECT_EQ(back[1].requirements, (std::vector<std::string>{"net", "", "disk"}));
  EXPECT_EQ(back[1].estimated_time_ms, 40u);
  EXPECT_FALSE(back[1].input_schema);  // schemas live in the metadata
  EXPECT_EQ(s.metadata().at("tool::search::input_schema"), "{\"type\":\"object\"}");
  EXPECT_FALSE(s.metadata().contains("tool::old::input_schema"));
  // A key with no field part names no tool: replacing the list keeps it.
  EXPECT_EQ(s.metadata().at("tool::x"), "of no listed tool");

  // An empty list must clear the tool tags and leave the metadata keys that belong to no tool.
  s.set_tools({});
  EXPECT_TRUE(texts_of(s).empty());
  EXPECT_EQ(s.metadata(),
            (CapabilitySet::Metadata{{"other", "not a tool field"}, {"tool::x", "of no listed tool"}}));
}

TEST(Tools, IndexTextsAndFieldsOfTheTagScheme) {
  struct Case {
    std::vector<std::string> tags;
    std::vector<std::string> ids;  // tool ids read, in index order
  };
  // An empty id list means every tag was passed over, while {""} means a record was created
  // without a tool_id. "+2" and "2" meet at index 2, and 4294967296 is one past the largest index
  // that fits.
  const Case cases[] = {
      {{"software.tool.3.color=red"}, {""}},  // a record with every default
      {{"software.tool.+2.tool_id=a", "software.tool.2.name=n"}, {"a"}},
      {{"software.tool.-2.tool_id=a", "software.tool.2x.tool_id=b", "software.tool.4294967296.tool_id=c"}, {}},
      {{"software.tool.4294967295.tool_id=max", "software.tool.0.tool_id=zero"}, {"zero", "max"}},
      {{"hardware.tool.0.tool_id=a", "software.toolbox.0.tool_id=b", "software.tool.0tool_id=c"}, {}},
      {{"software.tool..tool_id=a", "software.tool.+.tool_id=b"}, {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> ids;
    for (const auto& t : tools_from_tags(c.tags)) ids.push_back(t.tool_id);
    EXPECT_EQ(ids, c.ids) << c.tags.front();
  }
  // Values the reader cannot use: "yes" is not "true" and gives false, "9x" leaves the time at 0,
  // and an empty requires gives no names, not one empty name.
  const std::vector<std::string> fields = {"software.tool.1.stateless=yes", "software.tool.1.estimated_time_ms=9x",
                                           "software.tool.1.requires="};
  auto t = tools_from_tags(fields);
  ASSERT_EQ(t.size(), 1u);
  EXPECT_FALSE(t[0].stateless);
  EXPECT_EQ(t[0].estimated_time_ms, 0u);
  EXPECT_TRUE(t[0].requirements.empty());
  // The optional plus is accepted in a value as well as in an index.
  const std::vector<std::string> plus = {"software.tool.0.estimated_time_ms=+7"};
  EXPECT_EQ(tools_from_tags(plus)[0].estimated_time_ms, 7u);
}

TEST(Tools, ListingCountsDistinctNodesPerSlotInByteOrder) {
  Fold fold(FoldKind::Capability);
  EXPECT_EQ(tools_json(listed(fold)), "[]");
  // The tags text splits into " web ", "", " fast" and "", of which two survive trimming.
  const std::map<std::string, std::string> search_md = {{"tool::search::tags", " web ,, fast,"},
                                                        {"tool::search::streaming", "true"}};
  publish(fold, 1, {"software.tool.0.tool_id=search", "software.tool.0.version=1.0.0"}, search_md);
  publish(fold, 2, {"software.tool.0.tool_id=search", "software.tool.0.version=1.0.0"}, search_md);
  // The same node under a second class: one node still.
  publish(fold, 2, {"software.tool.0.tool_id=search", "software.tool.0.version=1.0.0"}, {}, 7);
  // Node 3 publishes two tools in one entry, and its search gets a slot of its own because the
  // version differs.
  publish(fold, 3,
          {"software.tool.0.tool_id=search", "software.tool.0.version=1.1.0", "software.tool.1.tool_id=se",
           "software.tool.1.stateless=false"},
          {{"tool::se::streaming", "1"}, {"tool::se::pricing_terms", "free"}, {"tool::se::output_schema", "{}"}});
  auto tools = listed(fold);
  ASSERT_EQ(tools.size(), 3u);
  // "se" is a prefix of "search", so it sorts first although its index was 1.
  EXPECT_EQ(tools[0].tool_id, "se");
  EXPECT_EQ(tools[1].version, "1.0.0");
  // Three entries feed this slot, from nodes 1, 2 and 2 again, which makes two distinct nodes.
  EXPECT_EQ(tools[1].node_count, 2u);
  EXPECT_EQ(tools[2].version, "1.1.0");
  EXPECT_EQ(tools[2].node_count, 1u);
  EXPECT_TRUE(tools[0].streaming);
  // The schema comes out as a quoted string, not as embedded JSON, and the absent description and
  // input_schema as null.
  EXPECT_EQ(tools_json({tools[0]}),
            "[{\"tool_id\":\"se\",\"name\":\"\",\"version\":\"1.0.0\",\"description\":null,\"input_schema\":null,"
            "\"output_schema\":\"{}\",\"requires\":[],\"estimated_time_ms\":0,\"stateless\":false,\"streaming\":true,"
            "\"tags\":[],\"pricing_terms\":\"free\",\"node_count\":1}]");
  const auto& search = tools[1];
  // The last entry visited supplies the descriptor, and the class 7 entry has no metadata, so this
  // expectation also needs a class 0 entry to be visited last.
  EXPECT_EQ(search.tags, (std::vector<std::string>{"web", "fast"}));
  EXPECT_FALSE(search.streaming);  // "true" is not the digit 1
}

TEST(Tools, MatchersFilterEntriesAndARegexIsRefused) {
  Fold fold(FoldKind::Capability);
  publish(fold, 1, {"gpu", "software.tool.0.tool_id=a"});
  publish(fold, 2, {"software.tool.0.tool_id=b"});
  // Only the value is set, so the matcher keeps its default kind. Node 1's entry passes on its
  // "gpu" tag and brings its tool along, though the tool's own tag does not match; node 2's entry
  // has no such tag.
  behavior::TagMatcher exact;
  exact.value = "gpu";
  auto only = list_tools(fold, exact);
  ASSERT_TRUE(only);
  ASSERT_EQ(only->size(), 1u);
  EXPECT_EQ((*only)[0].tool_id, "a");
  behavior::TagMatcher regex;
  regex.kind = behavior::TagMatcher::Kind::Regex;
  regex.pattern = "g.*";
  // The pattern would fit "gpu", yet the call must return an error and not an empty or unfiltered
  // list.
  auto refused = list_tools(fold, regex);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().starts_with(
      "MeshNode::list_tools given a matcher this binary can't evaluate: TagMatcher::Regex { pattern: \"g.*\" }"))
      << refused.error();
  // The message also has to name the matcher kinds that can be used instead.
  EXPECT_NE(refused.error().find("Exact / Prefix / Axis / AxisKey / VersionRange"), std::string::npos);
}

TEST(Tools, ChangesComeAddedRemovedThenCountsWithSortedKeys) {
  auto slot = [](const char* id, const char* version) {
    ToolDescriptor d;
    d.tool_id = id;
    d.version = version;
    d.node_count = 1;
    return d;
  };
  ToolDescriptor a = slot("t", "1.0.0");
  ToolDescriptor b = a;
  b.version = "1.1.0";
  ToolDescriptor c = slot("u", "1.0.0");
  ToolDescriptor c2 = c;
  c2.node_count = 2;
  ToolDescriptor c_renamed = c;
  c_renamed.name = "other";
  // From t 1.0.0 and u on one node to t 1.1.0 and u on two nodes: the version change gives an
  // added and a removed slot, and the count change gives the third record.
  auto changes = diff_tools({a, c}, {b, c2});
  ASSERT_EQ(changes.size(), 3u);
  EXPECT_EQ(changes[0].kind, ToolListChange::Kind::Added);
  EXPECT_EQ(changes[0].descriptor.version, "1.1.0");
  EXPECT_EQ(changes[1].kind, ToolListChange::Kind::Removed);
  EXPECT_EQ(changes[2].kind, ToolListChange::Kind::NodeCountChanged);
  // The descriptor is the new one with count 2, so the old count is found only in prev_node_count.
  EXPECT_EQ(changes[2].prev_node_count, 1u);
  EXPECT_EQ(changes[2].to_json(),
            "{\"descriptor\":{\"description\":null,\"estimated_time_ms\":0,\"input_schema\":null,\"name\":\"\","
            "\"node_count\":2,\"output_schema\":null,\"requires\":[],\"stateless\":true,\"streaming\":false,"
            "\"tags\":[],\"tool_id\":\"u\",\"version\":\"1.0.0\"},\"prev_node_count\":1,\"type\":\"node_count_changed\"}");
  // The key depends on the kind: an Added record omits it and does not write 0.
  EXPECT_EQ(changes[0].to_json().find("prev_node_count"), std::string::npos);
  // Another field changing with the same count is no change.
  EXPECT_TRUE(diff_tools({c}, {c_renamed}).empty());
}

// ---- the watch on a real node ----

class ToolWatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    node = build(rt, test_config(random_psk()));
    node->start(rt.runtime());
  }
  // Also runs after the last test below has shut the node down itself, so shutdown has to bear a
  // second call.
  void TearDown() override { rt.block_on(node->shutdown()); }

  // Indexes an announcement of a fresh node publishing these tools.
  uint64_t publisher(std::vector<std::string> tags) {
    // A new key pair gives a new node id, so each call raises a slot's node count even when the
    // tags are the same.
    const auto kp = identity::EntityKeypair::generate();
    behavior::CapabilityAnnouncement a;
    a.node_id = identity::derive_node_id(kp.entity_id());
    a.entity_id = kp.entity_id();
    a.version = 1;
    a.timestamp_ns = Clock::system()->wall_ns();
    a.ttl_secs = 300;
    for (auto& t : tags) a.capabilities.insert_parsed(std::move(t));
    // Signing comes after the last field is set, so that the signature is made over the finished
    // announcement.
    a.sign(kp);
    // Read out before the announcement is moved away on the next line.
    const uint64_t id = a.node_id;
    node->discovery().announcements().index_announcement(std::move(a), true);
    return id;
  }
  std::optional<ToolListChange> next(const ToolWatch& w, std::chrono::milliseconds wait = 5000ms) {
    // The outer result is empty when the time ran out, the inner one when the channel has ended.
    // Both become nullopt, so a caller cannot tell a quiet watch from a closed one.
    auto got = rt.block_on(with_timeout(w.next(), wait));
    if (!got || !*got) return std::nullopt;
    return std::move(**got);
  }

  // Declared before the node so that it is destroyed after it: members go in reverse order.
  TestRuntime rt;
  std::shared_ptr<MeshNode> node;
};

TEST_F(ToolWatchTest, ASecondPublisherIsOneNodeCountChange) {
  // Published before the watch starts, so it belongs to the first snapshot and is not reported as
  // Added.
  publisher({"software.tool.0.tool_id=search"});
  auto watch = start_tools_watch(rt.runtime(), node, 0);  // 0: no interval
  publisher({"software.tool.0.tool_id=search"});
  auto change = next(watch);
  ASSERT_TRUE(change);
  EXPECT_EQ(change->kind, ToolListChange::Kind::NodeCountChanged);
  EXPECT_EQ(change->prev_node_count, 1u);
  EXPECT_EQ(change->descriptor.node_count, 2u);
  EXPECT_FALSE(next(watch, 300ms));  // nothing else came of it
  watch.close();
  EXPECT_FALSE(next(watch, 2000ms));
}

TEST_F(ToolWatchTest, AnUnreadConsumerStallsTheTaskAtCapacityAndLosesNothing) {
  // The short interval keeps making ticks due while the consumer reads nothing.
  auto watch = start_tools_watch(rt.runtime(), node, 50);
  std::vector<std::string> tags;
  // One announcement with 300 tools gives 300 Added changes, 44 more than the queue holds: one
  // waits in send and 43 behind it.
  for (int i = 0; i < 300; ++i) tags.push_back("software.tool." + std::to_string(i) + ".tool_id=t" + std::to_string(i));
  publisher(tags);
  // A full queue is the sign that the task has filled every place and can add no more until
  // something is read.
  ASSERT_TRUE(eventually([&] { return watch.queued() == kToolWatchCapacity; }));
  // Interval ticks meanwhile find no room and add nothing.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(watch.queued(), kToolWatchCapacity);
  std::set<std::string> seen;
  // Each read frees a place for a waiting change. Ids are collected in a set because changes come
  // in byte order (t0, t1, t10), not in index order.
  while (seen.size() < 300) {
    auto change = next(watch);
    ASSERT_TRUE(change) << seen.size();
    EXPECT_EQ(change->kind, ToolListChange::Kind::Added);
    // A failed insert would mean that the same tool was reported twice.
    EXPECT_TRUE(seen.insert(change->descriptor.tool_id).second);
  }
  // Refreshes after the stall compare with the replaced snapshot and find no difference.
  EXPECT_FALSE(next(watch, 300ms));
}

TEST_F(ToolWatchTest, ClosingEndsAPendingReadAndNodeShutdownEndsTheWatch) {
  auto watch = start_tools_watch(rt.runtime(), node, std::nullopt);
  // Spawned so that the read can wait while this thread closes the watch; the pause gives it time
  // to get there.
  auto pending = rt.spawn(watch.next());
  std::this_thread::sleep_for(100ms);
  watch.close();
  EXPECT_FALSE(pending.get());

  auto second = start_tools_watch(rt.runtime(), node, std::nullopt);
  publisher({"software.tool.0.tool_id=before"});
  // Receiving a change first shows that this watch was working before the node is shut down.
  ASSERT_TRUE(next(second));
  // Nobody calls close() on this watch: the shutdown signal ends the task, which closes the change
  // channel on its way out.
  rt.block_on(node->shutdown());
  EXPECT_FALSE(next(second, 3000ms));  // ended, not hanging
}

}  // namespace
}  // namespace orv::mesh
