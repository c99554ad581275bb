/*
 * Exercises the proof exchange, the challenge table's limits and the wire messages that carry the
 * exchange. The fixture tests drive time through a manual clock, so expiry is reached by exact
 * steps and without sleeping. Most of the table tests use plain numbers as peer ids, because the
 * table treats the id as an opaque key; only verify_proof ties it to an entity.
 */
#include "identity/identity_proof.h"

#include <gtest/gtest.h>

#include <thread>

#include "common/clock.h"
#include "identity/proof_message.h"

namespace orv::identity {
namespace {

constexpr uint64_t kSec = 1'000'000'000ULL;

// googletest builds a new fixture for each test, so the table starts empty and the peer counts
// below are absolute.
class IdentityProofTest : public ::testing::Test {
 protected:
  ManualClock clock;
  IdentityChallenges table;
  EntityKeypair verifier = EntityKeypair::generate();
  EntityKeypair prover = EntityKeypair::generate();
  uint64_t now() const { return clock.monotonic_ns(); }
};

// The two integers have eight distinct bytes each, so a swapped byte order or a shifted offset
// shows up at their first and last positions.
TEST_F(IdentityProofTest, StatementLayoutAndSize) {
  ChallengeNonce nonce{};
  nonce.fill(0xcc);
  auto s = proof_statement(verifier.entity_id(), prover.entity_id(), 0x0102030405060708ULL, 0xa1a2a3a4a5a6a7a8ULL,
                           nonce);
  ASSERT_EQ(s.size(), 133u);
  EXPECT_EQ(std::string(s.begin(), s.begin() + 21), kIdentityProofLabel);
  EXPECT_TRUE(std::equal(s.begin() + 21, s.begin() + 53, verifier.entity_id().bytes.begin()));
  EXPECT_TRUE(std::equal(s.begin() + 53, s.begin() + 85, prover.entity_id().bytes.begin()));
  // Little-endian puts the lowest byte first: 0x0102030405060708 starts with 08 at 85 and ends
  // with 01 at 92.
  EXPECT_EQ(s[85], 0x08);
  EXPECT_EQ(s[92], 0x01);
  EXPECT_EQ(s[93], 0xa8);
  EXPECT_EQ(s[100], 0xa1);
  EXPECT_EQ(s[101], 0xcc);
  EXPECT_EQ(s[132], 0xcc);
}

// Follows the real order: issue, sign, consume, verify. The repeated consume fails although the
// signature still verifies, which shows that one-time use rests on the table alone.
TEST_F(IdentityProofTest, FullExchangeAndSingleConsumption) {
  const uint64_t peer = prover.node_id(), binding = 777;
  auto nonce = table.issue_challenge(peer, binding, now());
  ASSERT_TRUE(nonce);
  Signature sig = sign_proof(prover, verifier.entity_id(), binding, *nonce);
  EXPECT_FALSE(table.consume_challenge(peer, binding + 1, *nonce, now()));  // other session: not consumed
  ASSERT_TRUE(table.consume_challenge(peer, binding, *nonce, now()));
  EXPECT_TRUE(verify_proof(verifier.entity_id(), prover.entity_id(), peer, binding, *nonce, sig));
  EXPECT_FALSE(table.consume_challenge(peer, binding, *nonce, now()));  // replay
  EXPECT_EQ(table.peer_count(), 0u);

  // The statement binds verifier, session and nonce.
  auto other_nonce = *nonce;
  // One flipped bit is enough to make the signed bytes differ.
  other_nonce[0] ^= 1;
  EntityId other_verifier = EntityKeypair::generate().entity_id();
  // Each call changes a single input and keeps the matching node id, so the failure comes from the
  // signature and not from the id check.
  for (auto r : {verify_proof(other_verifier, prover.entity_id(), peer, binding, *nonce, sig),
                 verify_proof(verifier.entity_id(), prover.entity_id(), peer, binding + 1, *nonce, sig),
                 verify_proof(verifier.entity_id(), prover.entity_id(), peer, binding, other_nonce, sig)}) {
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, ProofErrorKind::BadSignature);
  }
}

// The impostor's signature is valid for its own identity, but the session belongs to the prover's
// node id.
TEST_F(IdentityProofTest, NodeIdMismatchBeforeSignatureWork) {
  ChallengeNonce nonce{};
  EntityKeypair impostor = EntityKeypair::generate();
  Signature sig = sign_proof(impostor, verifier.entity_id(), 1, nonce);
  auto r = verify_proof(verifier.entity_id(), impostor.entity_id(), prover.node_id(), 1, nonce, sig);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ProofErrorKind::NodeIdMismatch);
  // Not a point and a garbage signature: the id check decides first.
  EntityId bogus;
  bogus.bytes[0] = 2;
  auto r2 = verify_proof(verifier.entity_id(), bogus, prover.node_id(), 1, nonce, Signature{});
  EXPECT_EQ(r2.error().kind, ProofErrorKind::NodeIdMismatch);
  // With the id derived from the same bogus entity the first check passes, so this case gets as
  // far as the signature.
  auto r3 = verify_proof(verifier.entity_id(), bogus, derive_node_id(bogus), 1, nonce, Signature{});
  EXPECT_EQ(r3.error().kind, ProofErrorKind::BadSignature);
}

