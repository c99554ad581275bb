/*
 * Checks the capability set from outside: which texts it accepts, how the builder steps replace
 * their own tags, what the codec reads back, and the exact JSON text and error messages. Several
 * tests compare the full sorted list of tags, so an extra tag fails as surely as a missing one.
 * Round trips, through the codec or through JSON, tie the writing side to the reading side.
 */
#include "behavior/capability_set.h"

#include <gtest/gtest.h>

#include "behavior/tag_codec.h"
#include "behavior/test_sets.h"

namespace orv::behavior {
namespace {

using testing::set_of;
using testing::texts;

TEST(BehaviorCapabilitySet, HostTagsAndScopes) {
  CapabilitySet s;
  // Of the five texts one tag is left: the repeat collapses, the empty text is refused, and
  // "scope:region:eu" and "heat:x" are refused as reserved. The scope builders below then add what
  // add_tag would not take.
  s.add_tag("gpu-box").add_tag("gpu-box").add_tag("").add_tag("scope:region:eu").add_tag("heat:x");
  EXPECT_EQ(texts(s), (std::vector<std::string>{"gpu-box"}));
  s.with_region_scope("eu").with_tenant_scope("acme").mark_subnet_local();
  EXPECT_EQ(texts(s), (std::vector<std::string>{"gpu-box", "scope:region:eu", "scope:subnet-local", "scope:tenant:acme"}));
  const Tag local = *Tag::parse("scope:subnet-local");
  EXPECT_EQ(local.kind(), Tag::Kind::Reserved);
  EXPECT_TRUE(s.contains(local));
}

TEST(BehaviorCapabilitySet, HasToolTag) {
  auto has = [](std::vector<std::string> tags, std::string_view id) { return CapabilitySet::has_tool_tag(tags, id); };
  EXPECT_TRUE(has({"software.tool.search.tool_id=web"}, "web"));
  // A ':' separates key and value just as '=' does.
  EXPECT_TRUE(has({"software.tool.search.tool_id:web"}, "web"));
  EXPECT_TRUE(has({"software.tool..tool_id=web"}, "web"));
  // The name ends at the first dot, so the field compared here is "b.tool_id".
  EXPECT_FALSE(has({"software.tool.a.b.tool_id=web"}, "web"));
  EXPECT_FALSE(has({"hardware.tool.x.tool_id=web"}, "web"));
  EXPECT_FALSE(has({"software.tool.x.tool_id=webs"}, "web"));
  // The empty text matches nothing and doesn't stop the search; "web" then matches as a plain tag
  // text.
  EXPECT_TRUE(has({"", "web"}, "web"));
}

TEST(BehaviorTagCodec, Hardware) {
  auto hw = [](std::initializer_list<const char*> tags) {
    CapabilitySet s = set_of(tags);
    return TagCodec(s).hardware();
  };
  // '16' sorts before '8', so the tag that sorts last (8) wins.
  EXPECT_EQ(hw({"hardware.cpu_cores=8", "hardware.cpu_cores=16"}).cpu_cores, 8);
  // Each of these reads as 0, the same as no tag: 70000 is beyond the 65535 of a uint16_t, and a
  // minus sign, a leading space, an empty value or no value at all is refused. A leading plus is
  // taken, as the check after the loop shows.
  for (const char* bad : {"hardware.cpu_cores=70000", "hardware.cpu_cores=-1", "hardware.cpu_cores= 8",
                          "hardware.cpu_cores=", "hardware.cpu_cores"}) {
    EXPECT_EQ(hw({bad}).cpu_cores, 0) << bad;
  }
  EXPECT_EQ(hw({"hardware.cpu_cores=+8"}).cpu_cores, 8);
  auto gpu = hw({"hardware.gpu"}).gpu;
  ASSERT_TRUE(gpu);
  EXPECT_EQ(*gpu, GpuInfo{});
  // An unknown field under "gpu." is still enough to make the GPU present.
  EXPECT_TRUE(hw({"hardware.gpu.foo=1"}).gpu);
  EXPECT_EQ(hw({"hardware.gpu.vendor=NVIDIA"}).gpu->vendor, GpuVendor::Unknown);
  EXPECT_EQ(hw({"hardware.gpu.vendor=nvidia"}).gpu->vendor, GpuVendor::Nvidia);
  // Neither a GPU key on the software axis nor a limit on the hardware axis makes a GPU.
  EXPECT_FALSE(hw({"software.gpu.vram_gb=24"}).gpu);
  EXPECT_FALSE(hw({"hardware.limits.max_batch_size=4"}).gpu);
  // 8589934592 is 2^33 and needs the 64-bit field. The model value keeps its ':' because the split
  // is at the earlier '=', while the last tag has ':' as its separator.
  auto full = hw({"hardware.storage_gb=8589934592", "hardware.gpu.model=A:100", "hardware.gpu.fp16_tflops_x10:125"});
  EXPECT_EQ(full.storage_gb, 8589934592ull);
  EXPECT_EQ(full.gpu->model, "A:100");
  EXPECT_EQ(full.gpu->fp16_tflops_x10, 125u);
}

TEST(BehaviorTagCodec, ModelsAndTools) {
  // The model with index "x" is left out, and "loaded" takes the text "true", so "yes" reads as
  // false.
  CapabilitySet s = set_of({"software.model.1.id=b", "software.model.0.id=a", "software.model.x.id=c",
                            "software.model.0.loaded=yes", "software.model.1.loaded=true",
                            "software.model.0.modalities=image,tool_use,smell", "software.model.1.modalities=image,",
                            "software.tool.0.tool_id=search", "software.tool.0.requires=net,disk",
                            "software.tool.0.stateless=true"});
  s.metadata()["tool::search::input_schema"] = "{\"type\":\"object\"}";
  TagCodec c(s);
  const auto& m = c.models();
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].model_id, "a");
  EXPECT_FALSE(m[0].loaded);
  // A modality name that isn't known reads as Text: "smell" here, and below the empty piece after
  // the comma of "image,".
  EXPECT_EQ(m[0].modalities, (std::vector<Modality>{Modality::Image, Modality::ToolUse, Modality::Text}));
  EXPECT_EQ(m[1].model_id, "b");
  EXPECT_TRUE(m[1].loaded);
  EXPECT_EQ(m[1].modalities, (std::vector<Modality>{Modality::Image, Modality::Text}));
  EXPECT_FALSE(m[0].quantization);
  const auto& t = c.tools();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].input_schema, "{\"type\":\"object\"}");
  EXPECT_FALSE(t[0].output_schema);
  EXPECT_EQ(t[0].requirements, (std::vector<std::string>{"net", "disk"}));
  EXPECT_TRUE(t[0].stateless);
}

