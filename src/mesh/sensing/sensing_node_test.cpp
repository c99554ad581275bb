// Sensing between real nodes on loopback: a consumer registers an interest
// with a producer, the producer samples its sensor and sends signed
// attestations back; withdrawals, failed peers and foreign owners stop it.
#include <gtest/gtest.h>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "common/clock.h"
#include "common/random.h"
#include "mesh/sensing/sensing_node.h"
#include "mesh/sensing/sensing_test_support.h"
#include "mesh/test_support.h"
#include "sensing/attestation.h"
#include "sensing/audience_proof.h"
#include "sensing/control_message.h"
#include "sensing/test_support.h"

namespace orv::mesh {
namespace {

using namespace testing;
using sensing::SensingRowKey;

class FixedSensor final : public sensing::SensingProvider {
 public:
  sensing::ProviderAnswer sample(const sensing::SensingInterest&) override {
    samples.fetch_add(1);
    std::unique_lock lock(mu_);
    if (held_) {
      reading_ = true;
      changed_.notify_all();
      changed_.wait(lock, [&] { return !held_; });
      reading_ = false;
    }
    return {sensing::ProviderAnswer::Kind::kReading, sensing::Duration::from_secs(5), 0};
  }
  std::atomic<uint64_t> samples{0};

  // The next reading waits inside the sensor until let_go, so that the test
  // can change things while the producer reads it.
  void hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  bool wait_until_reading(std::chrono::seconds limit) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return reading_; });
  }
  void let_go() {
    std::lock_guard lock(mu_);
    held_ = false;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool held_ = false;
  bool reading_ = false;
};

struct Readings {
  std::mutex mu;
  std::vector<SensingReading> got;
  void add(const SensingReading& r) {
    std::lock_guard lock(mu);
    got.push_back(r);
  }
  size_t count(uint64_t producer) {
    std::lock_guard lock(mu);
    return size_t(std::count_if(got.begin(), got.end(), [&](const auto& r) { return r.producer == producer; }));
  }
  std::vector<SensingReading> of(uint64_t producer) {
    std::lock_guard lock(mu);
    std::vector<SensingReading> out;
    for (const auto& r : got)
      if (r.producer == producer) out.push_back(r);
    return out;
  }
};

MeshConfig sensing_config(const SecretKey32& psk, const identity::EntityKeypair& root, bool enabled = true) {
  auto c = test_config(psk);
  c.sensing_enabled = enabled;
  c.sensing_owner_root = root.entity_id().bytes;
  c.heartbeat_interval = 200ms;
  return c;
}

sensing::SensingInterest interest_for(const std::string& name, uint64_t producer,
                                      const identity::EntityKeypair& owner) {
  sensing::SensingInterest i;
  i.name = name;
  i.constraints.entries = {{"room", "kitchen"}};
  i.interval = sensing::Duration::from_millis(50);
  i.selector = sensing::TargetSelector::single(producer);
  i.owner_root = owner.entity_id().bytes;
  return i;
}

struct SensingMesh {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  identity::EntityKeypair consumer_id = identity::EntityKeypair::generate();
  std::shared_ptr<MeshNode> consumer;
  std::vector<std::shared_ptr<MeshNode>> producers;
  std::vector<std::shared_ptr<FixedSensor>> sensors;
  Readings readings;

  // Nodes with their own entities, connected to the first producer.
  std::vector<identity::EntityKeypair> stranger_ids;
  std::vector<std::shared_ptr<MeshNode>> strangers;

  explicit SensingMesh(int n_producers, std::function<void(MeshConfig&)> tweak_producer = {}, int n_strangers = 0,
                       std::function<void(MeshConfig&)> tweak_consumer = {}) {
    auto cc = sensing_config(psk, consumer_id);
    if (tweak_consumer) tweak_consumer(cc);
    consumer = build(rt, cc, consumer_id);
    for (int i = 0; i < n_producers; ++i) {
      auto c = sensing_config(psk, consumer_id);
      if (tweak_producer) tweak_producer(c);
      producers.push_back(build(rt, c));
      pair_up(rt, consumer, producers.back());
      sensors.push_back(std::make_shared<FixedSensor>());
      producers.back()->sensing()->set_provider(sensors.back());
    }
    for (int i = 0; i < n_strangers; ++i) {
      stranger_ids.push_back(identity::EntityKeypair::generate());
      strangers.push_back(build(rt, sensing_config(psk, consumer_id), stranger_ids.back()));
      pair_up(rt, strangers.back(), producers.front());
    }
    consumer->sensing()->set_delivery([this](const SensingReading& r) { readings.add(r); });
    consumer->start(rt.runtime());
    for (auto& s : strangers) s->start(rt.runtime());
    for (auto& p : producers) p->start(rt.runtime());
  }
  // The consumer's "temp" interest at producer `i`, and the row it files there.
  struct TempRow {
    uint64_t pid;
    sensing::SensingInterest interest;
    SensingRowKey key;
  };
  TempRow temp_row(size_t i = 0) const {
    const uint64_t pid = producers[i]->node_id();
    auto interest = interest_for("temp", pid, consumer_id);
    SensingRowKey key{"temp", interest.digest(), pid};
    return TempRow{pid, std::move(interest), std::move(key)};
  }
  ~SensingMesh() {
    for (auto& s : strangers) rt.block_on(s->shutdown());
    for (auto& p : producers) rt.block_on(p->shutdown());
    rt.block_on(consumer->shutdown());
  }
  NodeSensing& cs() { return *consumer->sensing(); }
};

TEST(SensingNode, OffByDefaultAndOnWhenEnabled) {
  TestRuntime rt;
  const auto psk = random_psk();
  auto off = build(rt, test_config(psk));
  EXPECT_EQ(off->sensing(), nullptr);
  auto c = test_config(psk);
  c.sensing_enabled = true;
  auto on = build(rt, c);
  EXPECT_NE(on->sensing(), nullptr);
}

TEST(SensingNode, AttestationsOfARegisteredInterestReachTheConsumerInOrder) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const auto interest = interest_for("temp", producer->node_id(), m.consumer_id);
  ASSERT_TRUE(m.cs().install_interest(producer->node_id(), interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  const uint64_t pid = producer->node_id();
  ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 5; }, 20s));

  const auto got = m.readings.of(pid);
  for (size_t i = 0; i < got.size(); ++i) {
    const auto& a = got[i].attestation;
    EXPECT_EQ(a.producer, pid);
    EXPECT_EQ(a.name, "temp");
    EXPECT_EQ(a.interest_digest, interest.digest());
    EXPECT_EQ(a.owner_root, interest.owner_root);
    EXPECT_EQ(a.verdict, sensing::Verdict::kPositive);
    ASSERT_TRUE(a.validity.has_value());
    EXPECT_EQ(*a.validity, sensing::Duration::from_secs(5));
    EXPECT_TRUE(got[i].continuous);
    // Continuity: one producer epoch, and sequences only move forward.
    if (i > 0) {
      EXPECT_EQ(a.epoch, got[i - 1].attestation.epoch);
      EXPECT_GT(a.sequence, got[i - 1].attestation.sequence);
    }
  }
  const SensingRowKey key{"temp", interest.digest(), pid};
  EXPECT_EQ(producer->sensing()->live_peer_rows(key), 1u);
  EXPECT_EQ(producer->sensing()->served_interests(), 1u);
  EXPECT_GE(producer->sensing()->counters().registrations_applied.load(), 1u);
  EXPECT_EQ(m.cs().counters().rejected.load(), 0u);
}

// A consumer that never proved its entity to the producer: the producer
// files a registration only from a sender whose entity it knows, so the
// first send must wait for the proof, or a long lease leaves the interest
// without effect until its next refresh (here five minutes away).
TEST(SensingNode, AFirstRegistrationToAnUnprovenHopIsFiledNotDroppedUntilTheNextRefresh) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  ASSERT_FALSE(producer->sessions().peer_entity(m.consumer->node_id()));
  const auto interest = interest_for("temp", pid, m.consumer_id);
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(600)));
  ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 1; }, 20s));
  EXPECT_EQ(producer->sensing()->served_interests(), 1u);
}

// A consumer whose time source is driven by hand: its refresh goes out once
// that clock says it is due, not when the runtime's own timer for the gap
// would have fired (five minutes later).
TEST(SensingNode, ARefreshFallsDueByTheNodesOwnClock) {
  TestRuntime rt;
  const auto psk = random_psk();
  const auto owner = identity::EntityKeypair::generate();
  auto clock = std::make_shared<ManualClock>();
  auto consumer_config = sensing_config(psk, owner);
  consumer_config.clock = clock;
  auto consumer = build(rt, consumer_config, owner);
  auto producer = build(rt, sensing_config(psk, owner));
  pair_up(rt, consumer, producer);
  auto sensor = std::make_shared<FixedSensor>();
  producer->sensing()->set_provider(sensor);
  std::atomic<size_t> registrations{0};
  producer->sensing()->set_receive_tap([&](uint64_t, uint16_t sub, uint32_t, std::span<const uint8_t> b) {
    if (sub != sensing::kSensingControlSubprotocol) return;
    auto decoded = sensing::SensingControlMessage::decode(b);
    if (decoded && decoded->kind == sensing::SensingControlMessage::Kind::kRouted) registrations.fetch_add(1);
  });
  consumer->start(rt.runtime());
  producer->start(rt.runtime());
  const uint64_t pid = producer->node_id();
  const auto interest = interest_for("temp", pid, owner);
  ASSERT_TRUE(consumer->sensing()->install_interest(pid, interest, sensing::Duration::from_millis(50),
                                                    sensing::Duration::from_secs(600)));
  ASSERT_TRUE(eventually([&] { return registrations.load() >= 1; }, 20s));
  // Whatever the first send brought has arrived; the clock has not moved,
  // so nothing more is due.
  std::this_thread::sleep_for(1500ms);
  const size_t first = registrations.load();
  clock->advance_ns(uint64_t(300) * 1'000'000'000);
  EXPECT_TRUE(eventually([&] { return registrations.load() > first; }, 20s));
  rt.block_on(producer->shutdown());
  rt.block_on(consumer->shutdown());
}

// The consumer's interest is registered at once and then sent again half
// its sensing refresh period after each send, asking for its interval and
// to be kept one refresh period; removing it takes it out of the schedule,
// and a node that was shut down installs nothing more.
TEST(SensingNode, AnInterestIsResentEveryRefreshPeriodUntilRemovedAndNothingIsInstalledAfterShutdown) {
  SensingMesh m(1, {}, 0, [](MeshConfig& c) { c.sensing_refresh_period = 400ms; });
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  std::mutex mu;
  std::vector<std::chrono::steady_clock::time_point> registrations;
  producer->sensing()->set_receive_tap([&](uint64_t, uint16_t sub, uint32_t, std::span<const uint8_t> b) {
    if (sub != sensing::kSensingControlSubprotocol) return;
    auto decoded = sensing::SensingControlMessage::decode(b);
    if (!decoded || decoded->kind != sensing::SensingControlMessage::Kind::kRouted) return;
    EXPECT_EQ(decoded->fields.interval, sensing::Duration::from_millis(50));
    EXPECT_EQ(decoded->fields.ttl, sensing::Duration::from_millis(400));
    std::lock_guard lock(mu);
    registrations.push_back(std::chrono::steady_clock::now());
  });
  const auto count = [&] {
    std::lock_guard lock(mu);
    return registrations.size();
  };
  const auto interest = interest_for("temp", pid, m.consumer_id);
  const auto key = NodeSensing::own_interest_key(pid, interest);
  // Kept 400 ms at the holder: sent again every 200 ms, whatever lease the
  // caller named.
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(60)));
  ASSERT_TRUE(eventually([&] { return count() >= 4; }, 20s));
  {
    // Paced by the period, not sent in a burst; one late send can land
    // close to the next on a loaded machine, so no single gap is held to
    // the period, only to being more than a repeat of the same send.
    std::lock_guard lock(mu);
    for (size_t i = 1; i < registrations.size(); ++i) EXPECT_GE(registrations[i] - registrations[i - 1], 50ms) << i;
    EXPECT_GE(registrations[3] - registrations[0], 400ms);
  }
  // A re-send takes the entry out of the schedule while it goes and puts
  // it back after, so a look can fall in between.
  std::optional<ScheduledInterest> entry;
  ASSERT_TRUE(eventually(
      [&] { return (entry = m.cs().scheduled_interest(key)).has_value() && m.cs().scheduled_interests() == 1; }, 5s))
      << m.cs().scheduled_interests() << " scheduled";
  EXPECT_EQ(entry->period, sensing::Duration::from_millis(200));
  EXPECT_TRUE(entry->expiry);

  ASSERT_TRUE(m.cs().remove_interest(pid, interest.digest()));
  EXPECT_EQ(m.cs().scheduled_interests(), 0u);
  const SensingRowKey row{"temp", interest.digest(), pid};
  ASSERT_TRUE(eventually([&] { return producer->sensing()->live_peer_rows(row) == 0; }, 20s));
  const size_t after = count();
  std::this_thread::sleep_for(500ms);
  EXPECT_EQ(count(), after);

  m.rt.block_on(m.consumer->shutdown());
  EXPECT_FALSE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  EXPECT_EQ(m.cs().scheduled_interests(), 0u);
}

