#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "capi/bus_handle.h"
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
  struct Case {
    const char* doc;
    uint16_t shards;
    bus::BackpressureMode mode;
  };
  const Case cases[] = {
      {R"({"num_shards":4,"ring_buffer_capacity":1024})", 4, bus::BackpressureMode::drop_oldest()},
      {R"({"num_shards":3,"ring_buffer_capacity":1024,"backpressure_mode":"drop_newest"})", 3,
       bus::BackpressureMode::drop_newest()},
      {R"({"num_shards":2,"ring_buffer_capacity":1024,"backpressure_mode":"drop_oldest"})", 2,
       bus::BackpressureMode::drop_oldest()},
      {R"({"num_shards":1,"ring_buffer_capacity":1024,"backpressure_mode":"fail_producer"})", 1,
       bus::BackpressureMode::fail_producer()},
      {R"({"num_shards":4,"ring_buffer_capacity":1024,"backpressure_mode":{"sample":{"rate":10}}})", 4,
       bus::BackpressureMode::sample(10)},
  };
  for (const Case& c : cases) {
    OrvBusHandle* h = orv_init(c.doc);
    ASSERT_NE(h, nullptr) << c.doc;
    EXPECT_EQ(orv_num_shards(h), c.shards) << c.doc;
    EXPECT_TRUE(h->bus->config().backpressure_mode == c.mode) << c.doc;
    EXPECT_EQ(h->bus->config().ring_buffer_capacity, 1024u) << c.doc;
    EXPECT_EQ(orv_shutdown(h), kOk);
    EXPECT_EQ(orv_num_shards(h), 0);
  }
}

}  // namespace
}  // namespace orv::capi
