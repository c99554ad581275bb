/*
 * Feeds JSON texts to capability_set_from_document and checks either the tags and typed parts of
 * the resulting set or the exact text of the refusal. Accepted documents go through read_ok, and
 * their sets are then compared as tag texts or decoded again with TagCodec. Refused documents go
 * through refusal, whose messages include the line and column, so respacing a document in these
 * cases changes the expected text.
 */
#include "behavior/capability_document.h"

#include <gtest/gtest.h>

#include "behavior/tag_codec.h"
#include "behavior/test_sets.h"

namespace orv::behavior {
namespace {

using testing::texts;

// A refused document marks the test failed but does not stop it: the caller goes on with an empty
// set, and the message shows the document and the reader's error.
CapabilitySet read_ok(std::string_view doc) {
  auto r = capability_set_from_document(doc);
  EXPECT_TRUE(r) << doc << ": " << (r ? "" : r.error().to_string());
  return r ? *r : CapabilitySet{};
}

// An accepted document gives "OK", so one string comparison covers both outcomes.
std::string refusal(std::string_view doc) {
  auto r = capability_set_from_document(doc);
  return r ? "OK" : r.error().to_string();
}

TEST(BehaviorCapabilityDocument, EmptyDocumentsGiveEmptySets) {
  EXPECT_EQ(read_ok("{}"), CapabilitySet{});
  EXPECT_EQ(read_ok(" [] "), CapabilitySet{});
  // Null stands for a missing record here, and the unknown member is skipped with everything
  // nested in it. Models differ: null is refused there, as a later case shows.
  EXPECT_EQ(read_ok(R"({"hardware":null,"software":null,"limits":null,"extra":{"x":[1,{"y":2}]}})"), CapabilitySet{});
}

TEST(BehaviorCapabilityDocument, HardwareRules) {
  // Core counts above 65535 are capped, not refused, and a missing thread count takes the capped
  // core count.
  EXPECT_EQ(texts(read_ok(R"({"hardware":{"cpu_cores":100000}})")),
            (std::vector<std::string>{"hardware.cpu_cores=65535", "hardware.cpu_threads=65535"}));
  // Threads without cores leave no tag at all.
  EXPECT_EQ(texts(read_ok(R"({"hardware":{"cpu_threads":8}})")), std::vector<std::string>{});
  EXPECT_EQ(texts(read_ok(R"({"hardware":{"cpu_cores":4}})")),
            (std::vector<std::string>{"hardware.cpu_cores=4", "hardware.cpu_threads=4"}));
  // Only the document itself may be an array: its records are objects.
  EXPECT_EQ(refusal(R"({"hardware":[4,8,16,null,[],null,null]})"),
            "invalid type: sequence, expected struct HardwareJson at line 1 column 12");
  // A member given twice is refused whether or not the record knows it.
  EXPECT_EQ(refusal(R"({"hardware":{"x":1,"x":2}})"), "duplicate field `x` at line 1 column 22");
  EXPECT_EQ(refusal(R"({"other":1,"other":2})"), "duplicate field `other` at line 1 column 18");
  // For a bad number the column is that of its last character: the value starts at column 26, so
  // `-1` ends at 27 and the ten digits of 4294967296 end at 35.
  EXPECT_EQ(refusal(R"({"hardware":{"memory_gb":-1}})"),
            "invalid value: integer `-1`, expected u32 at line 1 column 27");
  // 4294967296 is 2^32, one more than a u32 holds. Memory is refused where the core count above
  // was capped.
  EXPECT_EQ(refusal(R"({"hardware":{"memory_gb":4294967296}})"),
            "invalid value: integer `4294967296`, expected u32 at line 1 column 35");
  // A fraction part makes the number a float, even when its value is whole.
  EXPECT_EQ(refusal(R"({"hardware":{"memory_gb":1.0}})"),
            "invalid type: floating point `1.0`, expected u32 at line 1 column 28");
  EXPECT_EQ(refusal(R"({"hardware":{"memory_gb":"1"}})"),
            "invalid type: string \"1\", expected u32 at line 1 column 28");
  EXPECT_EQ(refusal(R"({"hardware":{"cpu_cores":1,"cpu_cores":2}})"),
            "duplicate field `cpu_cores` at line 1 column 38");
  // The largest u64, 2^64 - 1, must come through digit for digit.
  EXPECT_TRUE(read_ok(R"({"hardware":{"storage_gb":18446744073709551615}})")
                  .contains(*Tag::parse("hardware.storage_gb=18446744073709551615")));

  // The vendor is spliced in as raw JSON, so callers pass the quotes themselves and can also pass
  // null.
  auto gpu = [](std::string_view vendor) {
    auto s = read_ok(std::string(R"({"hardware":{"gpu":{"vendor":)") + std::string(vendor) + "}}}");
    return TagCodec(s).hardware().gpu.value_or(GpuInfo{}).vendor;
  };
  EXPECT_EQ(gpu("\"NVIDIA\""), GpuVendor::Nvidia);
  EXPECT_EQ(gpu("\"Qualcomm\""), GpuVendor::Qualcomm);
  // Case is folded but spaces are not trimmed. An unknown vendor is accepted as Unknown, while an
  // unknown modality refuses the document.
  EXPECT_EQ(gpu("\"nvidia \""), GpuVendor::Unknown);
  EXPECT_EQ(gpu("null"), GpuVendor::Unknown);
  EXPECT_EQ(refusal(R"({"hardware":{"gpu":{"vram_gb":null}}})"),
            "invalid type: null, expected u32 at line 1 column 34");
  auto s = read_ok(R"({"hardware":{"gpu":{"vendor":"amd","model":"X","vram_gb":24,"compute_units":70000,
                       "tensor_cores":1,"fp16_tflops_x10":123456},
                       "additional_gpus":[{"vendor":"intel"}],"accelerators":[{"kind":"TPU","tops_x10":99999}]}})");
  // 70000 compute units are capped at 65535, while the fp16 figure of 123456 is kept whole. The
  // additional GPU and the accelerator add no tag.
  EXPECT_EQ(texts(s), (std::vector<std::string>{"hardware.gpu", "hardware.gpu.compute_units=65535",
                                                "hardware.gpu.fp16_tflops_x10=123456", "hardware.gpu.model=X",
                                                "hardware.gpu.tensor_cores=1", "hardware.gpu.vendor=amd",
                                                "hardware.gpu.vram_gb=24"}));
}