// The interest's key is routed with the node's other rows of it: a re-send
// asks the producer for the smallest interval they ask for, and removing
// the interest while a subscriber's row still asks for the key sends the
// producer no withdrawal, which would take the row that serves the
// subscriber too. Removed once nothing else asks, the producer hears one.
TEST(SensingNode, AnInterestIsRoutedWithTheNodesOtherRowsOfItsKey) {
  SensingMesh m(1, {}, 0, [](MeshConfig& c) { c.sensing_refresh_period = 400ms; });
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  std::mutex mu;
  std::vector<sensing::Duration> intervals;
  std::atomic<int> withdrawals{0};
  producer->sensing()->set_receive_tap([&](uint64_t, uint16_t sub, uint32_t, std::span<const uint8_t> b) {
    if (sub != sensing::kSensingControlSubprotocol) return;
    auto decoded = sensing::SensingControlMessage::decode(b);
    if (!decoded) return;
    if (decoded->kind == sensing::SensingControlMessage::Kind::kWithdraw) {
      withdrawals.fetch_add(1);
      return;
    }
    std::lock_guard lock(mu);
    intervals.push_back(decoded->fields.interval);
  });
  const auto last_interval = [&]() -> std::optional<sensing::Duration> {
    std::lock_guard lock(mu);
    if (intervals.empty()) return std::nullopt;
    return intervals.back();
  };
  const auto interest = interest_for("temp", pid, m.consumer_id);
  const SensingRowKey key{"temp", interest.digest(), pid};
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  ASSERT_TRUE(eventually([&] { return last_interval() == sensing::Duration::from_millis(50); }, 20s));
  // A subscriber behind the consumer asks for the key every 20 ms.
  m.cs().with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
    ASSERT_TRUE(t.upsert(key, sensing::SensingTarget::peer(0x999), sensing::Duration::from_millis(20),
                         sensing::Duration::from_secs(30), interest.owner_root, now)
                    .accepted());
  });
  ASSERT_TRUE(eventually([&] { return last_interval() == sensing::Duration::from_millis(20); }, 20s));

  ASSERT_TRUE(m.cs().remove_interest(pid, interest.digest()));
  // A refresh already under way when the interest went files its entry
  // again; that entry's next turn finds the registration gone and drops it.
  EXPECT_TRUE(eventually([&] { return m.cs().scheduled_interests() == 0; }, 5s));
  std::this_thread::sleep_for(500ms);  // a few passes of the consumer's loop
  EXPECT_EQ(withdrawals.load(), 0);

  // Again, without the subscriber: one withdrawal, and the row goes.
  m.cs().with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
    (void)t.remove_target(key.interest_digest, pid, sensing::SensingTarget::peer(0x999), now);
  });
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  ASSERT_TRUE(eventually([&] { return last_interval() == sensing::Duration::from_millis(50); }, 20s));
  ASSERT_TRUE(m.cs().remove_interest(pid, interest.digest()));
  ASSERT_TRUE(eventually([&] { return producer->sensing()->live_peer_rows(key) == 0; }, 20s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(withdrawals.load(), 1);
}

// What the schedule holds with no registration of the node behind it, a
// local-form key or a remote one whose registration is gone, leaves the
// schedule at its refresh and is never installed again.
TEST(SensingNode, AScheduledKeyWithNoRegistrationIsDroppedAtItsRefresh) {
  SensingMesh m(1);
  const uint64_t pid = m.producers[0]->node_id();
  const auto interest = interest_for("temp", pid, m.consumer_id);
  const std::vector<sensing::SensingInterestKey> keys{
      sensing::SensingInterestKey::local(interest.digest(), interest.constraints.digest()),
      NodeSensing::own_interest_key(pid, interest)};
  for (const auto& key : keys) {
    ASSERT_TRUE(m.cs().install_sensing_interest(key, 7, sensing::Duration::from_millis(20), InstallMode::kImmediate,
                                                std::nullopt));
    ASSERT_TRUE(eventually([&] { return !m.cs().scheduled_interest(key); }, 20s));
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(m.cs().scheduled_interest(key));
    EXPECT_EQ(m.cs().scheduled_interests(), 0u);
  }
}

// The audience filter cancels a schedule entry only when its generation is
// no longer the registration's: a current one, or an entry of a newer
// generation than the one named, stays.
TEST(SensingNode, TheAudienceFilterCancelsOnlyAStaleGenerationsEntry) {
  TestRuntime rt;
  auto owner = identity::EntityKeypair::generate();
  auto node = build(rt, sensing_config(random_psk(), owner), owner);
  auto& s = *node->sensing();
  const auto interest = interest_for("temp", 0x77, owner);
  const auto key = NodeSensing::own_interest_key(0x77, interest);
  ASSERT_TRUE(s.install_interest(0x77, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  const auto reg = s.sensing_registration_get(key);
  ASSERT_TRUE(reg);
  ASSERT_TRUE(reg->data);
  // It asks its holder for its interval.
  EXPECT_EQ(reg->period, sensing::Duration::from_millis(50));
  EXPECT_FALSE(reg->audience_restricted);
  const uint64_t current = reg->generation;
  // Current: kept.
  s.sensing_audience_filter(key, current);
  EXPECT_TRUE(s.scheduled_interest(key));
  // Another key's or another generation's name: kept.
  s.sensing_audience_filter(NodeSensing::own_interest_key(0x78, interest), current);
  s.sensing_audience_filter(key, current - 1);
  EXPECT_TRUE(s.scheduled_interest(key));
  // An entry whose registration moved on: cancelled.
  ASSERT_TRUE(s.install_sensing_interest(key, current + 5, sensing::Duration::from_secs(1), InstallMode::kImmediate,
                                         std::nullopt));
  s.sensing_audience_filter(key, current);
  EXPECT_EQ(s.scheduled_interest(key)->generation, current + 5);
  s.sensing_audience_filter(key, current + 5);
  EXPECT_FALSE(s.scheduled_interest(key));
  rt.block_on(node->shutdown());
}

TEST(SensingNode, AWithdrawalStopsTheProducersSampling) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const auto interest = interest_for("temp", pid, m.consumer_id);
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 2; }, 20s));

  ASSERT_TRUE(m.cs().remove_interest(pid, interest.digest()));
  EXPECT_FALSE(m.cs().remove_interest(pid, interest.digest()));
  const SensingRowKey key{"temp", interest.digest(), pid};
  // The withdrawal is counted once the message is handled whole, a moment
  // after its rows went.
  ASSERT_TRUE(eventually([&] {
    return producer->sensing()->live_peer_rows(key) == 0 && producer->sensing()->served_interests() == 0 &&
           producer->sensing()->counters().withdrawals_applied.load() >= 1;
  }, 20s));
  // Nothing is sampled any more: the registry is empty, so the count holds
  // across further passes of the loop.
  const uint64_t samples = m.sensors[0]->samples.load();
  producer->sensing()->pass();
  producer->sensing()->pass();
  EXPECT_EQ(m.sensors[0]->samples.load(), samples);
}

// One interest that selects two producers, registered with each: both
// producers' readings reach the consumer, and removing it at one stops
// only that one's rows while the other's readings go on.
TEST(SensingNode, OneInterestRegisteredWithTwoProducersHearsBothAndIsRemovedAtEachApart) {
  SensingMesh m(2);
  auto interest = interest_for("temp", 0, m.consumer_id);
  interest.selector = sensing::TargetSelector{};
  interest.selector.kind = sensing::TargetSelector::Kind::kNodes;
  for (auto& p : m.producers) interest.selector.nodes.push_back(p->node_id());
  for (auto& p : m.producers)
    ASSERT_TRUE(m.cs().install_interest(p->node_id(), interest, sensing::Duration::from_millis(50),
                                        sensing::Duration::from_secs(5)));
  for (auto& p : m.producers) {
    const uint64_t pid = p->node_id();
    ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 3; }, 20s)) << "producer " << pid;
  }

  auto& first = m.producers[0];
  const uint64_t first_id = first->node_id();
  const uint64_t second_id = m.producers[1]->node_id();
  ASSERT_TRUE(m.cs().remove_interest(first_id, interest.digest()));
  EXPECT_FALSE(m.cs().remove_interest(first_id, interest.digest()));
  const SensingRowKey first_key{"temp", interest.digest(), first_id};
  ASSERT_TRUE(eventually([&] {
    return first->sensing()->live_peer_rows(first_key) == 0 && first->sensing()->served_interests() == 0;
  }, 20s));
  const size_t heard = m.readings.count(second_id);
  ASSERT_TRUE(eventually([&] { return m.readings.count(second_id) >= heard + 3; }, 20s));
  EXPECT_EQ(m.producers[1]->sensing()->live_peer_rows({"temp", interest.digest(), second_id}), 1u);
  ASSERT_TRUE(m.cs().remove_interest(second_id, interest.digest()));
}

// A subscriber refused for its interval at the producer hears where the key
// stands even before the producer ever read it: the first reading the
// sensor gives for the key, on the broken stream id. The refusal comes
// either from the sensor's shortest period (the row is filed, then goes
// with the floor it sets) or from a floor the key already has.
TEST(SensingNode, ASubscriberRefusedForItsIntervalHearsTheKeysFirstReading) {
  struct Case {
    const char* name;
    sensing::Duration interval;
    bool floor_first;  // the key already has a 1 s floor, kept by a slower row
  };
  const std::vector<Case> cases = {
      {"faster than the sensor", sensing::Duration::from_millis(5), false},
      {"below the key's floor", sensing::Duration::from_millis(50), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SensingMesh m(1);
    auto& ps = *m.producers[0]->sensing();
    const auto [pid, interest, key] = m.temp_row();
    if (c.floor_first) {
      ps.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
        ASSERT_TRUE(t.upsert(key, sensing::SensingTarget::peer(0x999), sensing::Duration::from_secs(2),
                             sensing::Duration::from_secs(60), interest.owner_root, now)
                        .accepted());
        (void)t.set_floor(key, sensing::Duration::from_secs(1), now);
      });
    }
    const uint64_t refusals = ps.counters().local_floor_refusals.load();
    ASSERT_TRUE(m.cs().install_interest(pid, interest, c.interval, sensing::Duration::from_secs(5)));
    ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 1; }, 20s));
    const auto got = m.readings.of(pid).front();
    EXPECT_EQ(got.attestation.interest_digest, key.interest_digest);
    EXPECT_EQ(got.attestation.verdict, sensing::Verdict::kPositive);
    EXPECT_FALSE(got.continuous);
    EXPECT_EQ(ps.live_peer_rows(key), c.floor_first ? 1u : 0u);  // only the slower row, if any
    EXPECT_EQ(ps.counters().local_floor_refusals.load(), refusals + (c.floor_first ? 1 : 0));
    EXPECT_GE(m.sensors[0]->samples.load(), 1u);
  }
}

// A consumer whose last row at the producer was withdrawn subscribes again:
// it hears a fresh sampling, whose sequence carries on past what it heard
// before (a sequence that starts over is dropped as a repeat), never the
// reading the producer held from before. Either at an interval the sensor
// serves, or at one it refuses, which only ever hears the key's first reading;
// and also when the withdrawal lands while the sensor is being read, whose
// reading was taken for the rows that went, or the subscription comes back
// while it is being read.
TEST(SensingNode, AResubscriberAfterTheLastRowsWithdrawalHearsAFreshReading) {
  // What lands while the producer reads its sensor, the withdrawal being
  // the first thing the reading waits for.
  enum class WhileReading { kNothing, kWithdrawal, kResubscription };
  struct Case {
    const char* name;
    sensing::Duration interval;
    WhileReading while_reading;
  };
  const auto served = sensing::Duration::from_millis(50);
  const auto faster = sensing::Duration::from_millis(5);
  const std::vector<Case> cases = {
      {"served interval", served, WhileReading::kNothing},
      {"faster than the sensor", faster, WhileReading::kNothing},
      {"served interval, withdrawn while the sensor is read", served, WhileReading::kWithdrawal},
      {"faster than the sensor, withdrawn while the sensor is read", faster, WhileReading::kWithdrawal},
      {"served interval, back while the sensor is read", served, WhileReading::kResubscription},
      {"faster than the sensor, back while the sensor is read", faster, WhileReading::kResubscription},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // What the producer signed, whoever it went to (outlives the nodes).
    std::mutex signed_mu;
    std::vector<uint64_t> signed_sequences;
    SensingMesh m(1);
    auto& ps = *m.producers[0]->sensing();
    auto& sensor = *m.sensors[0];
    // A held sensor is let go whatever happens, or the producer never stops.
    struct LetGo {
      FixedSensor& sensor;
      ~LetGo() { sensor.let_go(); }
    } let_go_at_end{sensor};
    const auto [pid, interest, key] = m.temp_row();
    // The tap runs on the producer's pass until the nodes are gone, after
    // this case's own locals: it holds only what outlives the nodes.
    ps.set_attestation_tap([&signed_mu, &signed_sequences, producer = pid](uint64_t from,
                                                                           std::span<const uint8_t> bytes) {
      if (from != producer) return;
      auto d = sensing::SignedSensingAttestation::decode(bytes);
      ASSERT_TRUE(d);
      std::lock_guard lock(signed_mu);
      signed_sequences.push_back(d->attestation.sequence);
    });
    const auto signed_count = [&] {
      std::lock_guard lock(signed_mu);
      return signed_sequences.size();
    };
    ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50),
                                        sensing::Duration::from_secs(5)));
    ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 4; }, 20s));
    const bool held = c.while_reading != WhileReading::kNothing;
    if (held) {
      sensor.hold();
      ASSERT_TRUE(sensor.wait_until_reading(20s));
    }
    const size_t signed_before = signed_count();
    // The held reading goes on to be signed once let go; what the producer
    // then does with it is settled by the time the tap sees it.
    uint64_t held_sequence = 0;
    const auto let_go_and_settle = [&] {
      sensor.let_go();
      ASSERT_TRUE(eventually([&] { return signed_count() > signed_before; }, 20s));
      std::lock_guard lock(signed_mu);
      held_sequence = signed_sequences[signed_before];
    };
    ASSERT_TRUE(m.cs().remove_interest(pid, interest.digest()));
    ASSERT_TRUE(eventually([&] {
      return ps.live_peer_rows(key) == 0 && ps.served_interests() == 0 &&
             ps.counters().withdrawals_applied.load() >= 1;
    }, 20s));
    if (c.while_reading == WhileReading::kWithdrawal) let_go_and_settle();
    // What was already on its way when the rows went lands first.
    size_t heard = m.readings.count(pid);
    for (;;) {
      std::this_thread::sleep_for(300ms);
      const size_t now_heard = m.readings.count(pid);
      if (now_heard == heard) break;
      heard = now_heard;
    }
    const uint64_t samples = sensor.samples.load();
    uint64_t last_sequence = 0;
    for (const auto& r : m.readings.of(pid)) last_sequence = std::max(last_sequence, r.attestation.sequence);
    uint64_t last_signed = 0;
    {
      std::lock_guard lock(signed_mu);
      for (uint64_t s : signed_sequences) last_signed = std::max(last_signed, s);
    }

    const uint64_t applied = ps.counters().registrations_applied.load();
    ASSERT_TRUE(m.cs().install_interest(pid, interest, c.interval, sensing::Duration::from_secs(5)));
    if (c.while_reading == WhileReading::kResubscription) {
      ASSERT_TRUE(eventually([&] { return ps.counters().registrations_applied.load() > applied; }, 20s));
      let_go_and_settle();
    }
    ASSERT_TRUE(eventually([&] { return m.readings.count(pid) > heard; }, 20s));
    const auto fresh = m.readings.of(pid)[heard];
    EXPECT_GT(fresh.attestation.sequence, last_sequence);
    // Sampled after the subscription came back: nothing signed before it,
    // heard or not, nor the reading asked for by the rows that went, is what
    // it hears first.
    EXPECT_GT(fresh.attestation.sequence, last_signed);
    if (held) {
      EXPECT_GT(fresh.attestation.sequence, held_sequence);
    }
    EXPECT_EQ(fresh.attestation.verdict, sensing::Verdict::kPositive);
    EXPECT_GT(sensor.samples.load(), samples);
  }
}

