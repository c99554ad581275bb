/*
 * The fixture tests drive SubnetAdmission through handle(), as a peer would: they take a
 * challenge, build and sign a presentation from it, and look at the verdict, the record, the pin
 * and the admitted session. Tests change the clock, the session or the authorities between calls,
 * and each call sees the change through a fresh view. A separate test runs admissions against
 * rising floors on many threads. The frame tests check encoded lengths and malformed input, and a
 * death test covers failure of the random source.
 */
#include "subnet/subnet_admission.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "common/random.h"
#include "identity/entity_keypair.h"
#include "subnet/subnet_control.h"
#include "subnet/test_support.h"

namespace orv::subnet {
namespace {

using testing::TestKey;

// The result is dereferenced without a check, so the text must be a valid scope.
SubnetId admission_path(std::string_view text) { return *SubnetId::parse(text); }
constexpr uint64_t kSecond = 1'000'000'000ULL;
// Wall clock in seconds, used for credential windows; kSecond scales the separate monotonic clock,
// which counts nanoseconds.
constexpr uint64_t kNow = 1'700'000'000;

// The default helpers fit together: credentials() grants scope 1.2 with rights 3, presentation()
// asks for 1.2.3 with right 1, and present() sends it from the node id derived from the holder's
// key. A test therefore changes only the value it is about.
class SubnetAdmissionExchange : public ::testing::Test {
 protected:
  TestKey root, holder, verifier;
  Key32 id = testing::key_of(0x41);
  std::vector<SubnetAuthority> authorities{testing::authority_of(id, {&root})};
  SubnetFloorState floors;
  SubnetAdmission admission;
  // Derived from the holder's key because verify_presentation derives the same id from the grant's
  // subject; any other number would end in wrong_subject.
  uint64_t peer = identity::derive_node_id(identity::EntityId(holder.pub()));
  uint64_t mono = 5000 * kSecond;
  std::optional<uint64_t> session = 77;
  int refreshes = 0;

