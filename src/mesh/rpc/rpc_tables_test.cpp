// The node tables under mesh RPC: the service registrations and the
// services table whose generation decides when an announcement is stale.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/le.h"
#include "mesh/channel/service_registrations.h"
#include "mesh/rpc/service_table.h"

namespace orv::mesh {
namespace {

// An event as a registration's handler saw it: which registration, and the
// event's first bytes as text.
using RegistrationLog = std::vector<std::pair<uint64_t, std::string>>;

std::shared_ptr<const ChannelHandler> recorder(RegistrationLog& seen) {
  return std::make_shared<const ChannelHandler>([&seen](const ChannelDelivery& d) {
    for (const auto& e : d.events)
      seen.emplace_back(d.registration_id, std::string(e.span().begin(), e.span().end()));
  });
}

// An event of `len` bytes: `first` then filler, with `addressed` at 24..31
// when it fits.
wire::SharedBytes event_of(size_t len, uint8_t first, uint64_t addressed) {
  std::vector<uint8_t> e(len, 'x');
  if (len > 0) e[0] = first;
  if (len >= 32) le::put64(e.data() + 24, addressed);
  return wire::SharedBytes::copy_of(e);
}

bool deliver(const ServiceRegistrationTable& t, uint16_t key, const std::vector<wire::SharedBytes>& events) {
  auto list = t.lookup(key);
  if (!list) return false;
  ServiceRegistrationTable::deliver(*list, events, ChannelDelivery{7, 9, {}, false, 0, 0});
  return true;
}

TEST(ServiceRegistrationTable, SharedKeysStaleOwnersAndRemoval) {
  ServiceRegistrationTable t;
  RegistrationLog seen;
  const uint64_t a = 0x1111'0000'0000'ABCD, b = 0x2222'0000'0000'ABCD;  // same channel key
  auto added_a = t.add(a, recorder(seen));
  auto added_b = t.add(b, recorder(seen));
  ASSERT_TRUE(added_a.added && added_b.added);
  EXPECT_GT(added_b.owner, added_a.owner);
  EXPECT_FALSE(t.add(a, recorder(seen)).added);  // one registration per id
  EXPECT_EQ(t.key_count(), 1u);
  EXPECT_FALSE(t.lookup(0x1234));
  EXPECT_EQ(t.lookup(0xABCD)->size(), 2u);

  EXPECT_FALSE(t.remove(a, added_b.owner));  // stale owner: nothing
  EXPECT_TRUE(t.remove(a, added_a.owner));
  EXPECT_TRUE(t.contains(b));
  EXPECT_FALSE(t.contains(a));
  EXPECT_TRUE(t.remove(b, added_b.owner));
  EXPECT_EQ(t.key_count(), 0u);
  EXPECT_FALSE(t.lookup(0xABCD));

  // Taken out without dropping the key: the key is still there, empty.
  auto c = t.add(a, recorder(seen));
  ASSERT_TRUE(t.take(a, c.owner));
  ASSERT_TRUE(t.lookup(0xABCD));
  EXPECT_TRUE(t.lookup(0xABCD)->empty());
  EXPECT_TRUE(deliver(t, 0xABCD, {event_of(4, 'u', 0)}));
  EXPECT_TRUE(seen.empty());
  // A registration made in between keeps the key.
  auto d = t.add(b, recorder(seen));
  t.drop_key_if_empty(0xABCD);
  EXPECT_EQ(t.key_count(), 1u);
  ASSERT_TRUE(t.take(b, d.owner));
  t.drop_key_if_empty(0xABCD);
  EXPECT_EQ(t.key_count(), 0u);
}

// Where each kind of event goes among the registrations of one key.
TEST(ServiceRegistrationTable, AddressedAndBroadcastEvents) {
  const uint64_t own = 0x1111'0000'0000'ABCD, other = 0x2222'0000'0000'ABCD;
  struct Case {
    const char* what;
    std::vector<uint64_t> registrations;
    wire::SharedBytes event;
    std::vector<uint64_t> reached;  // in order
  };
  const std::vector<Case> cases = {
      {"addressed to the registration", {own}, event_of(32, 0x10, own), {own}},
      {"addressed to another id", {own}, event_of(32, 0x11, other), {}},
      {"addressed, of the last kind", {own, other}, event_of(44, 0x16, other), {other}},
      {"24 bytes of a frame kind", {own}, event_of(24, 0x10, 0), {}},
      {"31 bytes of a frame kind", {own}, event_of(31, 0x12, 0), {}},
      {"23 bytes with 0x10: everyone", {own, other}, event_of(23, 0x10, 0), {own, other}},
      {"not a frame kind (0x0f): everyone", {own, other}, event_of(40, 0x0F, own), {own, other}},
      {"not a frame kind (0x17): everyone", {own, other}, event_of(40, 0x17, own), {own, other}},
      {"plain event: everyone, in order", {other, own}, event_of(5, 'p', 0), {other, own}},
  };
  for (const Case& c : cases) {
    ServiceRegistrationTable t;
    RegistrationLog seen;
    for (uint64_t id : c.registrations) ASSERT_TRUE(t.add(id, recorder(seen)).added);
    ASSERT_TRUE(deliver(t, 0xABCD, {c.event}));
    std::vector<uint64_t> reached;
    for (const auto& [id, bytes] : seen) {
      EXPECT_EQ(bytes, std::string(c.event.span().begin(), c.event.span().end())) << c.what;
      reached.push_back(id);
    }
    EXPECT_EQ(reached, c.reached) << c.what;
  }
}

// Two registrations with one id: an event addressed to it reaches neither;
// a plain event reaches both.
TEST(ServiceRegistrationTable, AnIdHeldTwiceTakesNoAddressedEvent) {
  const uint64_t id = 0x3333'0000'0000'0042;
  std::vector<ServiceRegistrationTable::Registration> list;
  RegistrationLog seen;
  list.push_back({id, 1, recorder(seen)});
  list.push_back({id, 2, recorder(seen)});
  const std::vector<wire::SharedBytes> events = {event_of(32, 0x10, id), event_of(3, 'p', 0)};
  ServiceRegistrationTable::deliver(list, events, ChannelDelivery{7, 9, {}, false, 0, 0});
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].second, "pxx");
  EXPECT_EQ(seen[1].second, "pxx");
}