// The key's last row lapses instead of being withdrawn: what the producer
// read for it lapses with it, and a subscriber at an interval the sensor
// refuses hears a fresh first reading, not the one held from before.
TEST(SensingNode, ASubscriberAfterTheLastRowLapsedHearsAFreshReading) {
  SensingMesh m(1);
  auto& ps = *m.producers[0]->sensing();
  auto& sensor = *m.sensors[0];
  const auto [pid, interest, key] = m.temp_row();
  m.rt.block_on([](NodeSensing& s, sensing::SensingInterest i) -> asio::awaitable<void> {
    s.attach_org_local(i, sensing::Duration::from_millis(100), sensing::Duration::from_secs(1));
    co_return;
  }(ps, interest));
  ASSERT_TRUE(eventually([&] { return sensor.samples.load() >= 2; }, 20s));
  const auto row_gone = [&] {
    bool gone = false;
    ps.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant) { gone = t.find_row(key) == nullptr; });
    return gone && ps.served_interests() == 0;
  };
  ASSERT_TRUE(eventually(row_gone, 20s));
  const uint64_t samples = sensor.samples.load();

  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(5), sensing::Duration::from_secs(5)));
  ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 1; }, 20s));
  EXPECT_EQ(m.readings.of(pid).front().attestation.verdict, sensing::Verdict::kPositive);
  EXPECT_GT(sensor.samples.load(), samples);
}

// The producer's registry serves its most interests already: a new
// subscriber of a key nothing samples yet is declined and counted, and the
// row another subscriber filed for the key before stays.
TEST(SensingNode, AFullRegistryDeclinesOnlyTheSubscriberJustFiled) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  auto& ps = *producer->sensing();
  const uint64_t pid = producer->node_id();
  const auto hour = sensing::Duration::from_secs(3600);
  m.rt.block_on([](NodeSensing& s, uint64_t pid, identity::EntityKeypair owner, sensing::Duration hour) -> asio::awaitable<void> {
    for (size_t i = 0; i < sensing::ContinuityRegistry::kMaxLive; ++i)
      s.attach_org_local(interest_for("fill" + std::to_string(i), pid, owner), hour, hour);
    co_return;
  }(ps, pid, m.consumer_id, hour));
  ASSERT_EQ(ps.served_interests(), sensing::ContinuityRegistry::kMaxLive);
  const auto interest = interest_for("temp", pid, m.consumer_id);
  const SensingRowKey key{"temp", interest.digest(), pid};
  ps.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant now) {
    ASSERT_TRUE(t.upsert(key, sensing::SensingTarget::peer(0x999), sensing::Duration::from_secs(2), hour,
                         interest.owner_root, now)
                    .accepted());
  });
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  ASSERT_TRUE(eventually([&] { return ps.counters().registry_full.load() >= 1; }, 20s));
  EXPECT_EQ(ps.counters().registry_full.load(), 1u);
  EXPECT_EQ(ps.live_peer_rows(key), 1u);
  ps.with_table_for_testing([&](sensing::SensingTable& t, sensing::Instant) {
    EXPECT_TRUE(t.entry(key, sensing::SensingTarget::peer(0x999)));
    EXPECT_FALSE(t.entry(key, sensing::SensingTarget::peer(m.consumer->node_id())));
  });
}

// A producer on a manual clock that nobody starts: each pass() is one turn
// of its sensing loop, and no heartbeat pass expires rows in between.
struct IdleProducer {
  TestRuntime rt;
  identity::EntityKeypair owner = identity::EntityKeypair::generate();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MeshNode> node;
  IdleProducer() {
    auto c = sensing_config(random_psk(), owner);
    c.clock = clock;
    node = build(rt, c);
  }
  NodeSensing& s() { return *node->sensing(); }
  void advance(std::chrono::milliseconds d) { clock->advance_ns(uint64_t(d.count()) * 1'000'000); }
};

TEST(SensingNode, AKeyWhoseRowsLapsedIsNotSampledAtItsNextFiring) {
  IdleProducer p;
  auto sensor = std::make_shared<FixedSensor>();
  p.s().set_provider(sensor);
  const auto interest = interest_for("temp", p.node->node_id(), p.owner);
  p.s().attach_org_local(interest, sensing::Duration::from_millis(100), sensing::Duration::from_secs(1));
  ASSERT_EQ(p.s().served_interests(), 1u);
  p.s().pass();
  p.advance(60ms);
  p.s().pass();
  ASSERT_EQ(sensor->samples.load(), 2u);
  ASSERT_EQ(p.s().counters().attestations_signed.load(), 2u);

  // The row's lease ran out before the next firing: nothing is read or
  // signed, and the key is no longer served.
  p.advance(1000ms);
  p.s().pass();
  EXPECT_EQ(sensor->samples.load(), 2u);
  EXPECT_EQ(p.s().counters().attestations_signed.load(), 2u);
  EXPECT_EQ(p.s().served_interests(), 0u);
}

// Answers once, and hands the node another sensor while it does.
class ReplacedSensor final : public sensing::SensingProvider {
 public:
  ReplacedSensor(NodeSensing& sensing, std::shared_ptr<sensing::SensingProvider> next)
      : sensing_(sensing), next_(std::move(next)) {}
  sensing::ProviderAnswer sample(const sensing::SensingInterest&) override {
    samples.fetch_add(1);
    sensing_.set_provider(next_);
    return {sensing::ProviderAnswer::Kind::kReading, sensing::Duration::from_secs(1), 0};
  }
  std::atomic<uint64_t> samples{0};

 private:
  NodeSensing& sensing_;
  std::shared_ptr<sensing::SensingProvider> next_;
};

TEST(SensingNode, AReadingOfASensorReplacedWhileItWasReadIsNotPublished) {
  IdleProducer p;
  auto next = std::make_shared<FixedSensor>();
  auto first = std::make_shared<ReplacedSensor>(p.s(), next);
  std::vector<sensing::SensingAttestation> signed_;
  p.s().set_attestation_tap([&](uint64_t, std::span<const uint8_t> bytes) {
    auto d = sensing::SignedSensingAttestation::decode(bytes);
    ASSERT_TRUE(d);
    signed_.push_back(d->attestation);
  });
  p.s().set_provider(first);
  const auto interest = interest_for("temp", p.node->node_id(), p.owner);
  p.s().attach_org_local(interest, sensing::Duration::from_millis(100), sensing::Duration::from_secs(10));
  p.s().pass();
  EXPECT_EQ(first->samples.load(), 1u);
  EXPECT_EQ(p.s().counters().attestations_signed.load(), 0u);
  EXPECT_TRUE(signed_.empty());

  // The sensor that replaced it answers the next firing, and that is signed.
  p.advance(60ms);
  p.s().pass();
  EXPECT_EQ(next->samples.load(), 1u);
  ASSERT_EQ(signed_.size(), 1u);
  ASSERT_TRUE(signed_[0].validity.has_value());
  EXPECT_EQ(*signed_[0].validity, sensing::Duration::from_secs(5));
  EXPECT_EQ(signed_[0].sequence, 1u);
}

TEST(SensingNode, AFailedConsumersRowsGo) {
  SensingMesh m(1, [](MeshConfig& c) { c.session_timeout = 1s; });
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const auto interest = interest_for("temp", pid, m.consumer_id);
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(600)));
  const SensingRowKey key{"temp", interest.digest(), pid};
  ASSERT_TRUE(eventually([&] { return producer->sensing()->live_peer_rows(key) == 1; }, 20s));

  m.rt.block_on(m.consumer->shutdown());
  // The lease is ten minutes: only the peer's failure can remove the row.
  ASSERT_TRUE(eventually([&] {
    return producer->sensing()->live_peer_rows(key) == 0 && producer->sensing()->served_interests() == 0;
  }, 30s));
}

TEST(SensingNode, ASilentProducerBreaksTheConsumersContinuity) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const auto interest = interest_for("temp", pid, m.consumer_id);
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  const SensingRowKey key{"temp", interest.digest(), pid};
  ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 3; }, 20s));
  EXPECT_NE(m.cs().continuity_of(key), sensing::ContinuityPhase::kBroken);
  EXPECT_EQ(m.cs().continuity_breaks(), 0u);

  // The producer stops sampling: past three intervals the stream is broken.
  producer->sensing()->set_provider(nullptr);
  ASSERT_TRUE(eventually([&] { return m.cs().continuity_of(key) == sensing::ContinuityPhase::kBroken; }, 20s));
  EXPECT_GE(m.cs().continuity_breaks(), 1u);
  ASSERT_TRUE(m.cs().remove_interest(pid, interest.digest()));
  EXPECT_FALSE(m.cs().continuity_of(key).has_value());
}

TEST(SensingNode, AnAttestationNotSignedByItsProducerIsRefused) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const auto interest = interest_for("temp", pid, m.consumer_id);
  ASSERT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 1; }, 20s));

  // A later reading under the producer's name, not signed with its key.
  sensing::SignedSensingAttestation forged{m.readings.of(pid).back().attestation, {}};
  forged.attestation.sequence += 1'000'000;
  forged.attestation.verdict = sensing::Verdict::kNegative;
  const auto other = identity::EntityKeypair::generate();
  const auto digest = forged.attestation.signing_digest();
  const auto by_other = other.sign(digest);
  std::vector<sensing::SignedSensingAttestation> cases;
  std::copy(by_other.begin(), by_other.end(), forged.signature.begin());
  cases.push_back(forged);  // a valid signature, by someone else's key
  forged.signature.fill(0x5A);
  cases.push_back(forged);  // no valid signature at all
  const uint64_t delivered = m.cs().counters().delivered.load();
  for (const auto& c : cases) {
    const uint64_t before = m.cs().counters().rejected.load();
    auto bytes = c.encode();
    ASSERT_TRUE(bytes);
    m.rt.block_on([](NodeSensing& s, uint64_t pid, std::vector<uint8_t> b) -> asio::awaitable<void> {
      s.on_attestations(pid, sensing::kContinuousStreamId, {wire::SharedBytes::copy_of(std::span<const uint8_t>(b))});
      co_return;
    }(m.cs(), pid, *bytes));
    EXPECT_EQ(m.cs().counters().rejected.load(), before + 1);
  }
  for (const auto& r : m.readings.of(pid)) EXPECT_EQ(r.attestation.verdict, sensing::Verdict::kPositive);
  EXPECT_GE(m.cs().counters().delivered.load(), delivered);
}