TEST_F(IdentityProofTest, LifetimeIsThirtyWholeSeconds) {
  // Both challenges are issued at the same instant, so one can be tried just before the limit and
  // the other exactly on it.
  auto a = table.issue_challenge(1, 5, now()).value();
  auto b = table.issue_challenge(1, 5, now()).value();
  clock.advance_ns(29 * kSec + 900'000'000);  // 29.9 s
  EXPECT_TRUE(table.consume_challenge(1, 5, a, now()));
  clock.advance_ns(100'000'000);  // 30.0 s
  EXPECT_FALSE(table.consume_challenge(1, 5, b, now()));
  // A consume that finds nothing leaves the peer's (now empty) list for the
  // next issue or the sweep; only a consumed challenge removes the peer.
  EXPECT_EQ(table.peer_count(), 1u);
  auto c = table.issue_challenge(1, 5, now()).value();
  EXPECT_TRUE(table.consume_challenge(1, 5, c, now()));
  EXPECT_EQ(table.peer_count(), 0u);
}

// The challenges are one second apart and the oldest is five seconds old when checked, far below
// the lifetime, so the first can only be missing because of the cap of four.
TEST_F(IdentityProofTest, FifthChallengeDropsTheOldest) {
  std::vector<ChallengeNonce> nonces;
  for (int i = 0; i < 5; ++i) {
    nonces.push_back(table.issue_challenge(9, 1, now()).value());
    clock.advance_ns(kSec);
  }
  EXPECT_FALSE(table.consume_challenge(9, 1, nonces[0], now()));
  // Going from newest to oldest shows that challenges may be consumed in an order other than that
  // of issue.
  for (int i = 4; i >= 1; --i) EXPECT_TRUE(table.consume_challenge(9, 1, nonces[i], now())) << i;
}

TEST_F(IdentityProofTest, PeerLimitAndSweep) {
  for (uint64_t p = 0; p < IdentityChallenges::kMaxPeers; ++p) {
    ASSERT_TRUE(table.issue_challenge(p, 0, now()));
  }
  EXPECT_EQ(table.peer_count(), 4096u);
  // The table is full and nothing has expired, so the sweep frees no place.
  EXPECT_FALSE(table.issue_challenge(100'000, 0, now()));  // a new peer gets none
  EXPECT_TRUE(table.issue_challenge(7, 0, now()));           // a known peer still does
  clock.advance_ns(20 * kSec);
  // The table is still full here, but a known peer skips the limit check.
  ASSERT_TRUE(table.issue_challenge(8, 0, now()));  // peer 8 now has a younger challenge
  clock.advance_ns(10 * kSec);                      // everything else is 30 s old
  EXPECT_TRUE(table.issue_challenge(100'000, 0, now()));
  // The sweep removed the peers whose challenges had all reached 30 s. Peer 8 stays with its
  // challenge of 10 s, and the new peer makes two.
  EXPECT_EQ(table.peer_count(), 2u);
}

TEST_F(IdentityProofTest, ConcurrentIssueAndConsume) {
  std::vector<std::thread> threads;
  // The workers only count, and the assertion runs after the joins, when every increment is
  // visible. The clock stands still, so no challenge expires during the run.
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (uint64_t i = 0; i < 500; ++i) {
        uint64_t peer = (i * 8 + t) % 64;
        auto n = table.issue_challenge(peer, t, now());
        if (!n) continue;
        // Other threads share the peer, so an own challenge may be pushed out; never consumed twice.
        if (table.consume_challenge(peer, t, *n, now()) && table.consume_challenge(peer, t, *n, now())) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
}

// Sizes add up from a type byte and fixed fields: 1 + 8 = 9, with entity and nonce 9 + 32 + 32 =
// 73, with the signature 73 + 64 = 137.
TEST(IdentityProofMessages, SizesRoundTripAndMismatchedLengthsIgnored) {
  EntityKeypair kp = EntityKeypair::generate();
  ChallengeNonce nonce{};
  nonce.fill(3);
  Signature sig{};
  sig.fill(4);
  std::vector<std::pair<ProofMessage, size_t>> cases = {
      {ProofRequest{0x1122334455667788ULL}, 9},
      {ProofChallenge{2, kp.entity_id(), nonce}, 73},
      {ProofResponse{3, kp.entity_id(), nonce, sig}, 137},
      {ProofRefusal{4}, 9},
  };
  for (size_t k = 0; k < cases.size(); ++k) {
    auto bytes = encode_proof_message(cases[k].first);
    ASSERT_EQ(bytes.size(), cases[k].second);
    // The cases are listed in the order of their type bytes, so the index doubles as the expected
    // type, 0 to 3.
    EXPECT_EQ(bytes[0], k);
    auto back = decode_proof_message(bytes);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, cases[k].first);
    // One byte too many and one too few are both refused, so a decoder must compare exact lengths
    // and not just a minimum.
    auto longer = bytes;
    longer.push_back(0);
    EXPECT_FALSE(decode_proof_message(longer));
    bytes.pop_back();
    EXPECT_FALSE(decode_proof_message(bytes));
  }
  auto req = encode_proof_message(ProofRequest{0x1122334455667788ULL});
  EXPECT_EQ(req[1], 0x88);
  EXPECT_EQ(req[8], 0x11);
  EXPECT_FALSE(decode_proof_message({}));
  // Nine bytes is a valid length for a request, which leaves the type byte 4 as the reason for
  // refusal.
  std::vector<uint8_t> unknown(9, 0);
  unknown[0] = 4;
  EXPECT_FALSE(decode_proof_message(unknown));
}

}  // namespace
}  // namespace orv::identity