// A packet of mixed events: each registration gets its own in packet order.
TEST(ServiceRegistrationTable, EachRegistrationSeesItsEventsInOrder) {
  const uint64_t a = 0x1111'0000'0000'ABCD, b = 0x2222'0000'0000'ABCD;
  ServiceRegistrationTable t;
  RegistrationLog seen_a, seen_b;
  ASSERT_TRUE(t.add(a, recorder(seen_a)).added);
  ASSERT_TRUE(t.add(b, recorder(seen_b)).added);
  const std::vector<wire::SharedBytes> events = {event_of(32, 0x10, a), event_of(1, '1', 0), event_of(32, 0x11, b),
                                                 event_of(32, 0x12, a), event_of(31, 0x10, a), event_of(1, '2', 0)};
  ASSERT_TRUE(deliver(t, 0xABCD, events));
  auto firsts = [](const RegistrationLog& s) {
    std::string out;
    for (const auto& [id, bytes] : s) out += bytes[0] < 0x20 ? char('A' + bytes[0] - 0x10) : bytes[0];
    return out;
  };
  EXPECT_EQ(firsts(seen_a), "A1C2");
  EXPECT_EQ(firsts(seen_b), "1B2");
}

// A replacement never leaves the channel without a handler: a delivery racing
// it reaches the old handler or the new one, never the caller's fallback.
TEST(ServiceRegistrationTable, ReplaceSwapsInOneStep) {
  ServiceRegistrationTable t;
  std::atomic<int> old_calls{0}, new_calls{0};
  auto h_old = std::make_shared<const ChannelHandler>([&](const ChannelDelivery&) { ++old_calls; });
  auto h_new = std::make_shared<const ChannelHandler>([&](const ChannelDelivery&) { ++new_calls; });
  const uint64_t ch = 0x4444'0000'0000'1234;
  auto added = t.add(ch, h_old);
  ASSERT_TRUE(added.added);
  EXPECT_FALSE(t.replace(ch, added.owner + 100, h_new).added);  // stale owner: nothing
  EXPECT_FALSE(t.replace(0x5555'0000'0000'1234, added.owner, h_new).added);

  const std::vector<wire::SharedBytes> events = {event_of(32, 0x10, ch)};
  std::atomic<bool> stop{false};
  std::atomic<int> missed{0};
  std::thread deliverer([&] {
    while (!stop.load()) {
      const int before = old_calls.load() + new_calls.load();
      if (!deliver(t, 0x1234, events) || old_calls.load() + new_calls.load() == before) ++missed;
    }
  });
  uint64_t owner = added.owner;
  for (int i = 0; i < 2000; ++i) {
    auto r = t.replace(ch, owner, i % 2 == 0 ? h_new : h_old);
    ASSERT_TRUE(r.added);
    EXPECT_NE(r.owner, owner);  // the old token no longer names the registration
    owner = r.owner;
  }
  stop = true;
  deliverer.join();
  EXPECT_EQ(missed.load(), 0);
  EXPECT_FALSE(t.remove(ch, added.owner));
  EXPECT_TRUE(t.remove(ch, owner));
  EXPECT_EQ(t.key_count(), 0u);
}

TEST(ServiceTable, OnlyRemovalsAndNarrowingMoveTheGeneration) {
  ServiceTable t;
  struct Step {
    const char* what;
    std::function<void()> run;
    uint64_t generation;
    uint64_t changes;
  };
  const Step steps[] = {
      {"new service", [&] { t.register_service("echo", 1, 0); }, 0, 1},
      {"same class again", [&] { t.register_service("echo", 2, 0); }, 0, 1},
      {"0 to 1", [&] { t.register_service("echo", 3, 1); }, 1, 2},
      {"1 to 2", [&] { t.register_service("echo", 4, 2); }, 2, 3},
      {"2 to 0", [&] { t.register_service("echo", 5, 0); }, 2, 4},
      {"stale id", [&] { EXPECT_FALSE(t.unregister_service("echo", 4)); }, 2, 4},
      {"removal", [&] { EXPECT_TRUE(t.unregister_service("echo", 5)); }, 3, 5},
      {"absent", [&] { EXPECT_FALSE(t.unregister_service("echo", 5)); }, 3, 5},
  };
  for (const Step& s : steps) {
    s.run();
    EXPECT_EQ(t.generation(), s.generation) << s.what;
    EXPECT_EQ(t.change_version(), s.changes) << s.what;
  }
  EXPECT_FALSE(t.get("echo"));
}

}  // namespace
}  // namespace orv::mesh