TEST(SensingNode, ARegistrationForAnotherOwnerFilesNoRow) {
  // The producer serves the consumer's key only; a node registering for
  // itself is refused.
  SensingMesh m(1, {}, 1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const auto& stranger_id = m.stranger_ids[0];
  auto& stranger = m.strangers[0];

  // Owner root: the stranger itself, which is not the owner its node speaks
  // for, so it never leaves the stranger; then the producer's owner, which
  // the stranger's node names as its own but cannot prove to be.
  struct Case {
    const identity::EntityKeypair* owner;
    bool sent;
  };
  for (const Case& c : {Case{&stranger_id, false}, Case{&m.consumer_id, true}}) {
    SCOPED_TRACE(c.sent);
    const uint64_t before = producer->sensing()->counters().owner_mismatches.load();
    const uint64_t refused = stranger->sensing()->counters().owner_mismatches.load();
    const auto interest = interest_for("temp", pid, *c.owner);
    EXPECT_EQ(stranger->sensing()->install_interest(pid, interest, sensing::Duration::from_millis(50),
                                                    sensing::Duration::from_secs(5)),
              c.sent);
    if (c.sent) {
      ASSERT_TRUE(eventually([&] { return producer->sensing()->counters().owner_mismatches.load() > before; }, 20s));
    } else {
      EXPECT_EQ(stranger->sensing()->counters().owner_mismatches.load(), refused + 1);
      std::this_thread::sleep_for(300ms);
      EXPECT_EQ(producer->sensing()->counters().owner_mismatches.load(), before);
    }
    EXPECT_EQ(producer->sensing()->live_peer_rows(SensingRowKey{"temp", interest.digest(), pid}), 0u);
  }
  EXPECT_EQ(producer->sensing()->counters().registrations_applied.load(), 0u);
}

// A registration that would not fit in 4,096 bytes is never sent: the
// install says so and counts it.
TEST(SensingNode, AnInterestTooLargeToRegisterIsRefusedAndCounted) {
  SensingMesh m(1);
  const uint64_t pid = m.producers[0]->node_id();
  auto interest = interest_for("temp", pid, m.consumer_id);
  interest.constraints.entries = {{"room", std::string(4096, 'k')}};
  EXPECT_FALSE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  EXPECT_EQ(m.cs().counters().encode_failures.load(), 1u);
  interest.constraints.entries = {{"room", std::string(1000, 'k')}};
  EXPECT_TRUE(m.cs().install_interest(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  EXPECT_EQ(m.cs().counters().encode_failures.load(), 1u);
  // Constraints within their own limit, a name that takes the registration
  // past 4,096 bytes: refused and counted the same.
  auto long_name = interest_for(std::string(4000, 'n'), pid, m.consumer_id);
  EXPECT_FALSE(m.cs().install_interest(pid, long_name, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)));
  EXPECT_EQ(m.cs().counters().encode_failures.load(), 2u);
}

TEST(SensingNode, FourNodesEachProducerAnswersTheConsumer) {
  SensingMesh m(3);
  std::vector<sensing::SensingInterest> interests;
  for (auto& p : m.producers) {
    interests.push_back(interest_for("temp", p->node_id(), m.consumer_id));
    ASSERT_TRUE(m.cs().install_interest(p->node_id(), interests.back(), sensing::Duration::from_millis(50),
                                        sensing::Duration::from_secs(5)));
  }
  for (auto& p : m.producers) {
    const uint64_t pid = p->node_id();
    ASSERT_TRUE(eventually([&] { return m.readings.count(pid) >= 3; }, 20s));
    for (const auto& r : m.readings.of(pid)) EXPECT_EQ(r.attestation.interest_digest, interest_for("temp", pid, m.consumer_id).digest());
  }
}

TEST(SensingNode, MalformedControlAndAttestationEventsAreCountedAndTheRestApplied) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const uint64_t cid = m.consumer->node_id();
  const auto interest = interest_for("temp", pid, m.consumer_id);
  auto good = sensing::new_plain_registration(pid, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)).encode();
  ASSERT_TRUE(good);
  auto bad = *good;
  bad.push_back(0);  // trailing byte
  std::vector<uint8_t> big(sensing::kMaxSensingMessageBytes + 1, 0);
  auto copy = [](const std::vector<uint8_t>& v) { return wire::SharedBytes::copy_of(std::span<const uint8_t>(v)); };
  // The producer knows the consumer's entity once it proved it.
  ASSERT_TRUE(m.rt.block_on(m.consumer->proofs().identity_proof_exchange(pid)));
  auto& ps = *producer->sensing();
  // The branches run on the node's runtime, as the receive loop calls them.
  auto on_runtime = [&](std::function<void()> f) {
    m.rt.block_on([](std::function<void()> f) -> asio::awaitable<void> {
      f();
      co_return;
    }(std::move(f)));
  };
  on_runtime([&] { ps.on_control(cid, {copy(bad), copy(*good), copy(big), copy({0x05})}); });
  EXPECT_EQ(ps.counters().rejected.load(), 3u);
  EXPECT_EQ(ps.counters().registrations_applied.load(), 1u);
  EXPECT_EQ(ps.live_peer_rows(SensingRowKey{"temp", interest.digest(), pid}), 1u);

  // Attestations: a foreign stream id is refused as a whole; garbage is
  // counted per event.
  auto& cs = m.cs();
  on_runtime([&] { cs.on_attestations(pid, 0x1234, {copy({1, 2, 3})}); });
  EXPECT_EQ(cs.counters().rejected.load(), 1u);
  on_runtime([&] { cs.on_attestations(pid, sensing::kContinuousStreamId, {copy({1, 2, 3}), copy(big)}); });
  EXPECT_EQ(cs.counters().rejected.load(), 3u);
}

// A routed registration whose constraints digest or interest digest does not
// match the fields it carries is dropped and costs one `rejected` either way.
TEST(SensingNode, ARoutedRegistrationWithAWrongDigestCountsOneRejectedAndFilesNoRow) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const uint64_t cid = m.consumer->node_id();
  const auto interest = interest_for("temp", pid, m.consumer_id);
  ASSERT_TRUE(m.rt.block_on(m.consumer->proofs().identity_proof_exchange(pid)));
  auto& ps = *producer->sensing();
  const auto good = sensing::new_plain_registration(pid, interest, sensing::Duration::from_millis(50),
                                                    sensing::Duration::from_secs(5));
  struct Case {
    const char* name;
    std::function<void(sensing::SensingControlMessage&)> spoil;
  } cases[] = {
      {"constraints digest", [](sensing::SensingControlMessage& msg) { msg.fields.constraints_digest[0] ^= 1; }},
      {"interest digest", [](sensing::SensingControlMessage& msg) { msg.fields.interest_digest[0] ^= 1; }},
  };
  for (const auto& c : cases) {
    auto bad = good;
    c.spoil(bad);
    auto bytes = bad.encode();
    ASSERT_TRUE(bytes) << c.name;
    const uint64_t rejected = ps.counters().rejected.load();
    deliver_control(m.rt, ps, cid, *bytes);
    EXPECT_EQ(ps.counters().rejected.load(), rejected + 1) << c.name;
    EXPECT_EQ(ps.counters().registrations_applied.load(), 0u) << c.name;
  }
  EXPECT_EQ(ps.live_peer_rows(SensingRowKey{"temp", interest.digest(), pid}), 0u);
}

// 0x0C02 events written out by hand, each malformed in one element, in one
// packet between two good registrations: each costs exactly one `rejected`
// and the good ones are filed. A registration of exactly 4,096 bytes is
// filed; one byte more is refused.
TEST(SensingNode, EachMalformedRegistrationCountsOneRejectedAndAFullSizedOneIsFiled) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  const uint64_t cid = m.consumer->node_id();
  ASSERT_TRUE(m.rt.block_on(m.consumer->proofs().identity_proof_exchange(pid)));
  auto& ps = *producer->sensing();
  auto on_control = [&](std::vector<std::vector<uint8_t>> events) {
    std::vector<wire::SharedBytes> shared;
    for (const auto& e : events) shared.push_back(wire::SharedBytes::copy_of(std::span<const uint8_t>(e)));
    m.rt.block_on([](NodeSensing& s, uint64_t from, std::vector<wire::SharedBytes> ev) -> asio::awaitable<void> {
      s.on_control(from, ev);
      co_return;
    }(ps, cid, std::move(shared)));
  };
  using Bytes = std::vector<uint8_t>;
  using sensing::testing::cat;
  using sensing::testing::repeat;
  using sensing::testing::unhex;
  auto key32 = [](uint8_t v) { return cat({unhex("20"), repeat(v, 32)}); };
  // A Routed registration, field by field.
  const Bytes base = cat({
      unhex("01"),             // kind: Routed
      unhex("05"),             // target 5
      unhex("01 74"),          // name "t"
      unhex("04 00000000"),    // constraints: the empty map
      key32(0xAA),             // constraints digest
      unhex("01 02 00"),       // window_a: 2 s
      unhex("00"),             // window_b: absent
      unhex("01 07"),          // selector: Node 7
      unhex("01 03"),          // qualifier: Prefer 3
      unhex("00"),             // route marker
      key32(0x11),             // owner root
      key32(0xBB),             // interest digest
      unhex("01 00"),          // interval 1 s
      unhex("1e 00"),          // ttl 30 s
  });
  const size_t kDigestLen = 9, kWindowA = kDigestLen + 33, kSelector = kWindowA + 4, kQualifier = kSelector + 2,
               kMarker = kQualifier + 2;
  ASSERT_EQ(base[kMarker], 0x00);
  ASSERT_EQ(base[kMarker + 1], 0x20);
  auto patched = [&](size_t at, uint8_t v) {
    auto b = base;
    b[at] = v;
    return b;
  };
  auto digest_of_len = [&](size_t n) {
    Bytes b(base.begin(), base.begin() + kDigestLen);
    b.push_back(static_cast<uint8_t>(n));
    b.insert(b.end(), n, 0xAA);
    b.insert(b.end(), base.begin() + kDigestLen + 33, base.end());
    return b;
  };
  auto with_cert = [&](size_t n) {
    auto b = base;
    b[0] = 4;  // OrgRouted
    b.push_back(static_cast<uint8_t>(n | 0x80));
    b.push_back(static_cast<uint8_t>(n >> 7));
    b.insert(b.end(), n, 0xC5);
    return b;
  };
  auto with_ttl = [&](Bytes ttl) {
    auto b = base;
    b.resize(b.size() - 2);
    b.insert(b.end(), ttl.begin(), ttl.end());
    return b;
  };
  const std::vector<Bytes> malformed = {
      digest_of_len(31),
      digest_of_len(33),
      patched(kWindowA, 2),      // option tag 2
      patched(kSelector, 5),     // selector 5
      patched(kQualifier, 4),    // qualifier 4
      patched(kMarker, 1),       // route marker 1
      with_cert(155),            // owner certificate of 155 bytes
      patched(0, 5),             // kind 5
      cat({base, unhex("00")}),  // a trailing byte
      // ttl of 2^64-1 s and 10^9 ns: the carry overflows the seconds
      with_ttl(unhex("ffffffffffffffffff01 8094ebdc03")),
  };

  // Good registrations of two interests around the malformed ones.
  const auto first = interest_for("temp", pid, m.consumer_id);
  const auto last = interest_for("hum", pid, m.consumer_id);
  auto good = [&](const sensing::SensingInterest& i) {
    auto b = sensing::new_plain_registration(pid, i, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)).encode();
    EXPECT_TRUE(b);
    return b.value_or(Bytes{});
  };
  std::vector<Bytes> packet{good(first)};
  packet.insert(packet.end(), malformed.begin(), malformed.end());
  packet.push_back(good(last));
  const auto& c = ps.counters();
  on_control(packet);
  EXPECT_EQ(c.rejected.load(), malformed.size());
  EXPECT_EQ(c.registrations_applied.load(), 2u);
  EXPECT_EQ(ps.live_peer_rows(SensingRowKey{"temp", first.digest(), pid}), 1u);
  EXPECT_EQ(ps.live_peer_rows(SensingRowKey{"hum", last.digest(), pid}), 1u);
  // One at a time, each is one more.
  for (size_t i = 0; i < malformed.size(); ++i) {
    on_control({malformed[i]});
    EXPECT_EQ(c.rejected.load(), malformed.size() + i + 1) << "case " << i;
  }
  EXPECT_EQ(c.registrations_applied.load(), 2u);

  // A name long enough to bring the registration to 4,096 bytes exactly.
  auto sized = [&](size_t name_len) {
    auto i = interest_for(std::string(name_len, 'n'), pid, m.consumer_id);
    auto b = sensing::new_plain_registration(pid, i, sensing::Duration::from_millis(50), sensing::Duration::from_secs(5)).encode();
    return std::make_pair(i, b);
  };
  size_t len = 3800;
  while (sized(len).second && sized(len).second->size() < 4096) ++len;
  auto [full, full_bytes] = sized(len);
  ASSERT_TRUE(full_bytes);
  ASSERT_EQ(full_bytes->size(), 4096u);
  const uint64_t rejected = c.rejected.load();
  on_control({*full_bytes});
  EXPECT_EQ(c.rejected.load(), rejected);
  EXPECT_EQ(c.registrations_applied.load(), 3u);
  EXPECT_EQ(ps.live_peer_rows(SensingRowKey{full.name, full.digest(), pid}), 1u);
  // One more byte: the encoder refuses it, and so does the receiver.
  EXPECT_FALSE(sized(len + 1).second);
  auto over = *full_bytes;
  over.push_back(0);
  on_control({over});
  EXPECT_EQ(c.rejected.load(), rejected + 1);
  EXPECT_EQ(c.registrations_applied.load(), 3u);
}

// A relay on a manual clock between a consumer and a producer, each
// paired with it and proven to it; the relay's sensing is driven by hand
// on the runtime.
// The attestation events a node receives, counted as they arrive.
std::shared_ptr<std::atomic<uint64_t>> hear_attestations(MeshNode& node) {
  auto heard = std::make_shared<std::atomic<uint64_t>>(0);
  node.sensing()->set_receive_tap([heard](uint64_t, uint16_t subprotocol, uint32_t, std::span<const uint8_t>) {
    if (subprotocol == sensing::kSensingAttestationSubprotocol) heard->fetch_add(1);
  });
  return heard;
}

