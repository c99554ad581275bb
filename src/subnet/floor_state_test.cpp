/*
 * Feeds signed floor facts to a SubnetFloorState and checks what it then answers about subnet
 * floors and revoked subjects. The fixture's builders fill in a fact and sign it with the root
 * key, and the apply overloads pass it on with the matching authority. GoogleTest builds a new
 * fixture per test, so sequences and floors start empty. Tests of refusals, persist callbacks and
 * replay call the state or replay_fact directly to see the error.
 */
#include "subnet/floor_state.h"

#include <gtest/gtest.h>

#include "subnet/test_support.h"

namespace orv::subnet {
namespace {

using testing::TestKey;

SubnetId path(std::string_view text) { return *SubnetId::parse(text); }

class SubnetFloors : public ::testing::Test {
 protected:
  TestKey root, stranger;
  Key32 id = testing::key_of(0x11);
  SubnetAuthority authority = testing::authority_of(id, {&root});
  Key32 subject = testing::key_of(0x22);
  SubnetFloorState state;

  // Signing comes last because the signature covers the fields; a test that edits the returned
  // fact gets one that no longer verifies.
  SubnetFloor floor(std::string_view scope, uint32_t value, uint64_t sequence, uint32_t epoch = 1) {
    SubnetFloor f;
    f.head.authority = id;
    f.head.scope = path(scope);
    f.head.topology_epoch = epoch;
    f.floor = value;
    f.sequence = sequence;
    return testing::signed_fact(f, root);
  }
  SubjectFloor subject_floor(std::string_view scope, uint8_t rights, uint32_t value, uint64_t sequence) {
    SubjectFloor f;
    f.head.authority = id;
    f.head.scope = path(scope);
    f.head.topology_epoch = 1;
    f.subject = subject;
    f.rights = rights;
    f.floor = value;
    f.sequence = sequence;
    return testing::signed_fact(f, root);
  }
  // False means a valid fact that was stale or raised nothing. An error has no value to unwrap, so
  // expected refusals must not go through here.
  bool apply(const SubnetFloor& f) { return state.apply_subnet_floor(f, authority).value(); }
  bool apply(const SubjectFloor& f) { return state.apply_subject_floor(f, authority).value(); }
};

// Each condition is tried alone: floor 5 at sequence 2 raises nothing, and floor 9 at sequence 1
// is not newer. The generation stays 1 until floor 6 at sequence 3 meets both.
TEST_F(SubnetFloors, SubnetFloorNeedsAGreaterSequenceAndFloor) {
  EXPECT_TRUE(apply(floor("1", 5, 1)));
  EXPECT_FALSE(apply(floor("1", 5, 2)));
  EXPECT_FALSE(apply(floor("1", 9, 1)));
  EXPECT_EQ(state.floor_generation(id), 1u);
  EXPECT_TRUE(apply(floor("1", 6, 3)));
  EXPECT_EQ(state.floor_generation(id), 2u);
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1")), 6u);
}

// A floor of 0 raises nothing, yet its sequence is remembered, so floor 4 is refused at sequence 9
// and passes at 11.
TEST_F(SubnetFloors, FirstZeroFloorIsStoredNotApplied) {
  EXPECT_FALSE(apply(floor("2", 0, 10)));
  EXPECT_EQ(state.floor_generation(id), 0u);
  EXPECT_FALSE(apply(floor("2", 4, 9)));  // sequence 10 is held
  EXPECT_TRUE(apply(floor("2", 4, 11)));
}

// Rights are a bit mask: 0b101 sets floor 7 for rights 1 and 4 and leaves right 2 without one. A
// serial below the floor is revoked, so 6 is and 7 is not.
TEST_F(SubnetFloors, SubjectFloorsRisePerRight) {
  EXPECT_TRUE(apply(subject_floor("1", 0b101, 7, 1)));
  auto revoked = [&](uint8_t rights, uint32_t serial) {
    return state.subject_revoked(id, 1, path("1"), subject, rights, serial, false);
  };
  EXPECT_TRUE(revoked(1, 6));
  EXPECT_FALSE(revoked(2, 0));
  EXPECT_TRUE(revoked(4, 6));
  EXPECT_TRUE(apply(subject_floor("1", 0b010, 3, 2)));
  EXPECT_TRUE(revoked(2, 2));
  EXPECT_FALSE(revoked(2, 3));
  EXPECT_FALSE(apply(subject_floor("1", 0b001, 2, 3)));  // newer, raises nothing
  EXPECT_FALSE(apply(subject_floor("1", 0b001, 50, 3)));  // sequence 3 is now held
  EXPECT_TRUE(revoked(1, 6));
  EXPECT_FALSE(revoked(1, 7));
}

// The answer is the highest floor on the path or an ancestor: 1.2.3 takes 8 from 1.2 over its own
// 3, and 1.5 takes 2 from 1 over the global 1. Sequence 1 serves for several scopes because
// sequences are held per scope.
TEST_F(SubnetFloors, EffectiveFloorWalksAncestorsOfOneEpoch) {
  apply(floor("1.2.3", 3, 1));
  apply(floor("1.2", 8, 1));
  apply(floor("1", 2, 1));
  apply(floor("global", 1, 1));
  apply(floor("1.2", 90, 1, 2));  // another epoch
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1.2.3")), 8u);
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1.2.3.4")), 8u);
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1.5")), 2u);
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("7")), 1u);
  EXPECT_EQ(state.effective_subnet_floor(testing::key_of(0x99), 1, path("1.2")), 0u);
}