TEST(BehaviorCapabilitySet, AddModelRenumbers) {
  CapabilitySet s;
  // Without a number as index this is no model to the codec; the first add_model erases it all the
  // same, and "m0" gets index 0.
  s.add_tag("software.model.x.id=free");
  ModelCapability a, b, c;
  a.model_id = "m0";
  a.context_length = 8192;
  b.model_id = "m1";
  // Present but empty, so the tag "quantization=" is expected.
  b.quantization = "";
  c.model_id = "m2";
  c.family = "f";
  c.modalities = {Modality::Text, Modality::Image};
  c.loaded = true;
  s.add_model(a).add_model(b).add_model(c);
  EXPECT_EQ(texts(s), (std::vector<std::string>{
                          "software.model.0.context_length=8192", "software.model.0.id=m0", "software.model.1.id=m1",
                          "software.model.1.quantization=", "software.model.2.family=f", "software.model.2.id=m2",
                          "software.model.2.loaded=true", "software.model.2.modalities=text,image"}));
  // Indices 0 and 5 come back as 0 and 1.
  CapabilitySet gap = set_of({"software.model.0.id=a", "software.model.5.id=b"});
  ModelCapability m;
  m.model_id = "c";
  gap.add_model(m);
  EXPECT_EQ(texts(gap),
            (std::vector<std::string>{"software.model.0.id=a", "software.model.1.id=b", "software.model.2.id=c"}));
  // A set read back and written again gives the same text.
  auto back = CapabilitySet::from_json(s.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->to_json(), s.to_json());
}