struct ClockedRelay {
  TestRuntime rt;
  SecretKey32 psk = random_psk();
  identity::EntityKeypair owner = identity::EntityKeypair::generate();
  identity::EntityKeypair producer_id = seeded_keypair();
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::shared_ptr<MeshNode> relay, consumer, producer;
  uint64_t pid = 0, cid = 0;
  // The producer's "temp" interest of the consumer's owner, and its key.
  sensing::SensingInterest temp;
  SensingRowKey temp_key;

  static identity::EntityKeypair seeded_keypair() {
    std::array<uint8_t, 32> seed{};
    random::fill(seed);
    return identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
  }
  ClockedRelay() {
    auto relay_config = sensing_config(psk, owner);
    relay_config.clock = clock;
    relay = build(rt, relay_config);
    consumer = build(rt, sensing_config(psk, owner), owner);
    producer = build(rt, sensing_config(psk, owner), producer_id);
    pair_up(rt, consumer, relay);
    pair_up(rt, producer, relay);
    for (auto* n : {&relay, &consumer, &producer}) (*n)->start(rt.runtime());
    pid = producer->node_id();
    cid = consumer->node_id();
    temp = interest_for("temp", pid, owner);
    temp_key = SensingRowKey{"temp", temp.digest(), pid};
  }
  ~ClockedRelay() {
    for (auto* n : {&producer, &consumer, &relay}) rt.block_on((*n)->shutdown());
  }
  bool prove() {
    return rt.block_on(consumer->proofs().identity_proof_exchange(relay->node_id())) &&
           rt.block_on(producer->proofs().identity_proof_exchange(relay->node_id()));
  }
  NodeSensing& rs() { return *relay->sensing(); }
  void on_runtime(std::function<void()> f) {
    rt.block_on([](std::function<void()> f) -> asio::awaitable<void> {
      f();
      co_return;
    }(std::move(f)));
  }
  // The consumer registers with the relay for `interest` at `interval`.
  void register_consumer(const sensing::SensingInterest& interest, sensing::Duration interval,
                         sensing::Duration lease = sensing::Duration::from_secs(600)) {
    const auto bytes = sensing::new_plain_registration(pid, interest, interval, lease).encode();
    ASSERT_TRUE(bytes);
    on_runtime([&] { rs().on_control(cid, {wire::SharedBytes::copy_of(std::span<const uint8_t>(*bytes))}); });
  }
  // A row for another peer of the relay (one without a session) at 10 s.
  static constexpr uint64_t kSlowPeer = 0x5eed;
  void add_slow_row(const SensingRowKey& key) {
    rs().with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
      ASSERT_TRUE(table
                      .upsert(key, sensing::SensingTarget::peer(kSlowPeer), sensing::Duration::from_secs(10),
                              sensing::Duration::from_secs(600), owner.entity_id().bytes, t)
                      .accepted());
    });
  }
  // The consumer's row asks for 1 s, the slow row for 10 s, and a first
  // reading flows.
  void flowing_to_fast_and_slow_rows(const sensing::SensingInterest& interest, const SensingRowKey& key) {
    ASSERT_NO_FATAL_FAILURE(register_consumer(interest, sensing::Duration::from_secs(1)));
    ASSERT_NO_FATAL_FAILURE(add_slow_row(key));
    ASSERT_EQ(rs().live_peer_rows(key), 2u);
    attest(interest, sensing::Verdict::kPositive, 1, sensing::Duration::from_secs(1));
    ASSERT_EQ(rs().relayed_continuity_of(key), sensing::ContinuityPhase::kConfirmed);
  }
  // An attestation of `interest` signed by the producer, as the relay receives it.
  void attest(const sensing::SensingInterest& interest, sensing::Verdict verdict, uint64_t sequence,
              sensing::Duration interval, sensing::AttestationStatus status = {}) {
    sensing::SensingAttestation a;
    a.status = status;
    a.interest_digest = interest.digest();
    a.producer = pid;
    a.epoch = 7;
    a.name = interest.name;
    a.verdict = verdict;
    a.sequence = sequence;
    a.interval = interval;
    a.owner_root = owner.entity_id().bytes;
    auto bytes = sensing::sign_attestation(a, pid, producer_id)->encode();
    ASSERT_TRUE(bytes);
    on_runtime([&] {
      rs().on_attestations(pid, sensing::kContinuousStreamId,
                           {wire::SharedBytes::copy_of(std::span<const uint8_t>(*bytes))});
    });
  }
};

// The gap between two registrations a relay forwards for one producer and
// interest is half the refresh period, at most 100 ms.
TEST(SensingNode, TheForwardingGapIsHalfTheRefreshPeriodAtMostATenthOfASecond) {
  const std::vector<std::pair<sensing::Duration, uint32_t>> cases = {
      {sensing::Duration::from_millis(150), 75'000'000u},
      {sensing::Duration::from_millis(200), 100'000'000u},
      {sensing::Duration::from_secs(10), 100'000'000u},
      {NodeSensing::kSensingRefreshPeriod, 100'000'000u},
      {sensing::Duration::from_nanos(1), 0u},
  };
  for (const auto& [period, gap] : cases) EXPECT_EQ(NodeSensing::reply_gap_nanos(period), gap);
}

// A relay forwards at most one registration per producer and interest
// inside the gap, whatever it asks for: a second one at the same instant,
// even at a faster interval, files its row but goes no further; one a gap
// later is forwarded with the row's interval.
TEST(SensingNode, ARelayForwardsOneRegistrationPerProducerAndInterestPerGap) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  std::mutex mu;
  std::vector<sensing::SensingControlMessage> at_producer;
  m.producer->sensing()->set_receive_tap([&](uint64_t from, uint16_t sub, uint32_t, std::span<const uint8_t> b) {
    if (from != m.relay->node_id() || sub != sensing::kSensingControlSubprotocol) return;
    if (auto decoded = sensing::SensingControlMessage::decode(b)) {
      std::lock_guard lock(mu);
      at_producer.push_back(*decoded);
    }
  });
  const auto intervals = [&] {
    std::lock_guard lock(mu);
    std::vector<sensing::Duration> out;
    for (const auto& msg : at_producer)
      if (msg.kind == sensing::SensingControlMessage::Kind::kRouted) out.push_back(msg.fields.interval);
    return out;
  };
  using D = sensing::Duration;
  ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, D::from_secs(1)));
  ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, D::from_millis(500)));
  m.clock->advance_ns(99'000'000);
  ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, D::from_millis(700)));
  m.clock->advance_ns(1'000'000);
  ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, D::from_secs(2)));
  ASSERT_TRUE(eventually([&] { return intervals().size() >= 2; }, 20s));
  // Each forward leaves on a send task of its own, so the two may reach the
  // producer in either order.
  auto got = intervals();
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<D>{D::from_secs(1), D::from_secs(2)}));
  EXPECT_EQ(m.rs().live_peer_rows(m.temp_key), 1u);
}

// The gap follows the registration's lease: with a lease of 100 ms a
// second registration 60 ms after the first is forwarded, not held back.
TEST(SensingNode, ARelayForwardsAgainAfterHalfAShortLease) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  std::mutex mu;
  size_t routed = 0;
  m.producer->sensing()->set_receive_tap([&](uint64_t from, uint16_t sub, uint32_t, std::span<const uint8_t> b) {
    if (from != m.relay->node_id() || sub != sensing::kSensingControlSubprotocol) return;
    if (auto decoded = sensing::SensingControlMessage::decode(b);
        decoded && decoded->kind == sensing::SensingControlMessage::Kind::kRouted) {
      std::lock_guard lock(mu);
      ++routed;
    }
  });
  const auto count = [&] {
    std::lock_guard lock(mu);
    return routed;
  };
  using D = sensing::Duration;
  ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, D::from_secs(1), D::from_millis(100)));
  ASSERT_TRUE(eventually([&] { return count() == 1; }, 20s));
  m.clock->advance_ns(60'000'000);
  ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, D::from_secs(2), D::from_millis(100)));
  EXPECT_TRUE(eventually([&] { return count() == 2; }, 20s)) << count();
}

// A relay between a consumer and a producer, on a manual clock: the
// consumer's row asks for 10 s, so of two readings with the same verdict
// 1 s apart only the first goes on; a changed verdict goes at once; what
// was held back goes once the interval has passed, at the heartbeat's
// sensing pass: only the latest reading, only once, and the next not
// before a whole interval from then.
TEST(SensingNode, ARelayPacesEachSubscriberByItsIntervalAndSendsWhatItHeldBackLater) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint32_t>> heard;  // (sequence, stream id)
  m.consumer->sensing()->set_receive_tap([&](uint64_t, uint16_t subprotocol, uint32_t stream_id, auto bytes) {
    if (subprotocol != sensing::kSensingAttestationSubprotocol) return;
    auto decoded = sensing::SignedSensingAttestation::decode(bytes);
    std::lock_guard lock(mu);
    heard.emplace_back(decoded ? decoded->attestation.sequence : 0, stream_id);
  });
  const auto heard_count = [&] {
    std::lock_guard lock(mu);
    return heard.size();
  };
  auto& clock = m.clock;
  const uint64_t pid = m.pid, cid = m.cid;
  auto interest = interest_for("temp", pid, m.owner);
  interest.interval = sensing::Duration::from_secs(10);
  const SensingRowKey key{"temp", interest.digest(), pid};
  auto& rs = m.rs();
  auto on_runtime = [&](std::function<void()> f) { m.on_runtime(std::move(f)); };
  auto registration =
      sensing::new_plain_registration(pid, interest, sensing::Duration::from_secs(10), sensing::Duration::from_secs(600)).encode();
  ASSERT_TRUE(registration);
  on_runtime([&] { rs.on_control(cid, {wire::SharedBytes::copy_of(std::span<const uint8_t>(*registration))}); });
  ASSERT_EQ(rs.live_peer_rows(key), 1u);

  uint64_t sequence = 0;
  auto attest = [&](sensing::Verdict verdict) {
    m.attest(interest, verdict, ++sequence, sensing::Duration::from_secs(5));
  };
  const auto& c = rs.counters();
  attest(sensing::Verdict::kPositive);
  EXPECT_EQ(c.relayed.load(), 1u);
  clock->advance_ns(1'000'000'000);
  attest(sensing::Verdict::kPositive);  // same verdict, 1 s later: held back
  EXPECT_EQ(c.relayed.load(), 1u);
  EXPECT_EQ(c.paced.load(), 1u);
  EXPECT_TRUE(rs.pacing_pending(key, cid));
  clock->advance_ns(1'000'000'000);
  attest(sensing::Verdict::kNegative);  // a changed verdict goes at once
  EXPECT_EQ(c.relayed.load(), 2u);
  EXPECT_FALSE(rs.pacing_pending(key, cid));
  clock->advance_ns(1'000'000'000);
  attest(sensing::Verdict::kNegative);
  attest(sensing::Verdict::kNegative);  // two held back: only the latest is owed
  EXPECT_EQ(c.relayed.load(), 2u);
  EXPECT_TRUE(rs.pacing_pending(key, cid));
  EXPECT_EQ(c.attestations_accepted.load(), 5u);

  // Inside the interval the heartbeat's pass sends nothing; past it, the
  // latest reading goes once and nothing is pending any more.
  on_runtime([&] { rs.heartbeat_pass(); });
  EXPECT_EQ(c.redelivered.load(), 0u);
  EXPECT_TRUE(rs.pacing_pending(key, cid));
  clock->advance_ns(10'000'000'000);
  on_runtime([&] { rs.heartbeat_pass(); });
  EXPECT_EQ(c.redelivered.load(), 1u);
  EXPECT_FALSE(rs.pacing_pending(key, cid));
  on_runtime([&] { rs.heartbeat_pass(); });
  EXPECT_EQ(c.redelivered.load(), 1u);

  // The delivery restarted the interval: a reading held back 1 s later
  // waits through the pass 9 s after the delivery and goes at the one 10 s
  // after it, once.
  clock->advance_ns(1'000'000'000);
  attest(sensing::Verdict::kNegative);
  EXPECT_EQ(c.relayed.load(), 2u);
  EXPECT_TRUE(rs.pacing_pending(key, cid));
  clock->advance_ns(8'000'000'000);
  on_runtime([&] { rs.heartbeat_pass(); });
  EXPECT_EQ(c.redelivered.load(), 1u);
  clock->advance_ns(1'000'000'000);
  on_runtime([&] { rs.heartbeat_pass(); });
  EXPECT_EQ(c.redelivered.load(), 2u);
  EXPECT_FALSE(rs.pacing_pending(key, cid));
  clock->advance_ns(10'000'000'000);
  on_runtime([&] { rs.heartbeat_pass(); });
  EXPECT_EQ(c.redelivered.load(), 2u);
  EXPECT_EQ(c.relayed.load(), 2u);

  ASSERT_TRUE(eventually([&] { return heard_count() == 4; }, 20s));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  const auto on = sensing::kContinuousStreamId;
  // Each pass's delivery leaves in a send task of its own, so two passes
  // close together may reach the peer in either order; which readings went,
  // and how often, is what pacing decides.
  auto got = heard;
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::pair<uint64_t, uint32_t>>{{1, on}, {3, on}, {5, on}, {6, on}}));
}

// The peer an attestation came from gets its copy like every other peer
// with a live row: the relay sends the received bytes to both, on the
// key's stream id, and paces each by its own entry.
TEST(SensingNode, ARelaySendsACopyToThePeerTheAttestationCameFromWhenItHasARow) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  std::mutex mu;
  std::vector<std::pair<uint64_t, uint32_t>> at_producer, at_consumer;  // (sequence, stream id)
  auto tap_into = [&](std::vector<std::pair<uint64_t, uint32_t>>& into) {
    return [&mu, &into, relay = m.relay->node_id()](uint64_t from, uint16_t sub, uint32_t stream_id, auto bytes) {
      if (from != relay || sub != sensing::kSensingAttestationSubprotocol) return;
      auto decoded = sensing::SignedSensingAttestation::decode(bytes);
      std::lock_guard lock(mu);
      into.emplace_back(decoded ? decoded->attestation.sequence : 0, stream_id);
    };
  };
  m.producer->sensing()->set_receive_tap(tap_into(at_producer));
  m.consumer->sensing()->set_receive_tap(tap_into(at_consumer));
  using D = sensing::Duration;
  ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, D::from_secs(10)));
  m.rs().with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
    ASSERT_TRUE(table
                    .upsert(m.temp_key, sensing::SensingTarget::peer(m.pid), D::from_secs(10), D::from_secs(600),
                            m.owner.entity_id().bytes, t)
                    .accepted());
  });
  ASSERT_EQ(m.rs().live_peer_rows(m.temp_key), 2u);
  const auto& c = m.rs().counters();
  m.attest(m.temp, sensing::Verdict::kPositive, 1, D::from_secs(1));
  EXPECT_EQ(c.relayed.load(), 2u);
  EXPECT_FALSE(m.rs().pacing_pending(m.temp_key, m.pid));
  // The same verdict 1 s later is held back for each row by its own entry.
  m.clock->advance_ns(1'000'000'000);
  m.attest(m.temp, sensing::Verdict::kPositive, 2, D::from_secs(1));
  EXPECT_EQ(c.relayed.load(), 2u);
  EXPECT_TRUE(m.rs().pacing_pending(m.temp_key, m.pid));
  EXPECT_TRUE(m.rs().pacing_pending(m.temp_key, m.cid));

  // The key is continuous, so both copies go on the continuous stream.
  ASSERT_EQ(m.rs().relayed_continuity_of(m.temp_key), sensing::ContinuityPhase::kConfirmed);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lock(mu);
        return !at_producer.empty() && !at_consumer.empty();
      },
      20s));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  const std::vector<std::pair<uint64_t, uint32_t>> first{{1, sensing::kContinuousStreamId}};
  EXPECT_EQ(at_producer, first);
  EXPECT_EQ(at_consumer, first);
}

