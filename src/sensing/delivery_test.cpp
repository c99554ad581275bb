/*
 * Exercises the routing of samples to one subscriber, and the check that ties a stored attestation
 * to its key. A controller is used only to set up the row and its subscriber; samples then go
 * straight to the router with chosen instants, and the tests read back the delivery entry and the
 * continuity record.
 */
#include "sensing/delivery.h"

#include <gtest/gtest.h>

#include "sensing/controller.h"
#include "sensing/test_support.h"

namespace orv::sensing {
namespace {

using testing::filled;

Duration delivery_secs(uint64_t s) { return Duration{s, 0}; }
const Instant delivery_t0{1000, 0};
Instant delivery_at(uint64_t s) { return saturating_add(delivery_t0, delivery_secs(s)); }

// The 1 s interval is the producer's own and feeds continuity. Pacing uses the subscriber's
// interval, which the fixture sets to 10 s.
SensingSample sample(uint64_t seq, Verdict v, uint64_t epoch = 1) {
  SensingSample s;
  s.name = "t";
  s.interest_digest = filled(1);
  s.producer = 5;
  s.interval = delivery_secs(1);
  s.epoch = epoch;
  s.sequence = seq;
  s.owner_root = filled(0x11);
  s.verdict = v;
  return s;
}

// A controller with one peer subscribed to producer 5's row at 10 s.
struct DeliveryFixture {
  SensingController c{SelectionLimits{}, 16, 3, delivery_secs(600)};
  // The sequence and verdict do not matter here, as the row key takes only name, digest and
  // producer.
  SensingRowKey key = sample(0, Verdict::kUnknown).row_key();
  DeliveryFixture() {
    // Scheduling directly creates the row, its record and the delivery entry without registering
    // an interest.
    c.schedule_delivery(key, SensingTarget::peer(7), delivery_secs(10), delivery_secs(300), filled(0x11), delivery_t0);
  }
  std::vector<DeliveryItem> route(uint64_t seq, Verdict v, Instant now, bool confirming = false) {
    return SensingDelivery::route_sample(c.sensing(), now, sample(seq, v), confirming);
  }
  const DeliveryEntry& entry() { return c.sensing().deliveries.at({key, SensingTarget::peer(7)}); }
};

// The first sample goes out at 0 s and sets next_due to 10 s. The change at 4 s is sent early and
// restarts the interval from that moment, so the next unchanged verdict is due at 14 s, not at 10
// s.
TEST(SensingDelivery, PacesUnchangedVerdictsAndForwardsChanges) {
  DeliveryFixture f;
  ASSERT_EQ(f.route(1, Verdict::kPositive, delivery_at(0)).size(), 1u);
  EXPECT_TRUE(f.route(2, Verdict::kPositive, delivery_at(3)).empty());
  EXPECT_TRUE(f.entry().pending);
  auto changed = f.route(3, Verdict::kNegative, delivery_at(4));
  ASSERT_EQ(changed.size(), 1u);
  EXPECT_EQ(f.entry().next_due, delivery_at(14));
  EXPECT_FALSE(f.entry().pending);
  EXPECT_EQ(f.entry().last_delivered, (std::pair<uint64_t, uint64_t>{1, 3}));
  // Withheld only while now is earlier than next_due.
  EXPECT_TRUE(f.route(4, Verdict::kNegative, Instant{1013, 999'999'999}).empty());
  EXPECT_EQ(f.route(5, Verdict::kNegative, delivery_at(14)).size(), 1u);
}

TEST(SensingDelivery, ConfirmedFlagFollowsContinuity) {
  DeliveryFixture f;
  auto plain = f.route(1, Verdict::kPositive, delivery_at(0));
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_FALSE(plain[0].confirmed);
  // The verdict changes so that the item goes out after only 1 s; an equal one would be withheld
  // and leave no flag to look at.
  auto confirming = f.route(2, Verdict::kNegative, delivery_at(1), true);
  ASSERT_EQ(confirming.size(), 1u);
  EXPECT_TRUE(confirming[0].confirmed);
  EXPECT_EQ(f.c.sensing().table.find_row(f.key)->continuity_phase, 1);
}

TEST(SensingDelivery, ReplaysAndUnknownRowsChangeNothing) {
  DeliveryFixture f;
  EXPECT_TRUE(SensingDelivery::route_sample(f.c.sensing(), delivery_t0, [] {
                auto s = sample(1, Verdict::kPositive);
                s.producer = 6;  // nobody registered this row
                return s;
              }(), false).empty());
  ASSERT_EQ(f.route(5, Verdict::kPositive, delivery_at(0)).size(), 1u);
  // The reference stays valid across the calls below, as routing neither adds nor erases records.
  const auto& rec = f.c.sensing().records.at(f.key);
  auto before_state = rec.state.deadline;
  // Same or older position: refused before anything is touched.
  EXPECT_TRUE(f.route(5, Verdict::kNegative, delivery_at(20)).empty());
  EXPECT_TRUE(f.route(4, Verdict::kNegative, delivery_at(20)).empty());
  EXPECT_EQ(rec.last_sample->sequence, 5u);
  EXPECT_EQ(rec.last_sample->verdict, Verdict::kPositive);
  EXPECT_EQ(rec.state.deadline, before_state);
}

// Continuity follows the producer even when nobody is served, so the record takes the sample
// although the item list is empty.
TEST(SensingDelivery, RowWithoutLiveSubscribersStillTracks) {
  DeliveryFixture f;
  auto items = f.route(1, Verdict::kPositive, delivery_at(400));  // the peer's lease ran out at 300 s
  EXPECT_TRUE(items.empty());
  const auto& rec = f.c.sensing().records.at(f.key);
  ASSERT_TRUE(rec.last_sample.has_value());
  EXPECT_EQ(rec.last_sample->sequence, 1u);
  EXPECT_TRUE(rec.state.last.has_value());
}

// A stored attestation becomes a delivery view only under its own key:
// the name is compared before the digest.
TEST(SensingDelivery, DeliveryViewOnlyUnderItsOwnKey) {
  SensingAttestation a;
  a.name = "t";
  a.interest_digest = filled(1);
  a.producer = 5;
  a.epoch = 2;
  a.sequence = 9;
  a.interval = delivery_secs(1);
  a.owner_root = filled(0x11);
  a.verdict = Verdict::kNegative;
  struct Case {
    SensingRowKey key;
    std::optional<DeliveryViewError> error;
  } cases[] = {
      {{"t", filled(1), 5}, std::nullopt},
      {{"u", filled(1), 5}, DeliveryViewError::kNameMismatch},
      {{"u", filled(2), 5}, DeliveryViewError::kNameMismatch},
      {{"t", filled(2), 5}, DeliveryViewError::kDigestMismatch},
  };
  // The key that differs in both name and digest must report the name, which pins the order of the
  // two comparisons.
  for (const auto& c : cases) {
    auto view = attestation_for_delivery(c.key, a);
    if (!c.error) {
      ASSERT_TRUE(view) << c.key.name;
      EXPECT_EQ(view->sample, SensingSample::of(a));
      EXPECT_EQ(view->signing_digest, a.signing_digest());
    } else {
      ASSERT_FALSE(view) << c.key.name;
      EXPECT_EQ(view.error(), *c.error) << c.key.name;
    }
  }
}

}  // namespace
}  // namespace orv::sensing
