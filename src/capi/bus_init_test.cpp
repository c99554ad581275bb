#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capi/status.h"
#include "orv/orv.h"

namespace orv::capi {
namespace {

TEST(CapiBusInit, DocumentsThatBuildABusAndDocumentsThatDoNot) {
  struct Case {
    const char* name;
    const char* doc;
    bool builds;
  };
  const std::string psk(64, 'a');
  const Case cases[] = {
      {"null", nullptr, true},
      // Each default bus takes a while to build; the other default-meaning
      // documents are covered where the document is read.
      {"array", "[1,2]", true},
      {"capacity 1024", R"({"ring_buffer_capacity":1024})", true},
      {"redis url not a text", R"({"redis":{"url":5}})", true},
      {"unterminated", "{\"num_shards\":1", false},
      {"trailing text", "{} x", false},
      {"not utf-8", "{\"a\":\"\xC3\"}", false},
      {"num_shards 0", R"({"num_shards":0})", false},
      {"num_shards 65536", R"({"num_shards":65536})", false},
      {"capacity 1000", R"({"ring_buffer_capacity":1000})", false},
      {"capacity 3000", R"({"ring_buffer_capacity":3000})", false},
      {"mode sample text", R"({"backpressure_mode":"sample"})", false},
      {"mode number", R"({"backpressure_mode":1})", false},
  };
  for (const Case& c : cases) {
    OrvBusHandle* h = orv_init(c.doc);
    EXPECT_EQ(h != nullptr, c.builds) << c.name;
    if (h != nullptr) {
      EXPECT_EQ(reinterpret_cast<uintptr_t>(h) % 128, 0u) << c.name;
      EXPECT_EQ(orv_shutdown(h), kOk) << c.name;
    }
  }
}

TEST(CapiBusInit, ShardCountAndModesAreApplied) {
  OrvBusHandle* h = orv_init(R"({"num_shards":4,"backpressure_mode":{"sample":{"rate":10}}})");
  ASSERT_NE(h, nullptr);
  EXPECT_EQ(orv_num_shards(h), 4);
  EXPECT_EQ(orv_shutdown(h), kOk);
  EXPECT_EQ(orv_num_shards(h), 0);
}

}  // namespace
}  // namespace orv::capi