TEST(BehaviorCapabilitySet, AddToolWritesTagsAndSchemas) {
  CapabilitySet s;
  // Names a tool the set doesn't have, so the first add_tool drops it; "other" lacks the "tool::"
  // prefix and stays.
  s.metadata()["tool::gone::input_schema"] = "x";
  s.metadata()["other"] = "kept";
  ToolCapability first, second;
  // This tool has an empty id: its schema goes under "tool::::input_schema" and must outlast the
  // second add_tool, which reads the tool back and lists it again.
  first.input_schema = "{}";
  second.tool_id = "t";
  second.name = "T";
  second.version = "1";
  second.requirements = {"a", "b"};
  second.output_schema = "o";
  second.estimated_time_ms = 5;
  second.stateless = true;
  s.add_tool(first).add_tool(second);
  EXPECT_EQ(texts(s), (std::vector<std::string>{
                          "software.tool.0.stateless=false", "software.tool.1.estimated_time_ms=5",
                          "software.tool.1.name=T", "software.tool.1.requires=a,b", "software.tool.1.stateless=true",
                          "software.tool.1.tool_id=t", "software.tool.1.version=1"}));
  EXPECT_EQ(s.metadata(), (CapabilitySet::Metadata{
                              {"other", "kept"}, {"tool::::input_schema", "{}"}, {"tool::t::output_schema", "o"}}));
  // A key with no second "::" names its tool by the rest of the key.
  CapabilitySet bare;
  // No tool "x" is in the new list, so its bare key goes; both keys of "y" stay, as that tool is
  // listed by then.
  bare.metadata() = {{"tool::x", "1"}, {"tool::y::description", "d"}, {"tool::y", "2"}};
  ToolCapability y;
  y.tool_id = "y";
  bare.add_tool(y);
  EXPECT_EQ(bare.metadata(), (CapabilitySet::Metadata{{"tool::y", "2"}, {"tool::y::description", "d"}}));
}