TEST(BehaviorCapabilityDocument, SoftwareModelsToolsTagsLimits) {
  // Runtimes are arrays by position: the entry without a version yields no tag, and the third
  // element is ignored. An empty cuda_version still yields a tag with an empty value.
  auto sw = read_ok(R"({"software":{"os":"linux","runtimes":[["python"],["python","3.11","extra"]],"cuda_version":""}})");
  EXPECT_EQ(texts(sw), (std::vector<std::string>{"software.cuda_version=", "software.os=linux",
                                                 "software.runtime.python=3.11"}));

  // Names differing in case count as one modality, and the decoded list is not in document order.
  auto m = read_ok(R"({"models":[{"model_id":"a","modalities":["Image","image","text","TOOL-USE"]}]})");
  ASSERT_EQ(TagCodec(m).models().size(), 1u);
  EXPECT_EQ(TagCodec(m).models()[0].modalities,
            (std::vector<Modality>{Modality::Text, Modality::Image, Modality::ToolUse}));
  EXPECT_EQ(refusal(R"({"models":[{"modalities":["vision"]}]})"),
            "unknown modality `vision`, expected one of `text`, `image`, `audio`, `video`, `code`, `embedding`, "
            "`tool_use` at line 1 column 34");
  EXPECT_EQ(refusal(R"({"models":[{"modalities":[""]}]})").substr(0, 20), "unknown modality ``,");
  EXPECT_EQ(refusal(R"({"models":null})"), "invalid type: null, expected a sequence at line 1 column 14");

  auto t = read_ok(R"({"tools":[{"tool_id":"x"},{"tool_id":"y","version":"","stateless":false}]})");
  TagCodec codec(t);
  const auto& tools = codec.tools();
  ASSERT_EQ(tools.size(), 2u);
  // Missing members take the defaults "1.0.0" and true; an explicit empty version or false is
  // kept, as the second tool shows.
  EXPECT_EQ(tools[0].version, "1.0.0");
  EXPECT_TRUE(tools[0].stateless);
  EXPECT_EQ(tools[1].version, "");
  EXPECT_FALSE(tools[1].stateless);

  // Scope tags stay only as subnet-local or with a nonempty tenant or region id. The heat, causal,
  // unknown scope and empty texts are dropped without an error.
  auto tags = read_ok(R"({"tags":["scope:tenant:","scope:tenant:acme","heat:x","gpu","scope:region:eu",
                                   "scope:subnet-local","scope:other","causal:x",""]})");
  EXPECT_EQ(texts(tags), (std::vector<std::string>{"gpu", "scope:region:eu", "scope:subnet-local",
                                                   "scope:tenant:acme"}));

  auto l = read_ok(R"({"limits":{"max_concurrent_requests":1,"max_output_bytes":6}})");
  EXPECT_EQ(texts(l), (std::vector<std::string>{"hardware.limits.max_concurrent_requests=1",
                                                "hardware.limits.max_output_bytes=6"}));
  EXPECT_EQ(refusal(R"({"limits":[1,2,3,4,5,6]})"), "invalid type: sequence, expected struct LimitsJson at line 1 column 10");
}

// The nesting sits in an unknown member, so skipped values are bounded too. The cases bracket the
// limit: 100 nested arrays pass, 200 do not.
TEST(BehaviorCapabilityDocument, NestingIsBoundedByTheReader) {
  std::string deep = R"({"extra":)" + std::string(200, '[') + std::string(200, ']') + "}";
  EXPECT_EQ(refusal(deep).substr(0, 24), "recursion limit exceeded");
  std::string ok = R"({"extra":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_EQ(refusal(ok), "OK");
}

}  // namespace
}  // namespace orv::behavior
