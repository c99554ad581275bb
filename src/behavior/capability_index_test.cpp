/*
 * Checks the derived keys by themselves, then the index's bookkeeping as entries come and go. The
 * second test drives the index without a fold and gives its queries an empty entry list. That
 * works because a lone tag, group, region or state is answered from the index's maps, not by
 * walking the entries.
 */
#include "behavior/capability_index.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv::behavior {
namespace {

std::vector<std::string> sorted(std::vector<std::string> v) {
  std::sort(v.begin(), v.end());
  return v;
}

TEST(CapabilityIndexKeys, ModelToolAndGpuKeys) {
  using V = std::vector<std::string>;
  struct Case {
    std::vector<std::string> tags;
    std::optional<HardwareSummary> hardware;
    V want;
  };
  HardwareSummary gpu_no_vendor;
  gpu_no_vendor.gpu_count = 1;
  HardwareSummary unknown_vendor;
  unknown_vendor.gpu_vendor = "unknown";
  HardwareSummary no_gpu;
  no_gpu.memory_gb = 64;
  // Exactly one part must stand between "model." and ".id", though it may be empty:
  // software.model..id=v gives model:v, while software.model.id=llama gives nothing. Memory alone
  // gives no GPU key.
  const Case cases[] = {
      {{"software.model.7.id=llama"}, std::nullopt, {"model:llama"}},
      {{"software.model..id=v"}, std::nullopt, {"model:v"}},
      {{"software.model.7.id.x=llama", "software.model.7=llama", "software.model.id=llama"}, std::nullopt, {}},
      {{"software.tool.3.tool_id=search"}, std::nullopt, {"tool:search"}},
      {{"software.tool.3.tool_id.y=search", "software.tool.3=search"}, std::nullopt, {}},
      // The same keys on another axis, and tags without a value, give nothing.
      {{"hardware.model.7.id=llama", "devices.tool.3.tool_id=search", "software.model.7.id"}, std::nullopt, {}},
      {{"gpu-box", "scope:region:eu"}, std::nullopt, {}},
      {{}, gpu_no_vendor, {"gpu:present"}},
      {{}, unknown_vendor, {"gpu:present", "gpu:vendor:unknown"}},
      {{}, no_gpu, {}},
      {{"software.model.1.id=a", "software.model.2.id=b"}, std::nullopt, {"model:a", "model:b"}},
  };
  for (const Case& c : cases) {
    CapabilityEntry e;
    e.tags = c.tags;
    e.hardware = c.hardware;
    // Both sides are sorted, so a case may list its keys in any order.
    EXPECT_EQ(sorted(index_keys_of(e)), sorted(c.want)) << (c.tags.empty() ? "(hardware)" : c.tags[0]);
  }
}

TEST(CapabilityIndex, SharedKeysStayUntilTheirLastEntryGoes) {
  FoldEntries none;
  CapabilityIndex index;
  auto ids = [&](const CapabilityIndexQuery& q) {
    std::vector<uint64_t> out;
    const KeySetRef answer = index.query(none, q);
    for (const EntryKey& k : answer.get()) out.push_back(k.id);
    std::sort(out.begin(), out.end());
    return out;
  };
  CapabilityEntry a;
  a.tags = {"gpu-box", "software.model.1.id=m", "scope:region:"};
  a.region = "";  // nothing after the prefix: an empty region, indexed like any other
  CapabilityEntry b;
  b.tags = {"gpu-box"};
  CapabilityEntry bare;  // no tags, no hardware, no region
  const EntryKey ka{0, 1}, kb{0, 2}, kc{0, 3};
  index.insert(ka, a);
  index.insert(kb, b);
  index.insert(kc, bare);
  index.insert(kb, b);  // a second insertion changes nothing

  CapabilityIndexQuery tag;
  tag.required_tags = {"gpu-box"};
  CapabilityIndexQuery model;
  model.tag_groups = {{"model:m"}};
  CapabilityIndexQuery region;
  region.region = "";
  CapabilityIndexQuery idle;
  // A new CapabilityEntry is in state 0, so all three entries are filed there without setting it.
  idle.state = 0;
  using V = std::vector<uint64_t>;
  EXPECT_EQ(ids(tag), (V{1, 2}));
  EXPECT_EQ(ids(model), V{1});
  EXPECT_EQ(ids(region), V{1});
  EXPECT_EQ(ids(idle), (V{1, 2, 3}));

  index.remove(EntryKey{0, 9}, a);  // a pair the index does not hold: nothing moves
  EXPECT_EQ(ids(tag), (V{1, 2}));
  EXPECT_EQ(ids(model), V{1});
  EXPECT_EQ(ids(idle), (V{1, 2, 3}));
  index.remove(ka, a);
  // The shared tag stays for entry 2, while the model and region that entry 1 alone held now find
  // nothing.
  EXPECT_EQ(ids(tag), V{2});
  EXPECT_EQ(ids(model), V{});
  EXPECT_EQ(ids(region), V{});
  index.remove(kb, b);
  // One removal is enough although entry 2 was inserted twice, as a set holds a key once.
  EXPECT_EQ(ids(tag), V{});
  index.remove(kc, bare);
  EXPECT_EQ(ids(idle), V{});
}

}  // namespace
}  // namespace orv::behavior
