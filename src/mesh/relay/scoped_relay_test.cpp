#include "mesh/relay/scoped_relay.h"

#include <gtest/gtest.h>

#include "identity/entity_keypair.h"
#include "org/test_support.h"

namespace orv::mesh {
namespace {

using org::testing::kNow;

struct Sent {
  std::vector<uint8_t> copy;
  uint64_t sender;
};

class ScopedRelayTest : public ::testing::Test {
 protected:
  // A signed frame with a body of `body_len` bytes, as the announcing node sends it.
  std::vector<uint8_t> frame(uint8_t hop, uint64_t version = 1, uint64_t expires = kNow + 600, size_t body_len = 16,
                             const org::testing::TestMember* who = nullptr) {
    if (!who) who = &member;
    org::OrgScopedAnnouncement a;
    a.signer = who->id();
    a.owner_org = org.id();
    a.owner_cert = org.cert(who->id());
    a.discovery_id.fill(3);
    a.grant_id.fill(4);
    a.version = version;
    a.expires_at = expires;
    a.nonce.fill(5);
    a.ciphertext.assign(body_len, 6);
    a.signature = who->key->sign(a.signing_payload());
    std::vector<uint8_t> out{1, hop};
    auto record = a.encode_frame();
    out.insert(out.end(), record.begin(), record.end());
    return out;
  }

  void receive(uint64_t sender, const std::vector<std::vector<uint8_t>>& events, uint64_t now = kNow) {
    std::vector<std::span<const uint8_t>> spans(events.begin(), events.end());
    receive_scoped_announcements(guard, hooks, sender, spans, now);
  }
  uint64_t author() const { return identity::derive_node_id(member.id()); }

  org::testing::TestOrg org;
  org::testing::TestMember member;
  ScopedAnnouncementReplayGuard guard;
  std::vector<Sent> relayed;
  size_t applied = 0;
  bool accept = true;
  ScopedAnnouncementHooks hooks{[this](const org::OrgScopedAnnouncement&, uint64_t) {
                                  ++applied;
                                  return accept;
                                },
                                [this](std::vector<uint8_t> copy, uint64_t sender) {
                                  relayed.push_back({std::move(copy), sender});
                                }};
};

TEST_F(ScopedRelayTest, FormChecks) {
  auto good = frame(0);
  ASSERT_EQ(good.size(), 393u + 16u);
  auto short_by_one = good;
  short_by_one.pop_back();
  auto wrong_length = good;
  wrong_length[327] = 17;
  auto wrong_frame_version = good;
  wrong_frame_version[0] = 2;
  auto wrong_record_version = good;
  wrong_record_version[2] = 2;
  auto small_body = frame(0, 1, kNow + 600, 15);
  const std::vector<std::pair<const char*, std::vector<uint8_t>>> bad = {
      {"392 bytes", std::vector<uint8_t>(good.begin(), good.begin() + 392)},
      {"one byte short", short_by_one},
      {"length field mismatch", wrong_length},
      {"frame version", wrong_frame_version},
      {"record version", wrong_record_version},
      {"body below 16", small_body},
      {"empty", {}},
  };
  for (const auto& [name, bytes] : bad) {
    receive(author(), {bytes});
    EXPECT_EQ(applied, 0u) << name;
  }
  receive(author(), {good});
  EXPECT_EQ(applied, 1u);
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].copy[1], 1);
  EXPECT_EQ(relayed[0].sender, author());
}

TEST_F(ScopedRelayTest, ABadSignatureIsDropped) {
  auto f = frame(0);
  f[300] ^= 1;
  receive(author(), {f});
  EXPECT_EQ(applied, 0u);
  EXPECT_EQ(guard.size(), 0u);
}

TEST_F(ScopedRelayTest, HopZeroMustComeFromItsAuthor) {
  receive(author() + 1, {frame(0)});
  EXPECT_EQ(applied, 0u);
  receive(author() + 1, {frame(1)});
  EXPECT_EQ(applied, 1u);
}

TEST_F(ScopedRelayTest, ExpiryGraceIs300Seconds) {
  receive(author(), {frame(0, 1, kNow - 299)});
  EXPECT_EQ(applied, 1u);
  receive(author(), {frame(0, 2, kNow - 300)});
  EXPECT_EQ(applied, 1u);
  receive(author(), {frame(0, 3, UINT64_MAX)});  // no upper bound, and the grace saturates
  EXPECT_EQ(applied, 2u);
}

TEST_F(ScopedRelayTest, DuplicatesAreDroppedUnlessShorter) {
  receive(author(), {frame(0)});
  receive(7, {frame(3)});
  receive(8, {frame(5)});
  ASSERT_EQ(relayed.size(), 1u);
  receive(9, {frame(0)});  // the author's hop 0 is already the lowest
  EXPECT_EQ(applied, 1u);
  ASSERT_EQ(relayed.size(), 1u);
}

// A duplicate is judged by its key and hop before its signature: one that
// came no shorter way is dropped unchecked, even with a broken signature;
// one that claims a shorter way is checked first, and a broken one changes
// nothing that was remembered.
TEST_F(ScopedRelayTest, DuplicatesAreJudgedBeforeTheirSignatureAndForgeriesChangeNothing) {
  receive(7, {frame(3)});
  ASSERT_EQ(relayed.size(), 1u);
  const auto seen = guard.seen_from(member.id().bytes);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(guard.known_duplicate(seen[0].key, 3, kNow));
  EXPECT_TRUE(guard.known_duplicate(seen[0].key, 9, kNow));
  EXPECT_FALSE(guard.known_duplicate(seen[0].key, 2, kNow));
  auto forged = [&](uint8_t hop) {
    auto f = frame(hop);
    f.back() ^= 0xFF;  // the signature's last byte
    return f;
  };
  receive(8, {forged(5)});
  receive(8, {forged(1)});
  EXPECT_EQ(relayed.size(), 1u);
  EXPECT_EQ(applied, 1u);
  EXPECT_EQ(guard.seen_from(member.id().bytes)[0].hop, 3);
  // The genuine shorter copy is still taken as one.
  receive(9, {frame(1)});
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[1].copy[1], 2);
  EXPECT_EQ(applied, 1u);
}