// A subscriber that joins a key already flowing through the relay hears
// the latest reading at once and is paced from it: the same verdict again
// inside its interval waits, and registering again inside the lease
// replays nothing.
TEST(SensingNode, ASubscriberJoiningAFlowingKeyHearsTheLatestReadingAndIsPacedFromIt) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  auto heard = hear_attestations(*m.consumer);
  auto& rs = m.rs();
  const auto& interest = m.temp;
  const auto& key = m.temp_key;
  ASSERT_NO_FATAL_FAILURE(m.add_slow_row(key));
  m.attest(interest, sensing::Verdict::kPositive, 1, sensing::Duration::from_secs(1));

  auto register_consumer = [&] { m.register_consumer(interest, sensing::Duration::from_secs(10)); };
  ASSERT_NO_FATAL_FAILURE(register_consumer());
  ASSERT_EQ(rs.live_peer_rows(key), 2u);
  ASSERT_TRUE(eventually([&] { return heard->load() == 1; }, 20s)) << heard->load();

  m.clock->advance_ns(1'000'000'000);
  m.attest(interest, sensing::Verdict::kPositive, 2, sensing::Duration::from_secs(1));
  EXPECT_TRUE(rs.pacing_pending(key, m.cid));
  ASSERT_NO_FATAL_FAILURE(register_consumer());
  m.attest(interest, sensing::Verdict::kNegative, 3, sensing::Duration::from_secs(1));  // goes at once
  EXPECT_FALSE(rs.pacing_pending(key, m.cid));
  ASSERT_TRUE(eventually([&] { return heard->load() == 2; }, 20s));
  // Nothing else is on its way: a second replay or the held-back reading
  // would have been sent before the changed verdict.
  m.attest(interest, sensing::Verdict::kPositive, 4, sensing::Duration::from_secs(1));
  ASSERT_TRUE(eventually([&] { return heard->load() == 3; }, 20s));
  EXPECT_EQ(heard->load(), 3u);
}

// What pacing held back goes on with the key's continuity at the time it
// goes: the producer fell silent past its window meanwhile, so the copy
// leaves on the broken stream id.
TEST(SensingNode, AHeldBackReadingGoesOnWithTheContinuityOfItsKeyWhenItLeaves) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  std::mutex mu;
  std::vector<uint32_t> streams;
  m.consumer->sensing()->set_receive_tap([&](uint64_t, uint16_t subprotocol, uint32_t stream_id, auto) {
    std::lock_guard lock(mu);
    if (subprotocol == sensing::kSensingAttestationSubprotocol) streams.push_back(stream_id);
  });
  auto interest = interest_for("temp", m.pid, m.owner);
  interest.interval = sensing::Duration::from_secs(1);
  const SensingRowKey key{"temp", interest.digest(), m.pid};
  auto registration =
      sensing::new_plain_registration(m.pid, interest, sensing::Duration::from_secs(1), sensing::Duration::from_secs(600))
          .encode();
  ASSERT_TRUE(registration);
  m.on_runtime([&] { m.rs().on_control(m.cid, {wire::SharedBytes::copy_of(std::span<const uint8_t>(*registration))}); });
  ASSERT_EQ(m.rs().live_peer_rows(key), 1u);

  m.attest(interest, sensing::Verdict::kPositive, 1, sensing::Duration::from_secs(1));
  m.clock->advance_ns(500'000'000);
  m.attest(interest, sensing::Verdict::kPositive, 2, sensing::Duration::from_secs(1));
  ASSERT_TRUE(m.rs().pacing_pending(key, m.cid));
  EXPECT_EQ(m.rs().relayed_continuity_of(key), sensing::ContinuityPhase::kConfirmed);
  // The first copy is in before the held-back one can leave: the two go on
  // different stream ids, and nothing keeps their order on the way.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return streams.size() == 1;
  }, 20s));
  // Three intervals of silence: the key's stream is broken when the held
  // back reading leaves.
  m.clock->advance_ns(4'000'000'000);
  m.on_runtime([&] { m.rs().heartbeat_pass(); });
  EXPECT_EQ(m.rs().relayed_continuity_of(key), sensing::ContinuityPhase::kBroken);
  EXPECT_EQ(m.rs().counters().relayed.load(), 1u);
  EXPECT_EQ(m.rs().counters().redelivered.load(), 1u);
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(mu);
    return streams.size() == 2;
  }, 20s));
  std::this_thread::sleep_for(200ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(streams, (std::vector<uint32_t>{sensing::kContinuousStreamId, sensing::kDiscontinuousStreamId}));
}

// A relay with two subscribers of one key, on a manual clock: the fast one
// withdraws, the other keeps its row, the producer is asked for the slower
// interval and no withdrawal leaves the relay. The key's continuity window
// follows the slower interval at once, so the gap before the first reading
// at the new pace does not count as a break. A second withdrawal finds no
// row and counts nothing.
TEST(SensingNode, AWithdrawalThatLeavesASlowerSubscriberWidensTheKeysContinuityWindow) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  const uint64_t pid = m.pid;
  auto& rs = m.rs();
  auto control = [&](const std::optional<std::vector<uint8_t>>& bytes) {
    ASSERT_TRUE(bytes);
    m.on_runtime([&] { rs.on_control(m.cid, {wire::SharedBytes::copy_of(std::span<const uint8_t>(*bytes))}); });
  };

  const auto interest = interest_for("temp", pid, m.owner);
  const SensingRowKey key{"temp", interest.digest(), pid};
  ASSERT_NO_FATAL_FAILURE(m.flowing_to_fast_and_slow_rows(interest, key));

  const auto& c = rs.counters();
  const auto withdraw = sensing::SensingControlMessage::withdraw(interest.digest(), pid).encode();
  control(withdraw);
  EXPECT_EQ(c.withdrawals_applied.load(), 1u);
  EXPECT_EQ(c.withdrawals_sent.load(), 0u);
  EXPECT_EQ(rs.live_peer_rows(key), 1u);
  rs.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
    EXPECT_EQ(table.effective_interval(key, t), sensing::Duration::from_secs(10));
  });

  // Five seconds on: past three intervals of the old pace, well inside
  // three of the new one.
  m.clock->advance_ns(5'000'000'000);
  m.on_runtime([&] { rs.heartbeat_pass(); });
  EXPECT_EQ(rs.relayed_continuity_of(key), sensing::ContinuityPhase::kConfirmed);

  control(withdraw);
  EXPECT_EQ(c.withdrawals_applied.load(), 1u);
  EXPECT_EQ(rs.live_peer_rows(key), 1u);
}

// A held key keeps the continuity the relay tracks for it after its last
// row went, until the hold lapses; the heartbeat pass then forgets it.
TEST(SensingNode, AHeldKeyKeepsItsTrackedContinuityUntilTheHoldLapses) {
  ClockedRelay m;
  ASSERT_TRUE(m.prove());
  auto& rs = m.rs();
  const auto withdraw = [&](const sensing::SensingInterest& interest) {
    const auto bytes = sensing::SensingControlMessage::withdraw(interest.digest(), m.pid).encode();
    ASSERT_TRUE(bytes);
    m.on_runtime([&] { rs.on_control(m.cid, {wire::SharedBytes::copy_of(std::span<const uint8_t>(*bytes))}); });
  };
  for (bool held : {false, true}) {
    SCOPED_TRACE(held ? "held" : "not held");
    auto interest = interest_for(held ? "held" : "plain", m.pid, m.owner);
    const SensingRowKey key{interest.name, interest.digest(), m.pid};
    ASSERT_NO_FATAL_FAILURE(m.register_consumer(interest, sensing::Duration::from_secs(1)));
    m.attest(interest, sensing::Verdict::kPositive, held ? 2 : 1, sensing::Duration::from_secs(1));
    ASSERT_EQ(rs.relayed_continuity_of(key), sensing::ContinuityPhase::kConfirmed);
    if (held) rs.hold_key(key, sensing::saturating_add(sensing::Duration::from_nanos(m.clock->monotonic_ns()),
                                                       sensing::Duration::from_secs(10)));
    ASSERT_NO_FATAL_FAILURE(withdraw(interest));
    EXPECT_EQ(rs.live_peer_rows(key), 0u);
    EXPECT_EQ(rs.relayed_continuity_of(key).has_value(), held);
    m.on_runtime([&] { rs.heartbeat_pass(); });
    EXPECT_EQ(rs.relayed_continuity_of(key).has_value(), held);
    m.clock->advance_ns(10'000'000'000);
    m.on_runtime([&] { rs.heartbeat_pass(); });
    EXPECT_FALSE(rs.relayed_continuity_of(key));
  }
}

// The same relay, with what leaves only the slower subscriber: the fast one
// registering again at the slow pace, or the producer's withdrawal flooring
// the fast row out (that row hears the withdrawal; nothing is withdrawn
// upstream). Either way the key's continuity window follows the slower
// interval at once.
TEST(SensingNode, WhatSlowsARelayedKeyWidensItsContinuityWindowAtOnce) {
  const std::pair<const char*, std::function<void(ClockedRelay&)>> cases[] = {
      {"slower registration",
       [](ClockedRelay& m) { m.register_consumer(m.temp, sensing::Duration::from_secs(10)); }},
      {"producer's withdrawal",
       [](ClockedRelay& m) {
         const auto& c = m.rs().counters();
         const uint64_t relayed = c.relayed.load();
         m.attest(m.temp, sensing::Verdict::kPositive, 2, sensing::Duration::from_secs(5),
                  sensing::AttestationStatus{sensing::AttestationStatus::kWithdrawal, 0});
         EXPECT_EQ(c.relayed.load(), relayed + 1);  // to the removed fast row
         EXPECT_EQ(c.withdrawals_sent.load(), 0u);
         EXPECT_EQ(m.rs().live_peer_rows(m.temp_key), 1u);
       }},
  };
  for (const auto& [name, slow_down] : cases) {
    SCOPED_TRACE(name);
    ClockedRelay m;
    ASSERT_TRUE(m.prove());
    auto& rs = m.rs();
    ASSERT_NO_FATAL_FAILURE(m.flowing_to_fast_and_slow_rows(m.temp, m.temp_key));
    ASSERT_NO_FATAL_FAILURE(slow_down(m));
    rs.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
      EXPECT_EQ(table.effective_interval(m.temp_key, t), sensing::Duration::from_secs(10));
    });
    // Five seconds on: past three intervals of the old pace, well inside
    // three of the new one.
    m.clock->advance_ns(5'000'000'000);
    m.on_runtime([&] { rs.heartbeat_pass(); });
    EXPECT_EQ(rs.relayed_continuity_of(m.temp_key), sensing::ContinuityPhase::kConfirmed);
  }
}

