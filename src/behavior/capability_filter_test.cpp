/*
 * Follows capabilities from a node's announcement to a search result: an announcement is converted
 * to a fold envelope, applied to a fold, and looked up again through the fold's index and the node
 * search. Filters and scores are also run straight on tag sets, since the two routes can judge one
 * node differently, and the tests pin down where they do. Tests that need a fold build their own,
 * so no entries carry over from one to the next. Expected node lists are written in rising order
 * of id.
 */
#include "behavior/capability_filter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "behavior/capability_view.h"
#include "behavior/test_sets.h"

namespace orv::behavior {
namespace {

using testing::set_of;

// Version 1 reaches the fold as generation 1, so two announcements built here for one node do not
// outrank each other.
CapabilityAnnouncement announcement(uint64_t node, CapabilitySet caps) {
  CapabilityAnnouncement a;
  a.node_id = node;
  a.version = 1;
  a.ttl_secs = 60;
  a.capabilities = std::move(caps);
  return a;
}

// Indexes an announcement as the node does: converted, then applied.
void index_node(Fold& fold, uint64_t node, CapabilitySet caps) {
  // On failure ASSERT_TRUE leaves this helper, not the calling test, which goes on. A true result
  // means that apply gave an outcome; that may be Stale as well as Inserted.
  ASSERT_TRUE(fold.apply(capability_entry_from_announcement(announcement(node, std::move(caps)), std::nullopt, 1)));
}

// The first VRAM size becomes the primary GPU and the rest go to additional_gpus: {24, 16, 16}
// gives a primary of 24 GB and two more of 16. An empty list leaves the primary GPU unset.
HardwareCapabilities gpus(uint32_t memory, std::vector<uint32_t> vram, GpuVendor vendor = GpuVendor::Nvidia) {
  HardwareCapabilities hw;
  hw.memory_gb = memory;
  for (size_t i = 0; i < vram.size(); ++i) {
    GpuInfo g;
    g.vendor = vendor;
    g.vram_gb = vram[i];
    if (i == 0) {
      hw.gpu = g;
    } else {
      hw.additional_gpus.push_back(g);
    }
  }
  return hw;
}

TEST(BehaviorCapabilityEntry, FromAnnouncement) {
  // By default the announcement has made no hops. Its lifetime is 120 s, not the helper's 60, and
  // the ttl checks below count from that; timestamps and wall time are in nanoseconds.
  auto convert = [](const CapabilitySet& caps, uint8_t hops = 0, uint64_t ts = 0, uint64_t wall = 1) {
    CapabilityAnnouncement a = announcement(7, caps);
    a.hop_count = hops;
    a.timestamp_ns = ts;
    a.ttl_secs = 120;
    return capability_entry_from_announcement(a, std::nullopt, wall);
  };
  // Plain auto returns a copy, so the entry outlives the temporary envelope it was read from.
  auto entry = [](const FoldEnvelope& e) { return std::get<CapabilityEntry>(e.payload); };
  EXPECT_FALSE(entry(convert(CapabilitySet{})).hardware);

  // Only memory: a summary without GPU facts.
  CapabilitySet mem;
  mem.with_hardware(gpus(64, {}));
  auto h = entry(convert(mem)).hardware;
  ASSERT_TRUE(h);
  EXPECT_EQ(*h, (HardwareSummary{std::nullopt, 0, 64u, std::nullopt}));

  // Tags carry the primary GPU only.
  CapabilitySet one_gpu;
  one_gpu.with_hardware(gpus(0, {24}));
  // Memory of 0 GB comes back as no value, not as 0.
  EXPECT_EQ(*entry(convert(one_gpu)).hardware, (HardwareSummary{"nvidia", 1, std::nullopt, 24u}));

  // An empty name after the prefix still counts as a region. Where a set has several region tags
  // one value is kept: the empty one before eu, and eu before us.
  CapabilitySet regions = set_of({"scope:region:", "scope:region:eu", "x"});
  EXPECT_EQ(entry(convert(regions)).region, "");
  EXPECT_EQ(entry(convert(set_of({"scope:region:eu", "scope:region:us"}))).region, "eu");
  // This text stops short of the full prefix, so the region stays unset, which differs from the
  // empty region above.
  EXPECT_FALSE(entry(convert(set_of({"scope:regio"}))).region);
  // Tags come sorted, whatever the set's order.
  EXPECT_EQ(entry(convert(set_of({"b", "a", "c"}))).tags, (std::vector<std::string>{"a", "b", "c"}));

  auto env = convert(CapabilitySet{});
  EXPECT_EQ(env.kind, 1);
  EXPECT_EQ(env.generation, 1u);
  EXPECT_EQ(env.signature, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(env.ttl_secs, 120u);
  // Relayed and 100 s old: the 70 s beyond the first 30 are taken off.
  const uint64_t ts = 1'700'000'000'000'000'000ull;
  EXPECT_EQ(convert(CapabilitySet{}, 1, ts, ts + 100'000'000'000ull).ttl_secs, 50u);
  // With no hops the age does not matter, and the full 120 s remain.
  EXPECT_EQ(convert(CapabilitySet{}, 0, ts, ts + 100'000'000'000ull).ttl_secs, 120u);
  // The part beyond the first 30 s is less than one whole second, so nothing is taken off.
  EXPECT_EQ(convert(CapabilitySet{}, 1, ts, ts + 30'999'999'999ull).ttl_secs, 120u);
  // 1000 s of age would take off 970 s; the lifetime stops at 0 and does not wrap around below it.
  EXPECT_EQ(convert(CapabilitySet{}, 1, ts, ts + 1000'000'000'000ull).ttl_secs, 0u);
  // A timestamp 5 ns ahead of the wall clock counts as no age. Unsigned subtraction would
  // otherwise give a huge age and end the entry at once.
  EXPECT_EQ(convert(CapabilitySet{}, 1, ts, ts - 5).ttl_secs, 120u);
  EXPECT_EQ(convert(CapabilitySet{}, 1, ts, ts).published_at_unix_us, ts / 1000);

  Fold fold(FoldKind::Capability);
  auto v0 = announcement(9, CapabilitySet{});
  v0.version = 0;
  auto v1 = v0;
  v1.version = 1;
  EXPECT_EQ(*fold.apply(capability_entry_from_announcement(v0, std::nullopt, 1)), ApplyOutcome::Inserted);
  // Versions 0 and 1 rank alike: once version 0 is in, version 1 is not newer and is turned away
  // as stale.
  EXPECT_EQ(*fold.apply(capability_entry_from_announcement(v1, std::nullopt, 1)), ApplyOutcome::Stale);
}

TEST(BehaviorCapabilityEntry, HardwareSummary) {
  // Summarised straight from the record, every GPU counts: 1 + 2 = 3 cards and 24 + 16 + 16 = 56
  // GB. The route through tags would keep the primary card alone.
  EXPECT_EQ(*summarize_hardware(gpus(0, {24, 16, 16})), (HardwareSummary{"nvidia", 3, std::nullopt, 56u}));
  // Additional GPUs without a primary one and without memory: no summary.
  HardwareCapabilities extra_only;
  extra_only.additional_gpus.resize(2);
  EXPECT_FALSE(summarize_hardware(extra_only));
  // Known memory is enough for a summary. The two additional GPUs are then counted, the vendor
  // stays unset without a primary GPU, and their VRAM adds up to 0, not to an absent value.
  extra_only.memory_gb = 8;
  EXPECT_EQ(*summarize_hardware(extra_only), (HardwareSummary{std::nullopt, 2, 8u, 0u}));
  // Both totals stop at their type's maximum: 300 cards give 255, where a wrapped uint8_t would
  // show 44, and the VRAM sum stays at 4294967295. An unknown vendor is still named, unlike a
  // missing one.
  HardwareCapabilities many = gpus(1, std::vector<uint32_t>(300, 4294967295u), GpuVendor::Unknown);
  EXPECT_EQ(*summarize_hardware(many), (HardwareSummary{"unknown", 255, 1u, 4294967295u}));
}

TEST(BehaviorCapabilityFilter, Matches) {
  struct Row {
    CapabilityFilter f;
    CapabilitySet set;
    bool expected;
  };
  auto f_tags = [](std::vector<std::string> t) {
    CapabilityFilter f;
    f.require_tags = std::move(t);
    return f;
  };
  auto f_models = [](std::vector<std::string> m) {
    CapabilityFilter f;
    f.require_models = std::move(m);
    return f;
  };
  CapabilityFilter mem16;
  mem16.min_memory_gb = 16;
  CapabilityFilter gpu;
  gpu.require_gpu = true;
  CapabilityFilter vram24;
  vram24.min_vram_gb = 24;
  CapabilityFilter ctx8k;
  ctx8k.min_context_length = 8192;
  CapabilityFilter vendor;
  vendor.gpu_vendor = GpuVendor::Nvidia;
  CapabilityFilter image;
  image.require_modalities = {Modality::Image, Modality::Code};
  CapabilityFilter tool;
  tool.require_tools = {"web"};
  // Required tags and models are compared by their parts, so ':' and '=' are alike there, but the
  // vendor row with ':' fails. A model id needs exactly one part between "model." and ".id", hence
  // a.b fails. The GPU criterion takes the bare hardware.gpu tag, not a vendor tag or the value
  // yes. Minimums include the bound, and a value that is not a number fails. All listed models and
  // modalities must be present, though different models may supply the modalities.
  const Row rows[] = {
      {CapabilityFilter{}, set_of({}), true},
      {f_tags({"hardware.gpu=1"}), set_of({"hardware.gpu:1"}), true},
      {f_tags({"hardware.gpu=1"}), set_of({"hardware.gpu"}), false},
      {f_tags({""}), set_of({"x"}), false},
      {f_tags({"scope:x", "legacy"}), set_of({"scope:x", "legacy"}), true},
      {f_models({"llama"}), set_of({"software.model.7.id=llama"}), true},
      {f_models({"llama"}), set_of({"software.model.7.id:llama"}), true},
      {f_models({"llama"}), set_of({"software.model.a.b.id=llama"}), false},
      {f_models({"llama"}), set_of({"hardware.model.0.id=llama"}), false},
      {f_models({"alpha", "beta"}), set_of({"software.model.0.id=alpha"}), false},
      {tool, set_of({"software.tool.x.tool_id=web"}), true},
      {mem16, set_of({"hardware.memory_gb=sixteen"}), false},
      {mem16, set_of({"hardware.memory_gb=16"}), true},
      {mem16, set_of({"hardware.memory_gb:15"}), false},
      {gpu, set_of({"hardware.gpu.vendor=nvidia"}), false},
      {gpu, set_of({"hardware.gpu=yes"}), false},
      {gpu, set_of({"hardware.gpu"}), true},
      {vendor, set_of({"hardware.gpu.vendor:nvidia"}), false},
      {vendor, set_of({"hardware.gpu.vendor=nvidia"}), true},
      {vram24, set_of({"hardware.gpu.vram_gb=16"}), false},
      {vram24, set_of({"hardware.gpu.vram_gb=24"}), true},
      {ctx8k, set_of({}), false},
      {ctx8k, set_of({"software.model.0.context_length=32768"}), true},
      {image, set_of({"software.model.0.modalities=image", "software.model.1.modalities=code"}), true},
      {image, set_of({"software.model.0.modalities=image"}), false},
  };
  for (size_t i = 0; i < std::size(rows); ++i) {
    // The printed number is the row's place in the table, counted from 0.
    EXPECT_EQ(rows[i].f.matches(rows[i].set), rows[i].expected) << i;
    // A set parsed beforehand is judged the same.
    EXPECT_EQ(rows[i].f.matches(CapabilityView(rows[i].set)), rows[i].expected) << i;
  }
}

// The score of a set, checked to be the same from its parsed view, alone
// and through a prepared scorer.
float score_all_ways(const CapabilityRequirement& r, const CapabilitySet& set) {
  const float direct = r.score(set);
  const CapabilityView view(set);
  const float viewed = r.score(view);
  const float prepared = CapabilityScorer(r).score(view);
  // NaN is unequal even to itself, so it needs its own branch. Other scores must be exactly equal,
  // not just close, since callers may use any of the three ways.
  EXPECT_TRUE(std::isnan(direct) ? std::isnan(viewed) : direct == viewed) << direct << " " << viewed;
  EXPECT_TRUE(std::isnan(direct) ? std::isnan(prepared) : direct == prepared) << direct << " " << prepared;
  return direct;
}

TEST(BehaviorCapabilityFilter, Score) {
  CapabilityRequirement r;
  // A requirement that asks for nothing scores 1.0, the base to which preferences add.
  EXPECT_EQ(score_all_ways(r, set_of({})), 1.0f);
  r.filter.require_gpu = true;
  // A failed filter gives 0 whatever the preferences are.
  EXPECT_EQ(score_all_ways(r, set_of({})), 0.0f);
  r.filter = {};
  r.prefer_more_memory = 1;
  // The bonus is capped: 64 GB adds 0.25, and at that rate 512 GB would add 2, yet it adds 1.0.
  EXPECT_EQ(score_all_ways(r, set_of({"hardware.memory_gb=512"})), 2.0f);
  EXPECT_EQ(score_all_ways(r, set_of({"hardware.memory_gb=64"})), 1.25f);
  r = {};
  r.prefer_more_vram = 2;
  EXPECT_EQ(score_all_ways(r, set_of({"hardware.gpu.vram_gb=40"})), 2.0f);
  r = {};
  r.prefer_faster_inference = 1;
  // A slower model beside a fast one does not pull the score down: 250 tokens per second alone
  // gives 1.25, and with 1500 present the bonus reaches 1.0.
  EXPECT_EQ(
      score_all_ways(r, set_of({"software.model.0.tokens_per_sec=250", "software.model.1.tokens_per_sec=1500"})),
      2.0f);
  EXPECT_EQ(score_all_ways(r, set_of({"software.model.0.tokens_per_sec=250"})), 1.25f);
  // With no speed known the preference adds nothing and costs nothing.
  EXPECT_EQ(score_all_ways(r, set_of({})), 1.0f);
  r = {};
  r.prefer_loaded_models = 1;
  // One of three models is loaded, so the bonus is 1/3. Model 1 counts although it has no id tag.
  // A third has no exact float value, hence the tolerant comparison.
  EXPECT_FLOAT_EQ(
      score_all_ways(r, set_of({"software.model.0.id=a", "software.model.1.loaded=true", "software.model.2.id=c"})),
      1.0f + 1.0f / 3.0f);
  r = {};
  // Negative and NaN weights count as no preference; used as they are, they would lower the score
  // or turn it into NaN.
  r.prefer_more_memory = -5;
  r.prefer_more_vram = NAN;
  EXPECT_EQ(score_all_ways(r, set_of({"hardware.memory_gb=512", "hardware.gpu.vram_gb=80"})), 1.0f);
}

TEST(BehaviorCapabilityIndex, QueriesAndNodeSearch) {
  Fold fold(FoldKind::Capability);
  CapabilitySet a = set_of({"hardware.gpu:1", "software.model.0.id=alpha", "software.tool.0.tool_id=web"});
  CapabilitySet b;
  b.with_hardware(gpus(16, {24}));  // replaces hardware tags, so first
  for (const char* t : {"hardware.gpu=1", "software.model.0.id=alpha", "software.model.1.id=beta"}) {
    b.insert_parsed(t);
  }
  b.with_region_scope("eu");
  CapabilitySet c = set_of({"software.model.0.id=beta"});
  c.with_hardware(gpus(128, {24, 24}));  // tags carry the primary GPU only
  // Nodes go in by falling id, so a rising answer cannot come from insertion order.
  index_node(fold, 30, a);
  index_node(fold, 20, b);
  index_node(fold, 10, c);

  auto query = [&](const CapabilityIndexQuery& q) {
    std::vector<uint64_t> ids;
    fold.read_indexed([&](const FoldEntries& e, const CapabilityIndex& index) {
      // The answer may point into the index itself and is valid only under the fold's locks, so
      // the ids are copied out inside the callback.
      const KeySetRef answer = index.query(e, q);
      for (const EntryKey& k : answer.get()) ids.push_back(k.id);
    });
    // The key sets are unordered, so the ids are sorted before comparison.
    std::sort(ids.begin(), ids.end());
    return ids;
  };
  using V = std::vector<uint64_t>;
  EXPECT_EQ(query({}), (V{10, 20, 30}));
  CapabilityIndexQuery class0;
  // Class 0 is a set criterion, not an unset one. The converted entries are all in class 0, so the
  // answer is the same as for the empty query.
  class0.class_id = 0;
  EXPECT_EQ(query(class0), (V{10, 20, 30}));
  CapabilityIndexQuery missing;
  // No entry has the tag "nobody", so the query ends empty before it looks at the state.
  missing.required_tags = {"nobody", "hardware.gpu=1"};
  missing.state = 0;
  EXPECT_EQ(query(missing), V{});
  CapabilityIndexQuery groups;
  // The empty group sets no condition, so model:alpha alone decides.
  groups.tag_groups = {{"model:alpha"}, {}};
  EXPECT_EQ(query(groups), (V{20, 30}));
  // Within one group the sets are joined: {20, 30} and {10, 20} give all three nodes. As two
  // groups, below, they are intersected and leave node 20.
  groups.tag_groups = {{"model:alpha", "model:beta"}};
  EXPECT_EQ(query(groups), (V{10, 20, 30}));
  groups.tag_groups = {{"model:alpha"}, {"model:beta"}};
  EXPECT_EQ(query(groups), (V{20}));
  groups.tag_groups = {{"model:none"}};
  EXPECT_EQ(query(groups), V{});
  CapabilityIndexQuery region;
  region.region = "eu";
  EXPECT_EQ(query(region), (V{20}));
  region.state = 0;
  // Node 20 has the '=' form and node 30 the ':' form, so both pass this criterion, and the region
  // then leaves node 20.
  region.any_tags = {"hardware.gpu=1", "hardware.gpu:1"};
  EXPECT_EQ(query(region), (V{20}));
  CapabilityIndexQuery state;
  state.state = 3;
  EXPECT_EQ(query(state), V{});
  CapabilityIndexQuery one_tag;
  one_tag.required_tags = {"hardware.gpu=1"};
  fold.read_indexed([&](const FoldEntries& e, const CapabilityIndex& index) {
    // A single required tag is answered by the index's own set, without a copy.
    EXPECT_TRUE(index.query(e, one_tag).is_borrowed());
  });
  CapabilityIndexQuery dup = one_tag;
  // Repeating the tag gives up the short cut, but intersecting a set with itself must not change
  // the answer.
  dup.required_tags.push_back("hardware.gpu=1");
  dup.any_tags = {"hardware.gpu=1", "hardware.gpu=1"};
  EXPECT_EQ(query(dup), (V{20}));

  CapabilityFilter f;
  f.require_tags = {"hardware.gpu=1"};
  EXPECT_EQ(find_nodes(fold, f), (V{20}));  // texts compare as written: node 30 has ':'
  // Matching a tag set reads the parts of a tag, so node 30 passes here although the search above
  // left it out.
  EXPECT_TRUE(f.matches(*node_tag_set(fold, 30)));
  f = {};
  f.require_models = {"alpha", "beta"};
  // The search takes a node with either model, while matches wants both. Node 30 has alpha alone,
  // so it is found but does not match.
  EXPECT_EQ(find_nodes(fold, f), (V{10, 20, 30}));
  EXPECT_FALSE(f.matches(*node_tag_set(fold, 30)));
  f = {};
  f.min_memory_gb = 16;
  EXPECT_EQ(find_nodes(fold, f), (V{10, 20}));
  // Node 20 has exactly 16 GB: it meets a minimum of 16 and drops out at 17. Node 30 has no
  // hardware summary and meets neither.
  f.min_memory_gb = 17;
  EXPECT_EQ(find_nodes(fold, f), (V{10}));
  f = {};
  f.require_gpu = true;
  f.gpu_vendor = GpuVendor::Nvidia;
  EXPECT_EQ(find_nodes(fold, f), (V{10, 20}));
  const uint64_t lookups = fold.stats().lookups;
  EXPECT_EQ(find_nodes(fold, CapabilityFilter{}), (V{10, 20, 30}));
  EXPECT_EQ(fold.stats().lookups, lookups);  // the empty filter counts no lookup
  // These are the five find_nodes calls above with a filter set; the direct index queries and
  // node_tag_set are not counted.
  EXPECT_EQ(lookups, 5u);
  EXPECT_FALSE(node_tag_set(fold, 99));
}

TEST(BehaviorCapabilityIndex, VramTotalsCountEveryGpu) {
  // A hardware summary naming two GPUs of 24 GB (as another node's converter
  // may publish) passes a 40 GB minimum.
  Fold fold(FoldKind::Capability);
  // The envelope is filled by hand, because an announcement's tags would carry one GPU and never
  // reach a total of 48 GB.
  FoldEnvelope e;
  e.kind = 1;
  e.publisher = 5;
  e.generation = 1;
  CapabilityEntry entry;
  entry.hardware = HardwareSummary{"amd", 2, std::nullopt, 48u};
  e.payload = entry;
  ASSERT_TRUE(fold.apply(e));
  CapabilityFilter f;
  f.min_vram_gb = 40;
  EXPECT_EQ(find_nodes(fold, f), std::vector<uint64_t>{5});
  f.min_vram_gb = 49;
  EXPECT_TRUE(find_nodes(fold, f).empty());
}

TEST(BehaviorCapabilityIndex, TheMinimumsAndTheCallersTestAreMetByOneEntry) {
  // Node 7 has a large entry kept to a tenant and a small global one; node 8
  // one large global entry. A global search for 32 GB finds only node 8.
  Fold fold(FoldKind::Capability);
  // The class keeps a node's entries apart, so node 7 can hold two of them at the same generation.
  auto publish = [&](uint64_t node, uint64_t class_id, uint32_t memory, std::vector<std::string> tags) {
    FoldEnvelope e;
    e.kind = 1;
    e.publisher = node;
    e.generation = 1;
    CapabilityEntry entry;
    entry.class_id = class_id;
    entry.hardware = HardwareSummary{std::nullopt, 0, memory, std::nullopt};
    entry.tags = std::move(tags);
    e.payload = entry;
    ASSERT_TRUE(fold.apply(e));
  };
  publish(7, 0, 64, {"scope:tenant:acme"});
  publish(7, 1, 8, {});
  publish(8, 0, 64, {});
  const auto global = ScopeFilter::global_only();
  auto search = [&](const CapabilityFilter& f) {
    return fold.read_indexed_publishers([&](const FoldEntries& entries, const auto& by_publisher,
                                            const CapabilityIndex& index) {
      return find_nodes_locked(entries, by_publisher, index, f, [&](const FoldEntry& entry) {
        return global.matches(std::get<CapabilityEntry>(entry.payload).tags);
      });
    });
  };
  CapabilityFilter f;
  f.min_memory_gb = 32;
  // Node 7's 64 GB entry fails the scope test and its global entry has just 8 GB, so neither
  // passes both.
  EXPECT_EQ(search(f), std::vector<uint64_t>{8});
  EXPECT_EQ(find_nodes(fold, f), (std::vector<uint64_t>{7, 8}));
  // Without a minimum, node 7's small global entry is enough.
  EXPECT_EQ(search(CapabilityFilter{}), (std::vector<uint64_t>{7, 8}));
}

TEST(BehaviorScopeFilter, Kinds) {
  using T = std::vector<std::string>;
  auto tenant = ScopeFilter::tenant("acme");
  EXPECT_TRUE(tenant.matches(T{"scope:tenant:acme"}));
  EXPECT_FALSE(tenant.matches(T{"scope:tenant:other"}));
  EXPECT_TRUE(tenant.matches(T{"scope:tenant:other", "scope:tenant:acme"}));
  EXPECT_FALSE(tenant.matches(T{"scope:region:eu"}));
  EXPECT_TRUE(tenant.matches(T{}));
  // A scope prefix with no name after it restricts nothing, so these tags count as unscoped.
  EXPECT_TRUE(tenant.matches(T{"gpu", "scope:", "scope:tenant:"}));
  EXPECT_FALSE(tenant.matches(T{"scope:subnet-local"}));
  EXPECT_TRUE(ScopeFilter::global_only().matches(T{"scope:tenant:"}));
  EXPECT_FALSE(ScopeFilter::global_only().matches(T{"scope:region:eu"}));
  EXPECT_TRUE(ScopeFilter::any().matches(T{"scope:region:eu"}));
  // Even the widest filter leaves out subnet-local entries.
  EXPECT_FALSE(ScopeFilter::any().matches(T{"scope:subnet-local"}));
  EXPECT_FALSE(ScopeFilter::same_subnet().matches(T{}));
  EXPECT_TRUE(ScopeFilter::regions({"eu", "us"}).matches(T{"scope:region:us"}));
  EXPECT_FALSE(ScopeFilter::regions({"eu", "us"}).matches(T{"scope:tenant:acme"}));
  // One matching region is enough; the tenant tag beside it does not hide the entry.
  EXPECT_TRUE(ScopeFilter::region("eu").matches(T{"scope:region:eu", "scope:tenant:x"}));
  EXPECT_TRUE(ScopeFilter::tenants({"a", "b"}).matches(T{"scope:tenant:b"}));
  EXPECT_EQ(ScopeFilter::parse_kind("regions").value(), ScopeFilter::Kind::Regions);
  // The whole message is compared, so a new kind must be added to its list of names too.
  EXPECT_EQ(ScopeFilter::parse_kind("zone").error(),
            "unknown scope filter kind zone; expected one of: any, global_only, same_subnet, tenant, tenants, region, "
            "regions");
}

}  // namespace
}  // namespace orv::behavior
