// The core error's kinds, tags and display texts, and the stream errors it
// stands for.
#include "mesh/core_error.h"

#include <gtest/gtest.h>

namespace orv::mesh {
namespace {

using K = CoreError::Kind;

// Pins each kind's number as a literal beside its text, so renumbering the enumerators fails here
// even when the texts stay right.
TEST(CoreError, TagsAndTexts) {
  struct Case {
    CoreError error;
    uint8_t tag;
    const char* text;
  };
  // Length and limit differ by one, 8105 against 8104, so swapping them would show in the text.
  // Membership rejection takes two rows, without and with a reason, both under tag 13.
  const Case cases[] = {
      {CoreError::of(K::Shutdown), 0, "node has been shut down"},
      {CoreError::of(K::Ingestion, "x"), 1, "ingestion failed: x"},
      {CoreError::of(K::Sampled), 2, "event dropped due to sampling"},
      {CoreError::of(K::NoRoutableShard), 3, "event has no routable shard"},
      {CoreError::of(K::Poll, "p"), 4, "poll failed: p"},
      {CoreError::of(K::Adapter, "a"), 5, "adapter error: a"},
      {CoreError::of(K::Serialization, "bad json"), 6, "serialization error: bad json"},
      {CoreError::of(K::InvalidConfig, "num_shards"), 7, "invalid configuration: num_shards"},
      {CoreError::of(K::MeshTransportUnavailable), 8, "mesh transport not available"},
      {CoreError::of(K::StreamBackpressure), 9, "stream backpressure: queue full"},
      {CoreError::of(K::StreamNotConnected), 10, "stream not connected"},
      {CoreError::of(K::StreamSessionSuperseded), 11, "stream's session has been replaced by a successor"},
      {CoreError::event_too_large(8105, 8104), 12, "stream event of 8105 bytes exceeds the 8104-byte per-event limit"},
      {CoreError::membership_rejected(std::nullopt), 13, "channel membership rejected: None"},
      {CoreError::membership_rejected(wire::AckReason::RateLimited), 13,
       "channel membership rejected: Some(RateLimited)"},
  };
  for (const auto& c : cases) {
    // Both checks are EXPECT, so a failing row does not hide the later ones; the text is added
    // because a bare tag mismatch would not name its row.
    EXPECT_EQ(c.error.tag(), c.tag) << c.text;
    EXPECT_EQ(c.error.to_string(), c.text);
  }
}

TEST(CoreError, StreamKindsInTheirShortForm) {
  EXPECT_EQ(CoreError::from_stream(StreamError::backpressure())->to_string(), "stream backpressure: queue full");
  EXPECT_EQ(CoreError::from_stream(StreamError::not_connected())->tag(), 10);
  EXPECT_EQ(CoreError::from_stream(StreamError::superseded())->tag(), 11);
  // Only the length is passed in; the 8104 comes from the limit StreamError itself holds, carried
  // over by from_stream.
  EXPECT_EQ(CoreError::from_stream(StreamError::too_large(8105))->to_string(),
            "stream event of 8105 bytes exceeds the 8104-byte per-event limit");
  // The result is empty, so the message given here reaches no core error.
  EXPECT_FALSE(CoreError::from_stream(StreamError::transport("send failed: x")));
}

}  // namespace
}  // namespace orv::mesh