// A relayed key loses its fast row: its subscriber is lost, the row's
// lease lapses at the heartbeat pass, or the subscriber withdraws it. With
// a slower row left, the key only moves to the slower pace: no
// registration goes to the producer (the next one carries the new
// interval). With no row left, the producer hears one withdrawal. Each
// control message leaves on a send of its own, so they may arrive in any
// order: the relay's count of withdrawals says what it sent, and a
// registration of another key sent afterwards bounds the wait for what
// should not arrive.
TEST(SensingNode, AKeyThatLosesARowMovesToTheSlowerPaceAndIsWithdrawnOnlyWithoutRows) {
  enum class Way { kSubscriberLost, kLeaseLapsed, kRowWithdrawn };
  struct Case {
    const char* name;
    Way way;
    bool slow_row;
    size_t withdrawals;
  };
  const Case cases[] = {
      {"lost subscriber, slower row left", Way::kSubscriberLost, true, 0},
      {"lost subscriber, no row left", Way::kSubscriberLost, false, 1},
      {"lapsed row, slower row left", Way::kLeaseLapsed, true, 0},
      {"lapsed row, no row left", Way::kLeaseLapsed, false, 1},
      {"withdrawn row, slower row left", Way::kRowWithdrawn, true, 0},
      {"withdrawn row, no row left", Way::kRowWithdrawn, false, 1},
  };
  for (const auto& [name, way, slow_row, withdrawals] : cases) {
    SCOPED_TRACE(name);
    ClockedRelay m;
    ASSERT_TRUE(m.prove());
    auto& rs = m.rs();
    std::mutex mu;
    std::vector<sensing::SensingControlMessage> heard;
    m.producer->sensing()->set_receive_tap([&](uint64_t from, uint16_t subprotocol, uint32_t, auto bytes) {
      if (from != m.relay->node_id() || subprotocol != sensing::kSensingControlSubprotocol) return;
      auto message = sensing::SensingControlMessage::decode(bytes);
      std::lock_guard lock(mu);
      if (message) heard.push_back(*message);
    });
    auto is_temp = [&](const sensing::SensingControlMessage& msg) {
      return msg.carries_interest() && msg.fields.interest_digest == m.temp.digest();
    };
    // A row that is to lapse gets a lease of 2 s; the others keep theirs.
    const auto lease = way == Way::kLeaseLapsed ? sensing::Duration::from_secs(2) : sensing::Duration::from_secs(600);
    ASSERT_NO_FATAL_FAILURE(m.register_consumer(m.temp, sensing::Duration::from_secs(1), lease));
    if (slow_row) {
      ASSERT_NO_FATAL_FAILURE(m.add_slow_row(m.temp_key));
    }
    // The relay forwarded the consumer's registration; what it sends from
    // here on is counted.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      return std::any_of(heard.begin(), heard.end(), is_temp);
    }, 10s));
    size_t before = 0;
    {
      std::lock_guard lock(mu);
      before = heard.size();
    }
    const uint64_t sent_before = rs.counters().withdrawals_sent.load();
    switch (way) {
      case Way::kSubscriberLost:
        m.on_runtime([&] { rs.on_peer_lost(m.cid); });
        break;
      case Way::kLeaseLapsed:
        m.clock->advance_ns(3'000'000'000);
        m.on_runtime([&] { rs.heartbeat_pass(); });
        break;
      case Way::kRowWithdrawn: {
        const auto withdraw = sensing::SensingControlMessage::withdraw(m.temp.digest(), m.pid).encode();
        ASSERT_TRUE(withdraw);
        m.on_runtime([&] { rs.on_control(m.cid, {wire::SharedBytes::copy_of(std::span<const uint8_t>(*withdraw))}); });
        break;
      }
    }
    const auto marker = interest_for("hum", m.pid, m.owner);
    ASSERT_NO_FATAL_FAILURE(m.register_consumer(marker, sensing::Duration::from_secs(1)));
    auto is_marker = [&](const sensing::SensingControlMessage& msg) {
      return msg.carries_interest() && msg.fields.interest_digest == marker.digest();
    };
    EXPECT_EQ(rs.counters().withdrawals_sent.load() - sent_before, withdrawals);
    size_t temp_registrations = 0, temp_withdrawals = 0;
    auto count = [&] {
      temp_registrations = temp_withdrawals = 0;
      for (size_t i = before; i < heard.size(); ++i) {
        const auto& msg = heard[i];
        if (msg.kind == sensing::SensingControlMessage::Kind::kWithdraw && msg.subject == m.temp.digest())
          ++temp_withdrawals;
        if (is_temp(msg)) ++temp_registrations;
      }
    };
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mu);
      count();
      return std::any_of(heard.begin(), heard.end(), is_marker) && temp_withdrawals >= withdrawals;
    }, 10s));
    std::lock_guard lock(mu);
    count();
    EXPECT_EQ(temp_registrations, 0u);
    EXPECT_EQ(temp_withdrawals, withdrawals);
    if (slow_row || way != Way::kSubscriberLost) {
      EXPECT_EQ(rs.live_peer_rows(m.temp_key), slow_row ? 1u : 0u);
    }
    if (way == Way::kRowWithdrawn) {
      EXPECT_EQ(rs.counters().withdrawals_applied.load(), 1u);
    }
    if (slow_row) {
      rs.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
        EXPECT_EQ(table.effective_interval(m.temp_key, t), sensing::Duration::from_secs(10));
      });
    }
  }
}

// A failed peer marks lost the keys of its own sensor and those of
// producers the node has no other way to reach; a producer reached on its
// own link keeps its keys. One change signal per failure.
TEST(SensingNode, AFailedPeerMarksLostTheKeysItCutOff) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  const auto owner = identity::EntityKeypair::generate();
  auto config = sensing_config(psk, owner);
  config.session_timeout = 1s;
  auto a = build(rt, config, owner);
  auto b = build(rt, sensing_config(psk, owner));
  auto c = build(rt, sensing_config(psk, owner));
  pair_up(rt, a, b);
  pair_up(rt, a, c);
  for (auto* n : {&a, &b, &c}) (*n)->start(rt.runtime());
  auto& as = *a->sensing();
  const uint64_t far = 0x5eed;  // no session, no route
  std::vector<SensingRowKey> keys;
  // The last key is of a's own sensor: no route leads to it, and no
  // peer's loss cuts it off.
  for (uint64_t target : {b->node_id(), c->node_id(), far, a->node_id()}) {
    const auto interest = interest_for("temp", target, owner);
    ASSERT_TRUE(as.install_interest(target, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(60)));
    keys.push_back(SensingRowKey{"temp", interest.digest(), target});
  }
  const uint64_t changes = as.changes();
  rt.block_on(b->shutdown());
  ASSERT_TRUE(eventually([&] { return as.key_lost(keys[0]); }, 30s));
  EXPECT_TRUE(as.key_lost(keys[2]));
  EXPECT_FALSE(as.key_lost(keys[1]));
  EXPECT_FALSE(as.key_lost(keys[3]));
  EXPECT_EQ(as.counters().keys_lost.load(), 2u);
  // The change is announced just after the marks are made.
  EXPECT_TRUE(eventually([&] { return as.changes() >= changes + 1; }, 5s));
  EXPECT_EQ(as.changes(), changes + 1);
  // Removing the interest forgets the mark.
  ASSERT_TRUE(as.remove_interest(b->node_id(), keys[0].interest_digest));
  EXPECT_FALSE(as.key_lost(keys[0]));
  rt.block_on(c->shutdown());
  rt.block_on(a->shutdown());
}

// A peer-loss notice about a producer this node has no route to and no
// session with marks the producer's keys lost, once, with one change
// signal; keys of a producer still reached are left alone.
TEST(SensingNode, APeerLossNoticeMarksLostTheKeysOfAProducerNoLongerReached) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  const auto owner = identity::EntityKeypair::generate();
  auto a = build(rt, sensing_config(psk, owner), owner);
  auto b = build(rt, sensing_config(psk, owner));
  pair_up(rt, a, b);
  for (auto* n : {&a, &b}) (*n)->start(rt.runtime());
  auto& as = *a->sensing();
  const uint64_t far = 0x5eed;  // no session, no route
  std::vector<SensingRowKey> keys;
  for (uint64_t target : {far, b->node_id()}) {
    const auto interest = interest_for("temp", target, owner);
    ASSERT_TRUE(as.install_interest(target, interest, sensing::Duration::from_millis(50), sensing::Duration::from_secs(60)));
    keys.push_back(SensingRowKey{"temp", interest.digest(), target});
  }
  const uint64_t changes = as.changes();
  rt.block_on(b->relays().flood_route_withdrawal(far, std::nullopt));
  ASSERT_TRUE(eventually([&] { return as.key_lost(keys[0]); }, 10s));
  EXPECT_FALSE(as.key_lost(keys[1]));
  EXPECT_EQ(as.counters().keys_lost.load(), 1u);
  EXPECT_EQ(as.changes(), changes + 1);
  const uint64_t accepted = a->counters().withdrawals_accepted.load();
  // A notice about a node none of the keys come from marks nothing.
  rt.block_on(b->relays().flood_route_withdrawal(0x5eee, std::nullopt));
  ASSERT_TRUE(eventually([&] { return a->counters().withdrawals_accepted.load() == accepted + 1; }, 10s));
  EXPECT_FALSE(as.key_lost(keys[1]));
  EXPECT_EQ(as.counters().keys_lost.load(), 1u);
  EXPECT_EQ(as.changes(), changes + 1);
  for (auto* n : {&b, &a}) rt.block_on((*n)->shutdown());
}

// A producer's (epoch, instance) is one order across all its interests: an
// attestation of another interest with the same pair is taken, one with a
// lower instance is out of order. Attestations on a stream id of another
// kind are refused once per packet.
TEST(SensingNode, AProducersEpochAndInstanceNeverGoBackAcrossItsInterests) {
  TestRuntime rt;
  const SecretKey32 psk = random_psk();
  const auto owner = identity::EntityKeypair::generate();
  std::array<uint8_t, 32> producer_seed{};
  random::fill(producer_seed);
  const auto producer_id = identity::EntityKeypair::from_seed(std::span<const uint8_t, 32>(producer_seed));
  auto consumer = build(rt, sensing_config(psk, owner), owner);
  auto producer = build(rt, sensing_config(psk, owner), producer_id);  // no sensor: signs nothing itself
  pair_up(rt, consumer, producer);
  consumer->start(rt.runtime());
  producer->start(rt.runtime());
  const uint64_t pid = producer->node_id();
  ASSERT_TRUE(rt.block_on(producer->proofs().identity_proof_exchange(consumer->node_id())));
  auto& cs = *consumer->sensing();
  Readings readings;
  cs.set_delivery([&](const SensingReading& r) { readings.add(r); });
  const auto a = interest_for("temp", pid, owner);
  const auto b = interest_for("hum", pid, owner);
  for (const auto* i : {&a, &b})
    ASSERT_TRUE(cs.install_interest(pid, *i, sensing::Duration::from_millis(50), sensing::Duration::from_secs(60)));

  auto send = [&](const sensing::SensingInterest& interest, uint64_t instance, uint64_t sequence,
                  uint32_t stream = sensing::kContinuousStreamId,
                  sensing::Duration interval = sensing::Duration::from_millis(25), uint8_t status = 0) {
    sensing::SensingAttestation att;
    att.interest_digest = interest.digest();
    att.producer = pid;
    att.epoch = 1'000'000;
    att.name = interest.name;
    att.generation = instance;
    att.verdict = sensing::Verdict::kPositive;
    att.sequence = sequence;
    att.interval = interval;
    att.status = sensing::AttestationStatus{status, 0};
    att.owner_root = owner.entity_id().bytes;
    auto bytes = sensing::sign_attestation(att, pid, producer_id)->encode();
    ASSERT_TRUE(bytes);
    rt.block_on([](NodeSensing& s, uint64_t pid, uint32_t stream, std::vector<uint8_t> b) -> asio::awaitable<void> {
      s.on_attestations(pid, stream, {wire::SharedBytes::copy_of(std::span<const uint8_t>(b))});
      co_return;
    }(cs, pid, stream, *bytes));
  };
  const auto& c = cs.counters();
  send(a, 2, 1);
  EXPECT_EQ(c.attestations_accepted.load(), 1u);
  send(b, 2, 1);  // the same pair, another interest: taken
  EXPECT_EQ(c.attestations_accepted.load(), 2u);
  send(b, 1, 2);  // a lower instance: out of order
  EXPECT_EQ(c.out_of_order.load(), 1u);
  EXPECT_EQ(c.attestations_accepted.load(), 2u);
  send(a, 3, 2);  // a higher instance moves the mark
  send(b, 2, 3);
  EXPECT_EQ(c.out_of_order.load(), 2u);
  EXPECT_EQ(c.attestations_accepted.load(), 3u);
  EXPECT_EQ(readings.count(pid), 3u);

  const uint64_t rejected = c.rejected.load();
  send(a, 3, 3, kOrgAnnouncement);  // 0x0C04 is not an attestation stream
  EXPECT_EQ(c.rejected.load(), rejected + 1);
  EXPECT_EQ(c.attestations_accepted.load(), 3u);

  // A period too large for any deadline: a reading's keeps the stream
  // confirmed (its window saturates). A withdrawal's above the longest
  // period a registration may ask for is refused; at that longest it is
  // taken. None stops the receive path.
  const sensing::Duration huge{UINT64_MAX, 999'999'999};
  send(a, 3, 4, sensing::kContinuousStreamId, huge);
  EXPECT_EQ(c.attestations_accepted.load(), 4u);
  const SensingRowKey key_a{"temp", a.digest(), pid};
  rt.block_on(consumer->heartbeat_tick_for_testing());
  EXPECT_NE(cs.continuity_of(key_a), sensing::ContinuityPhase::kBroken);
  send(b, 3, 5, sensing::kContinuousStreamId, huge, sensing::AttestationStatus::kWithdrawal);
  EXPECT_EQ(c.attestations_accepted.load(), 4u);
  EXPECT_EQ(c.rejected.load(), rejected + 2);
  const sensing::Duration over{NodeSensing::kMaxSensingPeriod.secs, 1};
  send(b, 3, 5, sensing::kContinuousStreamId, over, sensing::AttestationStatus::kWithdrawal);
  EXPECT_EQ(c.rejected.load(), rejected + 3);
  send(b, 3, 5, sensing::kContinuousStreamId, sensing::Duration{}, sensing::AttestationStatus::kWithdrawal);
  EXPECT_EQ(c.rejected.load(), rejected + 4);
  send(b, 3, 5, sensing::kContinuousStreamId, NodeSensing::kMaxSensingPeriod, sensing::AttestationStatus::kWithdrawal);
  EXPECT_EQ(c.attestations_accepted.load(), 5u);
  EXPECT_EQ(c.rejected.load(), rejected + 4);

  rt.block_on(producer->shutdown());
  rt.block_on(consumer->shutdown());
}

}  // namespace
}  // namespace orv::mesh

