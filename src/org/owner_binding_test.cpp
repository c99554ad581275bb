/*
 * Exercises the binding check and the retraction against generated orgs, members and an in-memory
 * index. The check starts from one accepted certificate and changes one condition at a time, so
 * each refusal has a single cause. Retraction works on a prepared list of bindings and is judged
 * by the returned count, the recorded events and the entries left behind.
 */
#include "org/owner_binding.h"

#include <gtest/gtest.h>

#include <map>

#include "identity/entity_keypair.h"
#include "org/test_support.h"

namespace orv::org {
namespace {

using testing::kNow;

struct FakeIndex : OwnerBindingIndex {
  std::map<uint64_t, std::vector<std::optional<OwnerBinding>>> entries;
  std::vector<std::tuple<uint8_t, std::string, std::string, std::string>> events;
  void visit_bindings(uint64_t node, const std::function<void(std::optional<OwnerBinding>&)>& visit) override {
    // Entries are passed by reference, so a reset made by the visitor stays in the map; an unknown
    // node gets an empty list and no visits.
    for (auto& b : entries[node]) visit(b);
  }
  void emit(uint8_t kind, std::string_view name, std::string subject, std::string message) override {
    events.emplace_back(kind, std::string(name), std::move(subject), std::move(message));
  }
};

TEST(OwnerBindings, CheckInOrder) {
  testing::TestOrg org;
  testing::TestMember node;
  const uint64_t id = identity::derive_node_id(node.id());
  // A node_id of 0 stands for the real id, so a call names another id just to provoke a mismatch.
  auto bind = [&](const std::optional<OrgCert>& c, uint64_t now, const FloorsMap* floors = nullptr,
                  bool enabled = true, uint64_t node_id = 0) {
    return check_owner_binding(node_id ? node_id : id, node.id(), c, enabled, floors, now);
  };
  OrgCert cert = org.cert(node.id(), 5, 1000, 1000 + MAX_ORG_CERT_TTL_SECS);
  auto b = bind(cert, 1000);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (OwnerBinding{node.id(), org.id(), 5}));
  EXPECT_FALSE(bind(std::nullopt, 1000));
  EXPECT_FALSE(bind(cert, 1000, nullptr, false));
  EXPECT_FALSE(bind(cert, 1000, nullptr, true, id + 1));
  EXPECT_FALSE(bind(org.cert(testing::TestMember().id(), 5, 1000, 2000), 1500));
  // This window is one second longer than the allowed maximum, so it fails although 1500 lies
  // inside it.
  EXPECT_FALSE(bind(org.cert(node.id(), 5, 1000, 1001 + MAX_ORG_CERT_TTL_SECS), 1500));
  EXPECT_FALSE(bind(cert, 999));
  // The expiry second itself is already outside the window.
  EXPECT_FALSE(bind(cert, 1000 + MAX_ORG_CERT_TTL_SECS));
  FloorsMap floors{{floor_key(org.id(), node.id()), 5}};
  EXPECT_TRUE(bind(cert, 1500, &floors));
  // Generation 5 met a floor of 5 above; raising the floor to 6 puts it below.
  floors[floor_key(org.id(), node.id())] = 6;
  EXPECT_FALSE(bind(cert, 1500, &floors));
}

TEST(OwnerBindings, RetractionClearsBelowTheFloorAndEmitsOnce) {
  testing::TestOrg org, other;
  testing::TestMember member;
  const uint64_t node = identity::derive_node_id(member.id());
  FakeIndex index;
  // Two generations lie below the later floor of 5, one equals it, one belongs to another org, and
  // one entry holds no binding.
  index.entries[node] = {OwnerBinding{member.id(), org.id(), 3}, OwnerBinding{member.id(), org.id(), 4},
                         OwnerBinding{member.id(), org.id(), 5}, OwnerBinding{member.id(), other.id(), 1},
                         std::nullopt};
  // The lowest generation under this org equals the floor of 3, so nothing is cleared and no event
  // follows.
  EXPECT_EQ(retract_ownership(index, member.id(), org.id(), 3), 0u);
  EXPECT_TRUE(index.events.empty());
  EXPECT_EQ(retract_ownership(index, member.id(), org.id(), 5), 2u);
  ASSERT_EQ(index.events.size(), 1u);
  char subject[32];
  std::snprintf(subject, sizeof subject, "node:0x%llx", static_cast<unsigned long long>(node));
  EXPECT_EQ(index.events[0], std::make_tuple(uint8_t{5}, std::string("ownership-retracted"), std::string(subject),
                                             "ownership retracted under org " + org.id().to_hex() +
                                                 " at floor 5 (2 entries)"));
  EXPECT_FALSE(index.entries[node][0]);
  EXPECT_FALSE(index.entries[node][1]);
  EXPECT_TRUE(index.entries[node][2]);
  EXPECT_TRUE(index.entries[node][3]);
}

}  // namespace
}  // namespace orv::org