TEST_F(ScopedRelayTest, ALowerHopDuplicateIsRelayedNotApplied) {
  receive(7, {frame(4)});
  receive(8, {frame(2)});
  EXPECT_EQ(applied, 1u);
  ASSERT_EQ(relayed.size(), 2u);
  EXPECT_EQ(relayed[1].copy[1], 3);
  EXPECT_EQ(relayed[1].sender, 8u);
}

TEST_F(ScopedRelayTest, HopFifteenIsNotRelayed) {
  receive(7, {frame(14)});
  ASSERT_EQ(relayed.size(), 1u);
  EXPECT_EQ(relayed[0].copy[1], 15);
  receive(7, {frame(15, 2)});
  EXPECT_EQ(relayed.size(), 1u);
  EXPECT_EQ(applied, 2u);
}

TEST_F(ScopedRelayTest, ARefusedRecordIsReappliedButNotRelayedAgain) {
  accept = false;
  receive(7, {frame(3)});
  EXPECT_EQ(applied, 1u);
  ASSERT_EQ(relayed.size(), 1u);
  receive(8, {frame(3)});
  receive(9, {frame(5)});
  EXPECT_EQ(applied, 3u);        // each copy gets another chance
  EXPECT_EQ(relayed.size(), 1u);  // but no second flood
  accept = true;
  receive(9, {frame(2)});  // shorter: relayed, and applied since it never was
  EXPECT_EQ(applied, 4u);
  EXPECT_EQ(relayed.size(), 2u);
  receive(9, {frame(2)});
  EXPECT_EQ(applied, 4u);
}

// Copies that arrive while the first one is still being applied (here from
// inside the org layer's call, as another receive task would) are
// duplicates: the same way is dropped, a shorter way is relayed, and
// neither is applied a second time.
TEST_F(ScopedRelayTest, CopiesArrivingWhileTheFirstIsAppliedAreDuplicates) {
  struct Case {
    uint8_t again_hop;
    size_t relays;  // the first copy's relay included
    uint8_t last_relayed_hop;
  } cases[] = {{4, 1, 5}, {6, 1, 5}, {2, 2, 3}};
  for (const auto& c : cases) {
    ScopedAnnouncementReplayGuard g;
    std::vector<Sent> sent;
    size_t applications = 0;
    ScopedAnnouncementHooks h;
    h.relay = [&](std::vector<uint8_t> copy, uint64_t from) { sent.push_back({std::move(copy), from}); };
    h.apply = [&](const org::OrgScopedAnnouncement&, uint64_t) {
      if (++applications == 1) {
        const auto again = frame(c.again_hop);
        const std::span<const uint8_t> one[1] = {again};
        receive_scoped_announcements(g, h, 8, one, kNow);
      }
      return true;
    };
    const auto first = frame(4);
    const std::span<const uint8_t> events[1] = {first};
    receive_scoped_announcements(g, h, 7, events, kNow);
    EXPECT_EQ(applications, 1u) << int(c.again_hop);
    ASSERT_EQ(sent.size(), c.relays) << int(c.again_hop);
    EXPECT_EQ(sent.back().copy[1], c.last_relayed_hop) << int(c.again_hop);
  }
}

TEST_F(ScopedRelayTest, EntriesLive600Seconds) {
  receive(author(), {frame(0, 1, kNow + 10'000)});
  receive(author(), {frame(0, 1, kNow + 10'000)}, kNow + 599);
  EXPECT_EQ(applied, 1u);
  receive(author(), {frame(0, 1, kNow + 10'000)}, kNow + 600);
  EXPECT_EQ(applied, 2u);
  EXPECT_EQ(guard.size(), 1u);
}

TEST_F(ScopedRelayTest, SenderZeroIsIgnored) {
  receive(0, {frame(1)});
  EXPECT_EQ(applied, 0u);
  EXPECT_EQ(guard.size(), 0u);
}

TEST(ScopedReplayGuard, PerSenderAndTotalLimits) {
  ScopedAnnouncementReplayGuard guard;
  auto key = [](uint64_t n) {
    ScopedReplayKey k;
    k.version = n;
    return k;
  };
  for (uint64_t i = 0; i < ScopedAnnouncementReplayGuard::kPerSender; ++i) ASSERT_TRUE(guard.admit(key(i), 1, 0, 100));
  EXPECT_FALSE(guard.admit(key(5000), 1, 0, 100));
  EXPECT_TRUE(guard.admit(key(5000), 2, 0, 100));
  uint64_t n = 6000;
  for (uint64_t sender = 3; guard.size() < ScopedAnnouncementReplayGuard::kTotal; ++sender) {
    for (int i = 0; i < 1000 && guard.size() < ScopedAnnouncementReplayGuard::kTotal; ++i) {
      ASSERT_TRUE(guard.admit(key(n++), sender, 0, 100));
    }
  }
  EXPECT_FALSE(guard.admit(key(n++), 999, 0, 100));
  // Everything lapses at once 600 s later and room comes back.
  EXPECT_TRUE(guard.admit(key(n++), 1, 0, 700));
  EXPECT_EQ(guard.size(), 1u);
  EXPECT_EQ(guard.sender_count(1), 1u);
  EXPECT_EQ(guard.sender_count(2), 0u);
}

}  // namespace
}  // namespace orv::mesh