  // Built anew for each call from the fixture's members, so assigning to mono, session or
  // authorities takes effect on the next frame. The authorities are a span over the fixture's
  // vector and the floors a pointer, so neither is copied.
  AdmissionView view() {
    AdmissionView v;
    v.authorities = authorities;
    v.topology_epoch = 3;
    v.verifier = verifier.pub();
    v.floors = &floors;
    v.peer_session = session;
    v.now_secs = kNow;
    v.mono_ns = mono;
    v.on_first_pin = [this] { ++refreshes; };
    return v;
  }
  // The root signs the grant directly, with no issuer in the set. The window runs from 100 s
  // before kNow to 1000 s after it, so the fixed clock falls inside. Serial 4 matters to the floor
  // test, which raises a floor of 5.
  SubnetCredentialSet credentials(std::string_view scope = "1.2", uint8_t rights = 3) {
    SubnetGrant g;
    g.authority = id;
    g.scope = admission_path(scope);
    g.topology_epoch = 3;
    g.subject = holder.pub();
    g.rights = rights;
    g.serial = 4;
    g.not_before = kNow - 100;
    g.not_after = kNow + 1000;
    return {std::nullopt, testing::signed_grant(g, root)};
  }
  // A sender of 0 stands for the fixture's own peer. If the answer is not a challenge, the
  // expectation fails and an empty one is returned, so the test goes on without throwing.
  Challenge challenge(uint64_t request_id = 1, uint64_t from = 0) {
    auto r = admission.handle(from ? from : peer, ChallengeRequest{request_id}, view());
    EXPECT_TRUE(r && std::holds_alternative<Challenge>(*r));
    return r && std::holds_alternative<Challenge>(*r) ? std::get<Challenge>(*r) : Challenge{};
  }
  Presentation presentation(const Challenge& c, std::string_view scope = "1.2.3", uint8_t rights = 1,
                            SubnetCredentialSet set = {}) {
    // A set whose grant has no rights means that the caller passed none, so the default
    // credentials are used. A test cannot pass a set with rights 0 through this helper.
    if (set.grant.rights == 0) set = credentials();
    Presentation f;
    f.request_id = 9;
    f.credential_bytes = set.encode();
    f.credentials = set;
    SubnetPresentation& p = f.presentation;
    p.credential_digest = set.digest();
    p.session_id = c.session_id;
    p.verifier = c.verifier;
    p.challenge = c.challenge;
    p.authority = id;
    p.scope = admission_path(scope);
    p.rights = rights;
    p.presenter = holder.pub();
    // Signing comes last because the signature covers the fields set above; a test that edits one
    // afterwards must sign again unless it wants the refusal.
    p = testing::signed_presentation(p, holder);
    return f;
  }
  uint8_t present(const Presentation& f, uint64_t from = 0) {
    auto r = admission.handle(from ? from : peer, f, view());
    EXPECT_TRUE(r && std::holds_alternative<Verdict>(*r));
    EXPECT_EQ(std::get<Verdict>(*r).request_id, f.request_id);
    return std::get<Verdict>(*r).code;
  }
  // Takes the frame by value, so signing it again leaves the caller's copy unchanged.
  uint8_t resign_and_present(Presentation f) {
    f.presentation = testing::signed_presentation(f.presentation, holder);
    return present(f);
  }
};

uint8_t c(SubnetError e) { return code(e); }

TEST_F(SubnetAdmissionExchange, ChallengeThenPresentationAdmits) {
  Challenge ch = challenge();
  EXPECT_EQ(ch.verifier, verifier.pub());
  EXPECT_EQ(ch.session_id, 77u);
  EXPECT_EQ(present(presentation(ch)), kVerdictAccepted);
  auto record = admission.records().get(peer);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->subject, holder.pub());
  // The scope and rights in the record are those asked for, while credential_scope keeps the wider
  // 1.2 of the grant.
  EXPECT_EQ(record->scope, admission_path("1.2.3"));
  EXPECT_EQ(record->credential_scope, admission_path("1.2"));
  EXPECT_EQ(record->rights, 1);
  EXPECT_EQ(record->serial, 4u);
  EXPECT_EQ(record->session_id, 77u);
  EXPECT_EQ(record->topology_epoch, 3u);
  EXPECT_EQ(record->credential_digest, credentials().digest());
  EXPECT_EQ(admission.pin(peer), holder.pub());
  EXPECT_EQ(admission.admitted_session(peer), 77u);
  // The callback runs for a peer's first pin only, so the counter tells a first admission from a
  // repeated one.
  EXPECT_EQ(refreshes, 1);
  // A second admission keeps the pin and refreshes nothing.
  EXPECT_EQ(present(presentation(challenge(), "1.2", 3)), kVerdictAccepted);
  EXPECT_EQ(refreshes, 1);
  // The later admission replaced the peer's record: its rights went from 1 to 3.
  EXPECT_EQ(admission.records().get(peer)->rights, 3);
}

TEST_F(SubnetAdmissionExchange, ChallengeRequestRefusals) {
  session.reset();
  auto r = admission.handle(peer, ChallengeRequest{5}, view());
  // Both refusals carry the code of unknown_authority, which is 0, whether the session or the
  // authorities are missing.
  EXPECT_EQ(std::get<Verdict>(*r).code, 0);
  EXPECT_EQ(std::get<Verdict>(*r).request_id, 5u);
  session = 77;
  authorities.clear();
  EXPECT_EQ(std::get<Verdict>(*admission.handle(peer, ChallengeRequest{6}, view())).code, 0);
  // Refused requests return before the challenge table is touched, so they leave no entry behind.
  EXPECT_EQ(admission.challenge_peers(), 0u);
}

TEST_F(SubnetAdmissionExchange, WrongSessionSpendsTheChallenge) {
  Challenge ch = challenge();
  Presentation f = presentation(ch);
  f.presentation.session_id = 78;
  // The challenge matches, since the view's session is still 77 and the bytes are right. It is
  // spent, and only then is the signed 78 compared with the session it was issued on.
  EXPECT_EQ(resign_and_present(f), c(SubnetError::wrong_session));
  // This presentation is correct in itself and fails only because the previous attempt used the
  // challenge up.
  EXPECT_EQ(present(presentation(ch)), c(SubnetError::wrong_challenge));
  // A challenge issued on a session that was replaced no longer matches.
  Challenge old = challenge();
  session = 99;
  // The lookup compares the stored session, 77, with the peer's current one, 99, so even the right
  // bytes find no match.
  EXPECT_EQ(present(presentation(old)), c(SubnetError::wrong_challenge));
  session.reset();
  // A missing session is refused before the lookup, so the empty challenge plays no part in the
  // result.
  EXPECT_EQ(present(presentation(Challenge{})), c(SubnetError::wrong_session));
}

TEST_F(SubnetAdmissionExchange, ChallengesLiveThirtySeconds) {
  Challenge ch = challenge();
  // 29 s is below the lifetime. The second challenge below is presented at an age of exactly 30 s,
  // the first moment that counts as expired.
  mono += 29 * kSecond;
  EXPECT_EQ(present(presentation(ch)), kVerdictAccepted);
  Challenge late = challenge();
  mono += 30 * kSecond;
  EXPECT_EQ(present(presentation(late)), c(SubnetError::wrong_challenge));
}

TEST_F(SubnetAdmissionExchange, AFailedPeerLeavesNoChallengePinOrSession) {
  EXPECT_EQ(present(presentation(challenge())), kVerdictAccepted);
  Challenge pending = challenge();
  // The admission spent its own challenge and removed the empty entry, so the one peer counted
  // here comes from the pending challenge.
  ASSERT_EQ(admission.challenge_peers(), 1u);
  admission.forget_peer(peer);
  EXPECT_EQ(admission.challenge_peers(), 0u);
  EXPECT_FALSE(admission.pin(peer));
  EXPECT_FALSE(admission.admitted_session(peer));
  // The frame is still properly signed, but its challenge was forgotten with the peer.
  EXPECT_EQ(present(presentation(pending)), c(SubnetError::wrong_challenge));
}

TEST_F(SubnetAdmissionExchange, FifthChallengeDisplacesTheFirst) {
  std::vector<Challenge> issued;
  // All five are issued at the same clock reading, so age plays no part: the fifth request finds
  // four entries and drops the first, leaving 1 to 4.
  for (uint64_t i = 0; i < 5; ++i) issued.push_back(challenge(i));
  EXPECT_EQ(present(presentation(issued[0])), c(SubnetError::wrong_challenge));
  // The refused presentation above matched nothing and so spent nothing; each of the four
  // remaining challenges admits once.
  for (size_t i = 1; i < 5; ++i) EXPECT_EQ(present(presentation(issued[i])), kVerdictAccepted) << i;
}

TEST_F(SubnetAdmissionExchange, TableOf4096PeersRefusesANewPeer) {
  // Fills the table with peers 1000001 to 1004096, one challenge each.
  for (uint64_t p = 1; p <= kChallengePeers; ++p) challenge(1, p + 1'000'000);
  EXPECT_EQ(admission.challenge_peers(), kChallengePeers);
  // The sweep does run here, but no challenge has aged yet, so it frees nothing and the new peer
  // is refused.
  auto refused = admission.handle(peer, ChallengeRequest{1}, view());
  EXPECT_EQ(std::get<Verdict>(*refused).code, 0);
  // This peer already has an entry, so the limit on peers does not apply to it.
  auto known = admission.handle(1'000'001, ChallengeRequest{2}, view());
  EXPECT_TRUE(std::holds_alternative<Challenge>(*known));
  // Once they are 30 s old the sweep makes room.
  mono += 30 * kSecond;
  EXPECT_TRUE(std::holds_alternative<Challenge>(*admission.handle(peer, ChallengeRequest{3}, view())));
  // All 4096 old peers were swept at once, leaving only the newcomer.
  EXPECT_EQ(admission.challenge_peers(), 1u);
}

// The cases follow the order of the checks in verify_presentation. Each one breaks a single
// condition and leaves the earlier ones intact, so the code returned shows which check refused it.
TEST_F(SubnetAdmissionExchange, PresentationRefusalsInOrder) {
  auto refused = [&](auto mutate, SubnetError want) {
    // Each case needs a new challenge, as the refused presentation before it has spent its own.
    Presentation f = presentation(challenge());
    mutate(f);
    EXPECT_EQ(present(f), c(want)) << kind_name(want);
  };
  // No new signature is needed: the authority is looked up before the signature is checked.
  refused([&](Presentation& f) { f.presentation.authority = testing::key_of(1); }, SubnetError::unknown_authority);
  refused(
      [&](Presentation& f) {
        f.presentation.verifier = holder.pub();
        f.presentation = testing::signed_presentation(f.presentation, holder);
      },
      SubnetError::wrong_verifier);
  refused(
      [&](Presentation& f) {
        // The digest now belongs to a set for scope 1 while the frame still carries the bytes of
        // the set for 1.2. It is signed again, yet the mismatch is found before the signature is
        // looked at.
        f.presentation.credential_digest = credentials("1").digest();
        f.presentation = testing::signed_presentation(f.presentation, holder);
      },
      SubnetError::wrong_challenge);
  refused(
      [&](Presentation& f) { f.presentation = testing::signed_presentation(f.presentation, verifier); },
      SubnetError::wrong_subject);
  // 1.2.4 lies within the credential's 1.2, so the scope itself would pass; the refusal comes from
  // changing a signed field without signing again.
  refused([&](Presentation& f) { f.presentation.scope = admission_path("1.2.4"); }, SubnetError::invalid_signature);
  refused(
      [&](Presentation& f) {
        // 1.3 is a sibling of the granted 1.2, not below it.
        f.presentation.scope = admission_path("1.3");
        f.presentation = testing::signed_presentation(f.presentation, holder);
      },
      SubnetError::scope_not_ancestor);
  refused(
      [&](Presentation& f) {
        // The bytes, the decoded set and the digest are replaced together, or the digest check
        // would answer first. Rights 3 against a grant of 1 leave bit 2 ungranted.
        SubnetCredentialSet narrow = credentials("1.2", 1);
        f.credential_bytes = narrow.encode();
        f.credentials = narrow;
        f.presentation.credential_digest = narrow.digest();
        f.presentation.rights = 3;
        f.presentation = testing::signed_presentation(f.presentation, holder);
      },
      SubnetError::right_not_granted);
  // None of the refusals got as far as the pin or the record.
  EXPECT_FALSE(admission.records().get(peer));
  EXPECT_FALSE(admission.pin(peer));
}

TEST_F(SubnetAdmissionExchange, CredentialAndIdentityChecks) {
  // The credential's own verification (here: another topology epoch).
  SubnetCredentialSet set = credentials();
  set.grant.topology_epoch = 4;
  // Signed again after the change, so the epoch, 4 against the view's 3, is what gets refused and
  // not the grant's signature.
  set.grant = testing::signed_grant(set.grant, root);
  EXPECT_EQ(present(presentation(challenge(), "1.2", 1, set)), c(SubnetError::wrong_topology_epoch));
  // A scope-0 credential admits any scope.
  EXPECT_EQ(present(presentation(challenge(), "9.9", 1, credentials("global"))), kVerdictAccepted);
  // The presenting peer must be the subject's node.
  uint64_t other_peer = peer + 1;
  // The challenge is issued to the other peer as well, so the exchange passes every check up to
  // the comparison of the sender with the node id of the subject's key.
  Challenge ch = challenge(1, other_peer);
  EXPECT_EQ(present(presentation(ch), other_peer), c(SubnetError::wrong_subject));
}

TEST_F(SubnetAdmissionExchange, SubjectFloorRevokes) {
  SubjectFloor f;
  f.head.authority = id;
  f.head.scope = admission_path("1");
  f.head.topology_epoch = 3;
  f.subject = holder.pub();
  // The floor names right 1 only. Serial 4 lies below floor 5, so asking for right 1 is revoked,
  // while the same credential still admits for right 2.
  f.rights = 1;
  f.floor = 5;
  f.sequence = 1;
  ASSERT_TRUE(floors.apply_subject_floor(testing::signed_fact(f, root), authorities[0]).value());
  EXPECT_EQ(present(presentation(challenge(), "1.2", 1)), c(SubnetError::revoked));
  EXPECT_EQ(present(presentation(challenge(), "1.2", 2)), kVerdictAccepted);
}

TEST_F(SubnetAdmissionExchange, PinConflictChangesNothing) {
  EXPECT_EQ(present(presentation(challenge())), kVerdictAccepted);
  auto before = admission.records().get(peer);
  // Puts a different key in the peer's pin, so that the next valid presentation meets a conflict.
  admission.pins().insert(peer, testing::key_of(0xEE));
  session = 80;
  EXPECT_EQ(present(presentation(challenge(), "1.2", 3)), c(SubnetError::identity_pin_conflict));
  // The session stays 77 although the peer now presents on 80, because the conflict returns before
  // the session is stored.
  EXPECT_EQ(admission.admitted_session(peer), 77u);
  EXPECT_EQ(admission.records().get(peer)->rights, before->rights);
}

TEST_F(SubnetAdmissionExchange, Withdrawal) {
  ASSERT_EQ(present(presentation(challenge())), kVerdictAccepted);
  auto result = [&](const Key32& authority, std::string_view scope) {
    auto r = admission.handle(peer, Withdrawal{3, authority, admission_path(scope)}, view());
    EXPECT_EQ(std::get<WithdrawalResult>(*r).request_id, 3u);
    return std::get<WithdrawalResult>(*r).removed;
  };
  // A withdrawal must name the admitted scope itself: 1.2 contains the admitted 1.2.3 and still
  // removes nothing.
  EXPECT_FALSE(result(id, "1.2"));
  EXPECT_TRUE(admission.records().get(peer));
  EXPECT_FALSE(result(testing::key_of(2), "1.2.3"));
  EXPECT_TRUE(result(id, "1.2.3"));
  EXPECT_FALSE(admission.records().get(peer));
  // A second withdrawal finds no record and reports false, not an error.
  EXPECT_FALSE(result(id, "1.2.3"));
}

TEST_F(SubnetAdmissionExchange, ResponsesAreNotHandledHere) {
  EXPECT_FALSE(admission.handle(peer, Verdict{1, 0xFF}, view()));
}

// Peers admitted from many threads while floors rise and evict: every
// admission either stands or was evicted by a floor applied after it.
TEST(SubnetAdmissionConcurrency, AdmissionsAndFloorsInParallel) {
  TestKey root;
  Key32 id = testing::key_of(0x42);
  std::vector<SubnetAuthority> authorities{testing::authority_of(id, {&root})};
  SubnetFloorState floors;
  SubnetAdmission admission;
  FactTables tables;
  constexpr int kPeers = 16;
  // Created at full size before any thread starts, so the references the threads take into it stay
  // valid.
  std::vector<TestKey> holders(kPeers);
  std::atomic<int> accepted{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kPeers; ++t) {
    threads.emplace_back([&, t] {
      const TestKey& holder = holders[t];
      uint64_t peer = identity::derive_node_id(identity::EntityId(holder.pub()));
      SubnetGrant g;
      g.authority = id;
      g.scope = admission_path("1");
      g.topology_epoch = 1;
      g.subject = holder.pub();
      g.rights = 1;
      // The floors raised below stop at 20, so no admission is refused because of its serial.
      g.serial = 100;
      g.not_before = kNow - 10;
      g.not_after = kNow + 1000;
      SubnetCredentialSet set{std::nullopt, testing::signed_grant(g, root)};
      for (int round = 0; round < 10; ++round) {
        AdmissionView v;
        v.authorities = authorities;
        v.topology_epoch = 1;
        v.floors = &floors;
        v.peer_session = 5;
        v.now_secs = kNow;
        // The clock stands still, so no challenge expires however the threads are scheduled.
        v.mono_ns = 1;
        // Each thread acts for its own peer and spends its challenge within the round, so threads
        // cannot displace one another's challenges.
        auto ch = std::get<Challenge>(*admission.handle(peer, ChallengeRequest{1}, v));
        Presentation f;
        f.request_id = 2;
        f.credential_bytes = set.encode();
        f.credentials = set;
        f.presentation.credential_digest = set.digest();
        f.presentation.session_id = ch.session_id;
        f.presentation.challenge = ch.challenge;
        f.presentation.authority = id;
        f.presentation.scope = admission_path("1.2");
        f.presentation.rights = 1;
        f.presentation = testing::signed_presentation(f.presentation, holder);
        if (std::get<Verdict>(*admission.handle(peer, f, v)).code == kVerdictAccepted) ++accepted;
      }
    });
  }
  // Raises the floor 20 times while the others admit. Each fact carries a higher sequence and goes
  // through verify_fact with the same records table, so its evictions compete with the records
  // being stored.
  threads.emplace_back([&] {
    for (uint32_t floor = 1; floor <= 20; ++floor) {
      SubnetFloor f;
      f.head.authority = id;
      f.head.scope = admission_path("1");
      f.head.topology_epoch = 1;
      f.floor = floor;
      f.sequence = floor;
      auto bytes = testing::fact_bytes(testing::signed_fact(f, root));
      ASSERT_TRUE(SubnetControl::verify_fact(bytes, authorities, tables, floors, admission.records(), nullptr, kNow));
    }
  });
  // All threads must have ended before the counter, the floors and the records are read as final
  // values.
  for (auto& t : threads) t.join();
  EXPECT_EQ(accepted.load(), kPeers * 10);  // serial 100 stays above every floor raised
  const uint64_t generation = floors.floor_generation(id);
  EXPECT_EQ(generation, 20u);
  for (int t = 0; t < kPeers; ++t) {
    auto record = admission.records().get(identity::derive_node_id(identity::EntityId(holders[t].pub())));
    // A record may be missing: a floor applied after the peer's last round evicts it, and nothing
    // admits the peer again.
    if (record) {
      EXPECT_EQ(record->floor_generation, generation);  // older ones were evicted or checked again
    }
  }
}

TEST(SubnetAdmissionFrames, LengthsAndRoundTrip) {
  TestKey root, holder;
  SubnetGrant g;
  g.subject = holder.pub();
  g.rights = 1;
  g.not_before = 1;
  g.not_after = 2;
  SubnetCredentialSet set{std::nullopt, testing::signed_grant(g, root)};
  Presentation p;
  p.request_id = 0x1122334455667788ULL;
  p.presentation.rights = 1;
  p.credential_bytes = set.encode();
  p.credentials = set;
  // A frame starts with one type byte and an eight-byte request id, hence 9 for the bare request.
  // A verdict adds one byte, and a withdrawal adds a 32-byte key and a 4-byte scope, 45 in all.
  // The presentation has 249 bytes before its 199-byte credential set.
  std::vector<std::pair<AdmissionFrame, size_t>> frames = {
      {ChallengeRequest{7}, 9},       {Challenge{7, testing::key_of(1), 5, {}}, 81}, {p, 249 + 199},
      {Verdict{7, 0xFF}, 10},         {Withdrawal{7, testing::key_of(2), SubnetId(9)}, 45},
      {WithdrawalResult{7, true}, 10},
  };
  for (auto& [frame, size] : frames) {
    auto bytes = encode_admission_frame(frame);
    EXPECT_EQ(bytes.size(), size);
    auto back = decode_admission_frame(bytes);
    ASSERT_TRUE(back) << size;
    // Encoding the decoded frame again and comparing the bytes covers all encoded fields without
    // an equality operator on the frames.
    EXPECT_EQ(encode_admission_frame(*back), bytes);
    EXPECT_EQ(request_id_of(*back), request_id_of(frame));
  }
  // The id is written with its lowest byte first, after type byte 1.
  EXPECT_EQ(encode_admission_frame(ChallengeRequest{0x0807060504030201ULL}),
            (std::vector<uint8_t>{1, 1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SubnetAdmissionFrames, MalformedPayloadsAreDropped) {
  TestKey root;
  SubnetGrant g;
  g.rights = 1;
  g.not_before = 1;
  g.not_after = 2;
  SubnetCredentialSet set{std::nullopt, testing::signed_grant(g, root)};
  Presentation p;
  p.presentation.rights = 1;
  p.credential_bytes = set.encode();
  p.credentials = set;
  auto good = encode_admission_frame(p);
  // Takes the buffer by value, so each case changes a single byte of its own copy.
  auto at = [](std::vector<uint8_t> b, size_t i, uint8_t v) {
    b[i] = v;
    return b;
  };
  auto longer_set = good;
  longer_set.push_back(0);
  // The length field takes the two bytes just before the set, which starts at 249. Raising it to
  // 200 along with the added byte keeps the frame consistent, so only the size of the set is
  // wrong.
  store_le<uint16_t>(&longer_set[247], 200);
  std::vector<std::vector<uint8_t>> dropped = {
      {},
      std::vector<uint8_t>(8, 1),
      at(encode_admission_frame(ChallengeRequest{1}), 0, 7),
      at(encode_admission_frame(ChallengeRequest{1}), 0, 0),
      [] { auto b = encode_admission_frame(ChallengeRequest{1}); b.push_back(0); return b; }(),
      at(good, 9, 2),          // presentation version
      at(good, 9 + 173, 0),    // presentation rights
      at(good, 9 + 173, 8),
      longer_set,              // a 200-byte credential set does not decode
      [&] { auto b = good; b.pop_back(); return b; }(),
      at(encode_admission_frame(Verdict{1, 0}), 9, 24),
      at(encode_admission_frame(WithdrawalResult{1, true}), 9, 2),
      std::vector<uint8_t>(80, 2),
  };
  for (size_t i = 0; i < dropped.size(); ++i) EXPECT_FALSE(decode_admission_frame(dropped[i])) << i;
  // The upper limit from the accepted side: code 23 decodes, while 24 is in the dropped list
  // above.
  EXPECT_TRUE(decode_admission_frame(at(encode_admission_frame(Verdict{1, 0}), 9, 23)));
}

TEST(SubnetAdmissionDeathTest, RandomSourceFailureEndsTheProcess) {
  TestKey root, verifier;
  // An authority and a session are both needed here; without them the request is refused before it
  // draws random bytes.
  std::vector<SubnetAuthority> authorities{testing::authority_of(testing::key_of(1), {&root})};
  SubnetFloorState floors;
  // The statement runs in a child process, so neither the abort nor the injected failure reaches
  // the other tests.
  EXPECT_DEATH(
      {
        SubnetAdmission admission;
        AdmissionView v;
        v.authorities = authorities;
        v.floors = &floors;
        v.peer_session = 1;
        random::testing::fail_next_fill();
        admission.handle(5, ChallengeRequest{1}, v);
      },
      "FATAL: subnet challenge getrandom failure \\(.*\\); aborting to avoid a predictable challenge");
}

}  // namespace
}  // namespace orv::subnet