// A true last argument also revokes a serial equal to the floor, here 10. It does not stand in for
// a floor: where the right has none on the path or above it, even serial 0 is not revoked.
TEST_F(SubnetFloors, SubjectRevocationWalksAncestors) {
  EXPECT_FALSE(state.subject_revoked(id, 1, path("1.2"), subject, 7, 0, true));
  apply(subject_floor("1", 0b001, 10, 1));
  EXPECT_TRUE(state.subject_revoked(id, 1, path("1.2"), subject, 1, 9, false));
  EXPECT_FALSE(state.subject_revoked(id, 1, path("1.2"), subject, 1, 10, false));
  EXPECT_TRUE(state.subject_revoked(id, 1, path("1.2"), subject, 1, 10, true));
  EXPECT_FALSE(state.subject_revoked(id, 1, path("1.2"), subject, 2, 0, true));
  EXPECT_FALSE(state.subject_revoked(id, 1, path("2"), subject, 1, 0, true));
}

TEST_F(SubnetFloors, VerificationRefusals) {
  SubnetAuthority other = authority;
  other.id = testing::key_of(0x12);
  EXPECT_EQ(state.apply_subnet_floor(floor("1", 5, 1), other).error(), SubnetError::wrong_authority);
  SubnetAuthority rootless = authority;
  rootless.roots.clear();
  EXPECT_EQ(state.apply_subnet_floor(floor("1", 5, 1), rootless).error(), SubnetError::unknown_authority);
  EXPECT_EQ(state.apply_subject_floor(subject_floor("1", 1, 5, 1), rootless).error(), SubnetError::unknown_authority);
  SubnetFloor foreign = floor("1", 5, 1);
  // The signature is good but its key is not among the authority's roots.
  foreign = testing::signed_fact(foreign, stranger);
  EXPECT_EQ(state.apply_subnet_floor(foreign, authority).error(), SubnetError::issuer_not_authorized);
  SubnetFloor forged = floor("1", 5, 1);
  // The signer is still a root, so the check gets as far as the signature, which was made over
  // floor 5.
  forged.floor = 6;
  EXPECT_EQ(state.apply_subnet_floor(forged, authority).error(), SubnetError::invalid_signature);
  EXPECT_EQ(state.floor_generation(id), 0u);
}

TEST_F(SubnetFloors, PersistRunsBeforeMemoryChangesAndItsFailureChangesNothing) {
  int calls = 0;
  auto refuse = [&] {
    ++calls;
    return false;
  };
  EXPECT_EQ(state.apply_subnet_floor(floor("1", 5, 1), authority, refuse).error(), SubnetError::state_not_persisted);
  EXPECT_EQ(state.apply_subject_floor(subject_floor("1", 1, 5, 1), authority, refuse).error(),
            SubnetError::state_not_persisted);
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1")), 0u);
  EXPECT_EQ(state.floor_generation(id), 0u);
  EXPECT_FALSE(state.subject_revoked(id, 1, path("1"), subject, 1, 0, true));
  // Not-applied facts never reach the persist step.
  EXPECT_FALSE(state.apply_subnet_floor(floor("1", 0, 1), authority, refuse).value());
  EXPECT_EQ(calls, 2);
  auto accept = [&] {
    ++calls;
    return true;
  };
  // The zero floor above took sequence 1 without being applied, so floor 5 needs a later one.
  EXPECT_TRUE(state.apply_subnet_floor(floor("1", 5, 2), authority, accept).value());
  EXPECT_EQ(calls, 3);
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1")), 5u);
}

TEST_F(SubnetFloors, ReplaySkipsFactsOfRemovedAuthorities) {
  std::vector<SubnetAuthority> authorities{authority};
  EXPECT_TRUE(replay_fact(testing::fact_bytes(floor("1", 5, 1)), authorities, state));
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1")), 5u);
  EXPECT_TRUE(replay_fact(testing::fact_bytes(floor("1", 5, 1)), authorities, state));  // not applied is success
  std::vector<SubnetAuthority> none;
  // With its authority gone the fact is skipped yet counts as success, so one such entry does not
  // stop the replay of a stored list; the floor stays 5, not 9.
  EXPECT_TRUE(replay_fact(testing::fact_bytes(floor("1", 9, 2)), none, state));
  EXPECT_EQ(state.effective_subnet_floor(id, 1, path("1")), 5u);
  Descriptor d;
  d.head.authority = id;
  EXPECT_EQ(replay_fact(testing::fact_bytes(testing::signed_fact(d, root)), authorities, state).error(),
            SubnetError::invalid_format);
  SubnetFloor forged = floor("1", 9, 3);
  forged.sequence = 4;
  EXPECT_EQ(replay_fact(testing::fact_bytes(forged), authorities, state).error(), SubnetError::invalid_signature);
  EXPECT_EQ(replay_fact(std::vector<uint8_t>{4, 1}, authorities, state).error(), SubnetError::invalid_format);
}

}  // namespace
}  // namespace orv::subnet
