// The search documents hosts hand over: filter, requirement and scope.
#include "behavior/search_documents.h"

#include <gtest/gtest.h>

namespace orv::behavior {
namespace {

TEST(BehaviorSearchDocuments, Filter) {
  // Spaces around the object are accepted, and an object without members gives a filter with
  // nothing set.
  auto empty = capability_filter_from_document(" {} ");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->sets_nothing());
  auto f = capability_filter_from_document(
      R"({"require_tags":["a"],"gpu_vendor":"NVIDIA","min_memory_gb":null,"require_modalities":["Image","tool-use"],"x":[1]})");
  ASSERT_TRUE(f) << f.error().to_string();
  // require_gpu does not appear in the text, so the true here comes from gpu_vendor alone.
  EXPECT_TRUE(f->require_gpu);
  EXPECT_EQ(f->gpu_vendor, GpuVendor::Nvidia);
  // A null minimum leaves the optional empty instead of holding 0. The unknown member x is skipped
  // together with its array.
  EXPECT_FALSE(f->min_memory_gb);
  EXPECT_EQ(f->require_modalities, (std::vector<Modality>{Modality::Image, Modality::ToolUse}));
  // An unknown vendor and a zero VRAM minimum still ask for a GPU.
  EXPECT_TRUE(capability_filter_from_document(R"({"gpu_vendor":"acme"})")->require_gpu);
  EXPECT_TRUE(capability_filter_from_document(R"({"min_vram_gb":0})")->require_gpu);
  EXPECT_FALSE(capability_filter_from_document(R"({"require_gpu":false})")->require_gpu);
  // Covers names and lists that cannot be read, numbers that do not fit, repeated members, text
  // after the object and roots that are not objects. 4294967296 is 2^32, one past the largest
  // 32-bit unsigned value.
  for (const char* bad : {R"({"require_modalities":["smell"]})", R"({"require_modalities":[""]})",
                          R"({"require_tags":null})", R"({"min_memory_gb":-1})", R"({"min_memory_gb":1.5})",
                          R"({"min_memory_gb":4294967296})", R"({"a":1,"a":2,"require_gpu":true,"require_gpu":true})",
                          R"({} x)", "[]", "null", ""}) {
    EXPECT_FALSE(capability_filter_from_document(bad)) << bad;
  }
}

TEST(BehaviorSearchDocuments, RequirementWeightsAreClamped) {
  auto r = capability_requirement_from_document(
      R"({"filter":{"require_tags":["a"]},"prefer_more_memory":2,"prefer_more_vram":-1,"prefer_faster_inference":0.5})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->filter.require_tags, std::vector<std::string>{"a"});
  // 2 and -1 land on the nearer bound and 0.5 passes through. These values are exact in binary
  // floating point, so plain equality works.
  EXPECT_EQ(r->prefer_more_memory, 1.0f);
  EXPECT_EQ(r->prefer_more_vram, 0.0f);
  EXPECT_EQ(r->prefer_faster_inference, 0.5f);
  EXPECT_EQ(r->prefer_loaded_models, 0.0f);
  // Null is not an empty filter here, and a number in quotes is not converted.
  EXPECT_FALSE(capability_requirement_from_document(R"({"filter":null})"));
  EXPECT_FALSE(capability_requirement_from_document(R"({"prefer_more_memory":"1"})"));
}

// Each text goes through two stages: scope_document checks the shape, then to_scope_filter checks
// the meaning. A row with parses true and no kind must pass the first stage and fail the second.
TEST(BehaviorSearchDocuments, Scope) {
  struct Case {
    const char* doc;
    bool parses;
    std::optional<ScopeFilter::Kind> kind;  // none: the kind is refused
  };
  using K = ScopeFilter::Kind;
  // Kind names match exactly, so "Any" parses but names no scope. One non-empty entry is enough
  // for a list: ["","a"] gives Tenants, while [""] is refused.
  const Case cases[] = {
      {R"({"kind":"any"})", true, K::Any},
      {R"({"kind":"globalOnly"})", true, K::GlobalOnly},
      {R"({"kind":"global_only","tenant":5})", false, std::nullopt},  // wrong type anywhere is refused
      {R"({"kind":"sameSubnet"})", true, K::SameSubnet},
      {R"({"kind":"tenant","tenant":"t"})", true, K::Tenant},
      {R"({"kind":"tenant","tenant":""})", true, std::nullopt},
      {R"({"kind":"tenant"})", true, std::nullopt},
      {R"({"kind":"tenants","tenants":["","a"]})", true, K::Tenants},
      {R"({"kind":"tenants","tenants":[""]})", true, std::nullopt},
      {R"({"kind":"region","region":"eu"})", true, K::Region},
      {R"({"kind":"regions","regions":null})", true, std::nullopt},
      {R"({"kind":"Any"})", true, std::nullopt},
      {R"({"tenant":"t"})", false, std::nullopt},
  };
  for (const auto& c : cases) {
    auto doc = scope_document(c.doc);
    ASSERT_EQ(bool(doc), c.parses) << c.doc;
    if (!doc) continue;
    auto scope = to_scope_filter(*doc);
    ASSERT_EQ(bool(scope), c.kind.has_value()) << c.doc;
    // The assertion above has shown that scope and c.kind are present or absent together, so
    // c.kind can be dereferenced inside this branch.
    if (scope) {
      EXPECT_EQ(scope->kind(), *c.kind) << c.doc;
    }
  }
}

}  // namespace
}  // namespace orv::behavior