namespace orv::mesh {
namespace {

using sensing::DeclineReason;

// The 0x0C02 messages a node received, decoded.
struct ControlTap {
  std::mutex mu;
  std::vector<std::pair<uint64_t, sensing::SensingControlMessage>> got;
  void attach(MeshNode& node) {
    node.sensing()->set_receive_tap([this](uint64_t from, uint16_t sub, uint32_t, std::span<const uint8_t> b) {
      if (sub != sensing::kSensingControlSubprotocol) return;
      auto m = sensing::SensingControlMessage::decode(b);
      if (!m) return;
      std::lock_guard lock(mu);
      got.emplace_back(from, *m);
    });
  }
  std::vector<sensing::SensingControlMessage> of_kind(sensing::SensingControlMessage::Kind kind) {
    std::lock_guard lock(mu);
    std::vector<sensing::SensingControlMessage> out;
    for (const auto& [from, m] : got)
      if (m.kind == kind) out.push_back(m);
    return out;
  }
};

std::shared_ptr<const sensing::SensingRegistrationData> registration_of(const sensing::SensingInterest& interest,
                                                                       uint64_t holder) {
  return std::make_shared<const sensing::SensingRegistrationData>(sensing::SensingRegistrationData{interest, {}, holder});
}

// Runs `f` on the node's runtime, where the route and the fan-out run.
template <class F>
auto on_runtime(TestRuntime& rt, F f) {
  using R = decltype(f());
  return rt.block_on([](F g) -> asio::awaitable<R> { co_return g(); }(std::move(f)));
}

size_t local_route_rows(NodeSensing& s, const SensingRowKey& key) {
  size_t n = 0;
  s.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant) {
    n = table.entry(key, sensing::SensingTarget::local_route()) ? 1 : 0;
  });
  return n;
}

// Every refusal of the route is an answer with nothing stored and nothing
// sent; a period equal to the refresh period is taken.
TEST(SensingRoute, RefusalsOfARegistrationAreAnswersAndStoreNothing) {
  SensingMesh m(1);
  auto& producer = m.producers[0];
  const uint64_t pid = producer->node_id();
  ControlTap tap;
  tap.attach(*producer);
  auto& s = m.cs();
  auto route = [&](auto&&... a) { return on_runtime(m.rt, [&] { return s.sensing_route_local(a...); }); };
  const auto T = NodeSensing::kSensingRefreshPeriod;
  const auto interest = interest_for("temp", pid, m.consumer_id);
  auto foreign = interest;
  foreign.owner_root[0] ^= 1;

  struct Case {
    const char* what;
    sensing::SensingInterest interest;
    sensing::Duration period;
    DeclineReason reason;
  };
  const Case cases[] = {
      {"zero period", interest, sensing::Duration{}, DeclineReason::kPeriodOutOfRange},
      {"a nanosecond past the refresh period", interest, sensing::saturating_add(T, sensing::Duration::from_nanos(1)),
       DeclineReason::kPeriodOutOfRange},
      {"another owner root without a proof", foreign, sensing::Duration::from_secs(1), DeclineReason::kOwnerRootMismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto out = route(true, pid, SensingRouteRequest::reg(registration_of(c.interest, pid), c.period),
                                           nullptr, false);
    ASSERT_FALSE(out.routed());
    EXPECT_EQ(out.reason, c.reason);
    EXPECT_FALSE(out.local_delivery);
    if (c.reason == DeclineReason::kPeriodOutOfRange) {
      EXPECT_EQ(out.requested, c.period);
      EXPECT_EQ(out.refresh_period, T);
    }
    EXPECT_EQ(local_route_rows(s, {c.interest.name, c.interest.digest(), pid}), 0u);
  }

  // A local-form key and an empty request touch nothing.
  const SensingRowKey key{interest.name, interest.digest(), pid};
  for (const auto& r : {SensingRouteRequest::reg(registration_of(interest, pid), T), SensingRouteRequest::nothing()}) {
    const bool remote = r.kind == SensingRouteRequest::Kind::kNothing;
    const auto out = route(remote, pid, r, nullptr, false);
    EXPECT_TRUE(out.routed());
    EXPECT_TRUE(out.notify.empty());
    EXPECT_FALSE(out.primary);
    EXPECT_EQ(local_route_rows(s, key), 0u);
  }

  // The refresh period itself is taken: the row is filed and the holder,
  // being due, gets one registration at the key's period for one refresh
  // period.
  const auto out = route(true, pid, SensingRouteRequest::reg(registration_of(interest, pid), T), nullptr, false);
  ASSERT_TRUE(out.routed());
  EXPECT_FALSE(out.primary);
  EXPECT_EQ(local_route_rows(s, key), 1u);
  ASSERT_TRUE(eventually([&] { return !tap.of_kind(sensing::SensingControlMessage::Kind::kRouted).empty(); }, 10s));
  const auto sent = tap.of_kind(sensing::SensingControlMessage::Kind::kRouted);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].target, pid);
  EXPECT_EQ(sent[0].fields.interest_digest, interest.digest());
  EXPECT_EQ(sent[0].fields.interval, T);
  EXPECT_EQ(sent[0].fields.ttl, T);
}

// What the sensing table refuses: a key's floor gives its minimum, a full
// quota of local route rows gives the target limit; a holder that is this
// node refuses below its sensor's minimum and asks for local delivery.
TEST(SensingRoute, TableAndRegistryRefusals) {
  TestRuntime rt;
  auto owner = identity::EntityKeypair::generate();
  auto node = build(rt, sensing_config(random_psk(), owner), owner);
  node->sensing()->set_provider(std::make_shared<FixedSensor>());
  auto& s = *node->sensing();
  auto route = [&](auto&&... a) { return on_runtime(rt, [&] { return s.sensing_route_local(a...); }); };
  const uint64_t self = node->node_id();
  constexpr uint64_t kHolder = 0x77;

  const auto floored = interest_for("floored", kHolder, owner);
  const SensingRowKey floored_key{floored.name, floored.digest(), kHolder};
  s.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
    table.upsert(floored_key, sensing::SensingTarget::peer(9), sensing::Duration::from_secs(4),
                 sensing::Duration::from_secs(60), owner.entity_id().bytes, t);
    table.set_floor(floored_key, sensing::Duration::from_secs(2), t);
  });
  auto below = route(true, kHolder,
                                     SensingRouteRequest::reg(registration_of(floored, kHolder), sensing::Duration::from_secs(1)),
                                     nullptr, false);
  ASSERT_FALSE(below.routed());
  EXPECT_EQ(below.reason, DeclineReason::kPeriodBelowMinimum);
  EXPECT_EQ(below.minimum, sensing::Duration::from_secs(2));
  EXPECT_FALSE(below.local_delivery);

  s.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
    for (uint64_t i = 0; i < NodeSensing::kRowsPerTarget; ++i)
      table.upsert({"filler", sensing::testing::filled(uint8_t(i)), 1000 + i}, sensing::SensingTarget::local_route(),
                   sensing::Duration::from_secs(4), sensing::Duration::from_secs(60), owner.entity_id().bytes, t);
  });
  const auto one_more = interest_for("one-more", kHolder, owner);
  // The refusal is an answer, and counted: the interest it turns away is
  // retried for ever and would otherwise show nowhere.
  const uint64_t refusals = s.counters().upsert_refusals.load();
  auto full = route(
      true, kHolder, SensingRouteRequest::reg(registration_of(one_more, kHolder), sensing::Duration::from_secs(1)), nullptr,
      false);
  ASSERT_FALSE(full.routed());
  EXPECT_EQ(full.reason, DeclineReason::kTargetLimitReached);
  EXPECT_EQ(s.counters().upsert_refusals.load(), refusals + 1);
  s.with_table_for_testing([&](sensing::SensingTable& table, sensing::Instant t) {
    for (uint64_t i = 0; i < NodeSensing::kRowsPerTarget; ++i)
      table.remove_target(sensing::testing::filled(uint8_t(i)), 1000 + i, sensing::SensingTarget::local_route(), t);
  });

  // This node as holder: its sensor's minimum is 10 ms.
  const auto fast = interest_for("fast", self, owner);
  const SensingRowKey fast_key{fast.name, fast.digest(), self};
  auto too_fast = route(
      true, self, SensingRouteRequest::reg(registration_of(fast, self), sensing::Duration::from_millis(5)), nullptr, false);
  ASSERT_FALSE(too_fast.routed());
  EXPECT_EQ(too_fast.reason, DeclineReason::kPeriodBelowMinimum);
  EXPECT_EQ(too_fast.minimum, NodeSensing::kMinProviderPeriod);
  EXPECT_TRUE(too_fast.local_delivery);
  EXPECT_EQ(local_route_rows(s, fast_key), 0u);
  EXPECT_EQ(s.served_interests(), 0u);
  auto served = route(
      true, self, SensingRouteRequest::reg(registration_of(fast, self), sensing::Duration::from_millis(50)), nullptr, false);
  EXPECT_TRUE(served.routed());
  EXPECT_EQ(s.served_interests(), 1u);
  // Withdrawn: the row goes and the sensor stops serving it; nobody is told.
  auto gone = route(true, self, SensingRouteRequest::withdraw(registration_of(fast, self)), nullptr, false);
  ASSERT_TRUE(gone.routed());
  EXPECT_TRUE(gone.notify.empty());
  EXPECT_EQ(s.served_interests(), 0u);
}

// A proof that no longer matches the installed authority (here: none is
// installed) is refused before anything is stored.
TEST(SensingRoute, AStaleAudienceProofIsRefused) {
  TestRuntime rt;
  auto owner = identity::EntityKeypair::generate();
  auto node = build(rt, sensing_config(random_psk(), owner), owner);
  auto& s = *node->sensing();
  auto route = [&](auto&&... a) { return on_runtime(rt, [&] { return s.sensing_route_local(a...); }); };
  constexpr uint64_t kHolder = 0x77;
  auto interest = interest_for("temp", kHolder, owner);
  interest.owner_root[0] ^= 1;  // the proof's root is used, not the node's
  sensing::AudienceProof proof;
  proof.root = interest.owner_root;
  proof.audience_digest = interest.owner_root;
  auto out = route(
      true, kHolder, SensingRouteRequest::reg(registration_of(interest, kHolder), sensing::Duration::from_secs(1)), &proof,
      false);
  ASSERT_FALSE(out.routed());
  EXPECT_EQ(out.reason, DeclineReason::kStaleAudienceProof);
  EXPECT_EQ(local_route_rows(s, {interest.name, interest.digest(), kHolder}), 0u);
}

// A withdrawal tells the key's producer; the fan-out sends one withdrawal
// per entry of the notify list, each to its node, naming it.
TEST(SensingRoute, WithdrawalsGoToEachOriginInOrder) {
  SensingMesh m(3);
  std::vector<ControlTap> taps(3);
  for (int i = 0; i < 3; ++i) taps[i].attach(*m.producers[i]);
  auto& s = m.cs();
  auto route = [&](auto&&... a) { return on_runtime(m.rt, [&] { return s.sensing_route_local(a...); }); };
  const uint64_t p0 = m.producers[0]->node_id();
  const auto interest = interest_for("temp", p0, m.consumer_id);
  ASSERT_TRUE(route(true, p0, SensingRouteRequest::reg(registration_of(interest, p0), sensing::Duration::from_secs(1)),
                                    nullptr, false)
                  .routed());
  auto withdrawn = route(true, p0, SensingRouteRequest::withdraw(registration_of(interest, p0)), nullptr, false);
  ASSERT_TRUE(withdrawn.routed());
  ASSERT_EQ(withdrawn.notify.size(), 1u);
  EXPECT_EQ(withdrawn.notify[0], std::make_pair(interest.digest(), p0));
  EXPECT_EQ(local_route_rows(s, {interest.name, interest.digest(), p0}), 0u);
  on_runtime(m.rt, [&] { s.sensing_fanout(withdrawn, nullptr); return 0; });

  SensingRouteOutcome out;
  for (int i = 0; i < 3; ++i) out.notify.emplace_back(sensing::testing::filled(uint8_t(0x40 + i)), m.producers[i]->node_id());
  on_runtime(m.rt, [&] { s.sensing_fanout(out, nullptr); return 0; });
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const uint64_t id = m.producers[i]->node_id();
    ASSERT_TRUE(eventually([&] {
      for (const auto& w : taps[i].of_kind(sensing::SensingControlMessage::Kind::kWithdraw))
        if (w.subject == sensing::testing::filled(uint8_t(0x40 + i))) return true;
      return false;
    }, 10s));
    for (const auto& w : taps[i].of_kind(sensing::SensingControlMessage::Kind::kWithdraw)) EXPECT_EQ(w.subject_origin, id);
  }
  // The route's withdrawal reached its producer too.
  ASSERT_TRUE(eventually([&] {
    for (const auto& w : taps[0].of_kind(sensing::SensingControlMessage::Kind::kWithdraw))
      if (w.subject == interest.digest()) return true;
    return false;
  }, 10s));
}

}  // namespace
}  // namespace orv::mesh