TEST(BehaviorTagEncoding, HardwareSoftwareLimits) {
  CapabilitySet s = set_of({"hardware.limits.rate_limit_rpm=60", "hardware.cpu_cores=4", "gpu-box", "devices.cam",
                            "software.model.0.id=x", "software.tool.0.tool_id=y", "software.os=old"});
  // An all-default record clears "cpu_cores" and writes nothing. The limits share the hardware
  // axis but belong to with_limits, so they stay.
  s.with_hardware(HardwareCapabilities{});
  EXPECT_EQ(texts(s), (std::vector<std::string>{"devices.cam", "gpu-box", "hardware.limits.rate_limit_rpm=60",
                                                "software.model.0.id=x", "software.os=old",
                                                "software.tool.0.tool_id=y"}));
  HardwareCapabilities hw;
  hw.cpu_cores = 8;
  hw.memory_gb = 64;
  hw.gpu = GpuInfo{};
  // Beyond 4294967295, so it would not survive a 32-bit field.
  hw.storage_gb = 5000000000ull;
  s.with_hardware(hw);
  EXPECT_TRUE(s.contains(*Tag::parse("hardware.gpu")));
  EXPECT_TRUE(s.contains(*Tag::parse("hardware.storage_gb=5000000000")));
  EXPECT_FALSE(s.contains(*Tag::parse("hardware.gpu.vendor=unknown")));

  SoftwareCapabilities sw;
  sw.os = "linux";
  // One pair of the four becomes a tag: names that hold a '.', hold an '=' or are empty are left
  // out.
  sw.runtimes = {{"python3.11", "x"}, {"python", "3.11"}, {"", "1"}, {"a=b", "1"}};
  sw.cuda_version = "";
  s.with_software(sw);
  EXPECT_TRUE(s.contains(*Tag::parse("software.runtime.python=3.11")));
  EXPECT_TRUE(s.contains(*Tag::parse("software.cuda_version=")));
  EXPECT_TRUE(s.contains(*Tag::parse("software.model.0.id=x")));
  EXPECT_TRUE(s.contains(*Tag::parse("software.tool.0.tool_id=y")));
  EXPECT_FALSE(s.contains(*Tag::parse("software.os=old")));
  size_t runtimes = 0;
  // Adds the bool as 0 or 1; the total shows that python is the lone runtime tag.
  for (const Tag& t : s.tags()) runtimes += t.render().starts_with("software.runtime.");
  EXPECT_EQ(runtimes, 1u);

  ResourceLimits limits;
  limits.max_batch_size = 4;
  s.with_limits(limits);
  EXPECT_FALSE(s.contains(*Tag::parse("hardware.limits.rate_limit_rpm=60")));
  EXPECT_TRUE(s.contains(*Tag::parse("hardware.limits.max_batch_size=4")));
  // Zero limits get no tag, so a default record clears the family.
  s.with_limits(ResourceLimits{});
  for (const Tag& t : s.tags()) EXPECT_FALSE(t.render().starts_with("hardware.limits.")) << t.render();

  // A GPU with nothing known is the bare tag alone; the round trip through
  // the codec gives the record back.
  CapabilitySet g;
  HardwareCapabilities bare;
  bare.gpu = GpuInfo{};
  g.with_hardware(bare);
  EXPECT_EQ(texts(g), (std::vector<std::string>{"hardware.gpu"}));
  HardwareCapabilities rich;
  rich.cpu_cores = 2;
  rich.cpu_threads = 4;
  rich.memory_gb = 16;
  rich.gpu = GpuInfo{GpuVendor::Amd, "MI300", 192, 304, 0, 13000};
  rich.storage_gb = 1;
  rich.network_gbps = 100;
  CapabilitySet r;
  r.with_hardware(rich);
  EXPECT_EQ(TagCodec(r).hardware(), rich);
}

TEST(BehaviorCapabilitySet, JsonForm) {
  CapabilitySet s = set_of({"hardware.gpu", "gpu-box", "scope:subnet-local", "a\"b"});
  s.metadata()["z"] = "1";
  s.metadata()["a"] = "2";
  EXPECT_EQ(s.to_json(),
            R"({"tags":["a\"b","gpu-box","hardware.gpu","scope:subnet-local"],"metadata":{"a":"2","z":"1"}})");
  auto back = CapabilitySet::from_json(s.to_json());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);

  struct Case {
    const char* text;
    const char* outcome;
  };
  // The column is that of the offending token's last character: in {"tags":[],"tags":[]} the
  // second key ends at column 17, and in [[],{},1] the third element is at column 8.
  const Case cases[] = {
      {"[]", "OK"},
      {"{}", "OK"},
      {R"({"tags":["x","x"],"extra":{"deep":[1]}})", "OK"},
      {R"([["x"],{"k":"v"}])", "OK"},
      {R"({"tags":["x",""]})", "capability tag must be non-empty at line 1 column 15"},
      {R"({"tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 17"},
      {R"({"metadata":{},"metadata":{}})", "duplicate field `metadata` at line 1 column 25"},
      {R"({"metadata":{"k":1}})", "invalid type: integer `1`, expected a string at line 1 column 18"},
      {R"({"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 11"},
      {R"([[],{},1])", "trailing characters at line 1 column 8"},
      {R"({"tags":[1]})", "invalid type: integer `1`, expected a string at line 1 column 10"},
  };
  for (const Case& c : cases) {
    auto r = CapabilitySet::from_json(c.text);
    EXPECT_EQ(r ? std::string("OK") : r.error().to_string(), c.outcome) << c.text;
  }
  // Repeated tags are accepted and kept once, unlike a repeated "tags" field, which is an error.
  auto dup = CapabilitySet::from_json(R"({"tags":["x","x"],"extra":1})");
  EXPECT_EQ(dup->tags().size(), 1u);
  EXPECT_TRUE(dup->metadata().empty());
}

}  // namespace
}  // namespace orv::behavior
