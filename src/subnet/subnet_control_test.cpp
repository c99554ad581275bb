/*
 * Sends encoded facts through SubnetControl::verify_fact and checks which are refused, which are
 * applied, and what state each call leaves. The fixture signs facts with one installed root key
 * and keeps one set of tables, floors and admissions, so state builds up over the calls of a test.
 * The fault tests use fresh state and a real store in a temporary directory, arm a file-system
 * fault before a call, and then compare memory, admissions and stored bytes.
 */
#include "subnet/subnet_control.h"

#include <gtest/gtest.h>
#include <fstream>
#include <iterator>

#include "common/fs.h"
#include "subnet/enrollment_store.h"
#include "subnet/test_support.h"
#include "support/temp_dir.h"

namespace orv::subnet {
namespace {

using testing::TestKey;

// Takes the parsed id without looking at the error, so the text must be a valid id; "1.2" becomes
// 0x01020000.
SubnetId control_path(std::string_view text) { return *SubnetId::parse(text); }
constexpr uint64_t kControlNow = 1'700'000'000;

class SubnetControlFacts : public ::testing::Test {
 protected:
  // A fault that was armed but not used up would otherwise strike a write in a later test.
  void TearDown() override { fs::testing::clear_faults(); }

  // Only root is installed below; stranger makes valid signatures that must still be refused. root
  // and id stand before authorities because its initialiser reads both, and members are
  // initialised in declaration order.
  TestKey root, stranger;
  Key32 id = testing::key_of(0x31);
  std::vector<SubnetAuthority> authorities{testing::authority_of(id, {&root})};
  FactTables tables;
  SubnetFloorState floors;
  AdmissionRecords admissions;

  // Node 1's admission of `subject` under this authority, in scope 1.2.
  AdmissionRecord admission_of(const Key32& subject) const {
    // floor_generation, serial and credential_scope keep their defaults, unlike in admit; the
    // fault tests need just one record that either of their floors evicts.
    AdmissionRecord a;
    a.authority = id;
    a.subject = subject;
    a.node_id = 1;
    a.rights = 1;
    a.scope = control_path("1.2");
    a.topology_epoch = 1;
    return a;
  }

  FactHead head(std::string_view scope = "1.2", uint32_t epoch = 1) {
    FactHead h;
    h.authority = id;
    h.scope = control_path(scope);
    h.topology_epoch = epoch;
    return h;
  }
  // Signed last, over the finished fields, so a test that edits the returned descriptor must sign
  // it again or expect a refusal.
  Descriptor descriptor(uint64_t sequence, std::string_view scope = "1.2", uint32_t epoch = 1) {
    Descriptor d;
    d.head = head(scope, epoch);
    d.sequence = sequence;
    d.opaque = sequence * 10;
    return testing::signed_fact(d, root);
  }
  // The floor is set at scope 1 and later queried at 1.2, so it has to reach the scopes beneath
  // its own.
  SubnetFloor subnet_floor(uint32_t value, uint64_t sequence) {
    SubnetFloor f;
    f.head = head("1");
    f.floor = value;
    f.sequence = sequence;
    return testing::signed_fact(f, root);
  }
  SubjectFloor subject_floor(const Key32& subject, uint8_t rights, uint32_t value, uint64_t sequence) {
    SubjectFloor f;
    f.head = head("1");
    f.subject = subject;
    f.rights = rights;
    f.floor = value;
    f.sequence = sequence;
    return testing::signed_fact(f, root);
  }
  Result<FactOutcome, SubnetError> apply(std::span<const uint8_t> bytes, SubnetFloorStore* store = nullptr) {
    return SubnetControl::verify_fact(bytes, authorities, tables, floors, admissions, store, kControlNow);
  }
  // Encodes the fact with whatever signature it carries and does not sign it, so forged facts
  // reach verify_fact unchanged.
  template <class Fact>
  Result<FactOutcome, SubnetError> apply_fact(const Fact& f, SubnetFloorStore* store = nullptr) {
    return apply(testing::fact_bytes(f), store);
  }
  // generation ties the record to the floors it was admitted under: 0 is before any floor was
  // raised, floors.floor_generation(id) is the current state.
  void admit(uint64_t node, const Key32& subject, uint64_t generation, uint32_t serial, uint8_t rights = 1,
             std::string_view scope = "1.2") {
    AdmissionRecord r;
    r.authority = id;
    r.subject = subject;
    r.node_id = node;
    r.floor_generation = generation;
    r.serial = serial;
    r.rights = rights;
    r.scope = control_path(scope);
    r.credential_scope = control_path(scope);
    r.topology_epoch = 1;
    admissions.put(r);
  }
};

TEST_F(SubnetControlFacts, FrameLengthsAndRoundTrip) {
  ExportPolicy e;
  e.head = head();
  e.not_before = 1;
  e.not_after = 2;
  GatewayAdvertisement g;
  g.head = head();
  g.not_before = 1;
  g.not_after = 2;
  std::vector<std::vector<uint8_t>> frames = {testing::fact_bytes(descriptor(1)), testing::fact_bytes(g),
                                              testing::fact_bytes(e), testing::fact_bytes(subnet_floor(1, 1)),
                                              testing::fact_bytes(subject_floor(id, 1, 1, 1))};
  // In kind order, descriptor 1 to subject floor 5, which is why the kind must equal i + 1 below.
  // 163 is an export policy without entries.
  std::vector<size_t> sizes = {154, 202, 163, 158, 191};
  for (size_t i = 0; i < frames.size(); ++i) {
    EXPECT_EQ(frames[i].size(), sizes[i]);
    auto decoded = decode_fact(frames[i]);
    ASSERT_TRUE(decoded) << i;
    EXPECT_EQ(encode_fact(*decoded), frames[i]);
    EXPECT_EQ(static_cast<size_t>(fact_kind(*decoded)), i + 1);
  }
  // Sixteen entries of 8 bytes add 128 to the 163 bytes of the empty policy, giving 291; the
  // signed body grows by the same 128.
  e.entries.assign(16, 0x0102030405060708ULL);
  auto sixteen = testing::fact_bytes(e);
  EXPECT_EQ(sixteen.size(), 291u);
  auto back = decode_fact(sixteen);
  ASSERT_TRUE(back);
  EXPECT_EQ(std::get<ExportPolicy>(*back).entries, e.entries);
  EXPECT_EQ(export_policy_signing_body(std::get<ExportPolicy>(*back)).size(), 98u + 8 * 16);
}

// Each case spoils one property, and the refusal has to name it. The gateway is unsigned and the
// zero-rights frame no longer fits its signature, so their codes also fix that window and rights
// are checked before the signature.
TEST_F(SubnetControlFacts, DecodeRefusals) {
  auto d = testing::fact_bytes(descriptor(1));
  auto kind = [](std::vector<uint8_t> b, uint8_t k) {
    b[0] = k;
    return b;
  };
  auto grown = d;
  grown.push_back(0);
  ExportPolicy e;
  e.head = head();
  e.not_before = 1;
  e.not_after = 2;
  e.entries.assign(16, 1);
  auto seventeen = testing::fact_bytes(e);
  // Byte 74 is the entry count, entries start at 75, and 88 bytes follow them (75 + 88 = 163, the
  // empty policy). Inserting 8 bytes ahead of that tail gives 163 + 8 * 17 = 299, so count and
  // length agree and only the seventeenth entry is wrong.
  seventeen[74] = 17;
  seventeen.insert(seventeen.end() - 88, 8, 0);
  GatewayAdvertisement g;
  g.head = head();
  g.not_before = 5;
  g.not_after = 5;
  SubjectFloor zero_rights = subject_floor(id, 1, 1, 1);
  auto zr = testing::fact_bytes(zero_rights);
  zr[106] = 0;  // the signature no longer matches: rights are checked first
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    SubnetError want;
  } cases[] = {
      {"empty", {}, SubnetError::invalid_format},
      {"kind 0", kind(d, 0), SubnetError::invalid_format},
      {"kind 6", kind(d, 6), SubnetError::invalid_format},
      {"descriptor of 155", grown, SubnetError::invalid_format},
      {"version 2", [&] { auto b = d; b[1] = 2; return b; }(), SubnetError::invalid_format},
      {"export policy of 17", seventeen, SubnetError::invalid_format},
      {"export policy of 162", std::vector<uint8_t>(162, 0), SubnetError::invalid_format},
      {"gateway empty window", testing::fact_bytes(g), SubnetError::invalid_validity_window},
      {"subject floor rights 0", zr, SubnetError::invalid_rights},
  };
  for (auto& c : cases) {
    // 162 is one byte short of the smallest export policy. The frame is all zeros, so it gets kind
    // 3 here; otherwise it would only repeat the "kind 0" case.
    if (std::string_view(c.name) == "export policy of 162") c.bytes[0] = 3;
    auto r = apply(c.bytes);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error(), c.want) << c.name;
  }
}

TEST_F(SubnetControlFacts, NewestSequenceWins) {
  EXPECT_TRUE(apply_fact(descriptor(4))->applied);
  auto five = apply_fact(descriptor(5));
  ASSERT_TRUE(five);
  EXPECT_EQ(five->kind, FactKind::Descriptor);
  EXPECT_TRUE(five->applied);
  EXPECT_FALSE(apply_fact(descriptor(5))->applied);
  EXPECT_FALSE(apply_fact(descriptor(3))->applied);
  EXPECT_EQ(tables.descriptor(FactTables::key_of(head()))->sequence, 5u);
  // Sequence 1 is below the stored 5 and still applies, because another scope or topology epoch is
  // another key with its own sequence.
  EXPECT_TRUE(apply_fact(descriptor(1, "1.3"))->applied);
  EXPECT_TRUE(apply_fact(descriptor(1, "1.2", 2))->applied);
  // The high byte 1 is the descriptor kind; the low byte drops from 1 to 0 because the second send
  // finds sequence 9 already stored.
  EXPECT_EQ(fact_result_word(apply_fact(descriptor(9))), 0x0101);
  EXPECT_EQ(fact_result_word(apply_fact(descriptor(9))), 0x0100);
}

TEST_F(SubnetControlFacts, WindowsAndSigners) {
  auto gateway = [&](uint64_t not_after) {
    GatewayAdvertisement g;
    g.head = head();
    g.sequence = not_after;
    g.not_before = kControlNow - 1000;
    g.not_after = not_after;
    return testing::signed_fact(g, root);
  };
  // The end of a window has some tolerance: 100 seconds past it is expired, 30 seconds past it
  // still applies. A start 61 seconds ahead is already too early.
  EXPECT_EQ(apply_fact(gateway(kControlNow - 100)).error(), SubnetError::expired);
  EXPECT_TRUE(apply_fact(gateway(kControlNow - 30))->applied);
  ExportPolicy later;
  later.head = head();
  later.not_before = kControlNow + 61;
  later.not_after = kControlNow + 1000;
  EXPECT_EQ(apply_fact(testing::signed_fact(later, root)).error(), SubnetError::not_yet_valid);
  // Three causes are told apart from here on: a good signature by a key that is not a root, a
  // field changed after signing, and an authority id that is not installed.
  EXPECT_EQ(apply_fact(testing::signed_fact(descriptor(1), stranger)).error(), SubnetError::issuer_not_authorized);
  auto forged = descriptor(1);
  forged.opaque += 1;
  EXPECT_EQ(apply_fact(forged).error(), SubnetError::invalid_signature);
  Descriptor unknown = descriptor(1);
  unknown.head.authority = testing::key_of(0x77);
  EXPECT_EQ(apply_fact(testing::signed_fact(unknown, root)).error(), SubnetError::unknown_authority);
  // An installed authority without roots is answered like an unknown one. That code is 0, so the
  // result word is 0x0002, with only the refused mark set.
  authorities[0].roots.clear();
  EXPECT_EQ(apply_fact(descriptor(2)).error(), SubnetError::unknown_authority);
  EXPECT_EQ(fact_result_word(apply_fact(descriptor(2))), 0x0002);
}

// Serials 100 and 1 lie on either side of the floor value 5 and both records go: a high serial
// does not save a record of generation 0.
TEST_F(SubnetControlFacts, RevocationFloorEvictsEveryEarlierAdmissionOfItsAuthority) {
  admit(1, testing::key_of(1), 0, 100);
  admit(2, testing::key_of(2), 0, 1);
  AdmissionRecord other;
  other.authority = testing::key_of(0x55);
  other.node_id = 3;
  admissions.put(other);
  auto r = apply_fact(subnet_floor(5, 1));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->kind, FactKind::RevocationFloor);
  EXPECT_TRUE(r->applied);
  EXPECT_FALSE(admissions.get(1));
  EXPECT_FALSE(admissions.get(2));
  EXPECT_TRUE(admissions.get(3));
  // Admitted under the generation the raised floor left. The next fact has a newer sequence but
  // the same value 5, so it raises nothing and must not evict node 4.
  admit(4, testing::key_of(4), floors.floor_generation(id), 9);
  EXPECT_FALSE(apply_fact(subnet_floor(5, 2))->applied);
  EXPECT_TRUE(admissions.get(4));
}

// Node 2 differs from the floor's target in its rights and node 3 in its subject, so only node 1
// goes, although its serial 100 is above 3.
TEST_F(SubnetControlFacts, SubjectFloorEvictsThatSubjectsRecordsOnTheRevokedRights) {
  Key32 subject = testing::key_of(9);
  admit(1, subject, 0, 100, 1);
  admit(2, subject, 0, 100, 2);
  admit(3, testing::key_of(8), 0, 1, 1);
  ASSERT_TRUE(apply_fact(subject_floor(subject, 1, 3, 1))->applied);
  EXPECT_FALSE(admissions.get(1));
  EXPECT_TRUE(admissions.get(2));
  EXPECT_TRUE(admissions.get(3));
}

// A floor takes effect only once it is durable: each failure of the write
// leaves memory, admissions and the file as they were, and the same fact
// sent again after the fault is applied, persisted and evicts.
TEST_F(SubnetControlFacts, FloorsArePersistedBeforeTheyApply) {
  orv::testing::TempDir tmp;
  const auto dir = tmp / "authority";
  Key32 subject = testing::key_of(9);
  auto floor_fact = testing::fact_bytes(subnet_floor(5, 1));
  auto subject_fact = testing::fact_bytes(subject_floor(subject, 1, 3, 1));
  // Both faults strike before the new file has taken the old one's place, so the store knows that
  // nothing landed and can accept the fact again. DirectorySync comes later and has its own test.
  for (auto point : {fs::testing::FaultPoint::Write, fs::testing::FaultPoint::Rename}) {
    SCOPED_TRACE(static_cast<int>(point));
    // Without this the second round would open a directory that already holds the floors of the
    // first.
    std::filesystem::remove_all(dir);
    FactTables fresh_tables;
    SubnetFloorState fresh_floors;
    AdmissionRecords fresh_admissions;
    auto opened = AuthorityStore::open(dir);
    ASSERT_TRUE(opened);
    SubnetFloorStore store(std::make_unique<EnrollmentStorage>(std::move(opened->storage)), {});
    auto run = [&](const std::vector<uint8_t>& bytes) {
      return SubnetControl::verify_fact(bytes, authorities, fresh_tables, fresh_floors, fresh_admissions, &store,
                                        kControlNow);
    };
    AdmissionRecord a = admission_of(subject);
    fresh_admissions.put(a);

    // Both floors are refused before either is applied, so the same checks for untouched state
    // hold after each. The fault is armed anew for every write.
    for (const auto* fact : {&floor_fact, &subject_fact}) {
      fs::testing::fail_next(point);
      auto refused = run(*fact);
      ASSERT_FALSE(refused);
      EXPECT_EQ(refused.error(), SubnetError::state_not_persisted);
      EXPECT_EQ(fresh_floors.effective_subnet_floor(id, 1, control_path("1.2")), 0u);
      EXPECT_EQ(fresh_floors.floor_generation(id), 0u);
      EXPECT_FALSE(fresh_floors.subject_revoked(id, 1, control_path("1.2"), subject, 1, 0, true));
      EXPECT_TRUE(fresh_admissions.get(1));
      EXPECT_TRUE(store.facts().empty());
    }
    // No fault is armed now, so the same bytes pass: the refusals used up neither the sequence nor
    // the store.
    auto applied = run(floor_fact);
    ASSERT_TRUE(applied);
    EXPECT_TRUE(applied->applied);
    EXPECT_FALSE(fresh_admissions.get(1));
    // The subnet floor evicted node 1, so the record is put back for the subject floor to evict.
    fresh_admissions.put(a);
    ASSERT_TRUE(run(subject_fact).value().applied);
    EXPECT_FALSE(fresh_admissions.get(1));
    EXPECT_EQ(store.facts(), (std::vector<std::vector<uint8_t>>{floor_fact, subject_fact}));
  }
}

// A write whose publication cannot be proven durable may have landed: the
// store then refuses every later change, leaving the file as it is, until
// it is dropped and the directory opened again, which finds what landed.
TEST_F(SubnetControlFacts, AnUnprovenFloorWriteRefusesLaterFloorsUntilTheStoreIsReopened) {
  orv::testing::TempDir tmp;
  const auto dir = tmp / "authority";
  const auto snapshot = dir / "enrollment.snapshot";
  auto file_bytes = [&] {
    std::ifstream in(snapshot, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  };
  Key32 subject = testing::key_of(9);
  auto floor_fact = testing::fact_bytes(subnet_floor(5, 1));
  auto subject_fact = testing::fact_bytes(subject_floor(subject, 1, 3, 1));
  FactTables fresh_tables;
  SubnetFloorState fresh_floors;
  AdmissionRecords fresh_admissions;
  auto opened = AuthorityStore::open(dir);
  ASSERT_TRUE(opened);
  auto store = std::make_unique<SubnetFloorStore>(std::make_unique<EnrollmentStorage>(std::move(opened->storage)),
                                                  std::vector<std::vector<uint8_t>>{});
  auto run = [&](const std::vector<uint8_t>& bytes) {
    return SubnetControl::verify_fact(bytes, authorities, fresh_tables, fresh_floors, fresh_admissions, store.get(),
                                      kControlNow);
  };
  AdmissionRecord a = admission_of(subject);
  fresh_admissions.put(a);

  // This fault comes once the new file is in place: the call reports a failure although the file
  // already holds the fact.
  fs::testing::fail_next(fs::testing::FaultPoint::DirectorySync);
  auto refused = run(floor_fact);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), SubnetError::state_not_persisted);
  const auto landed = file_bytes();
  EXPECT_EQ(landed, encode_floor_store(std::vector<std::vector<uint8_t>>{floor_fact}));
  // No fault is armed here, so the store itself refuses. floor_fact is refused too, although its
  // bytes are in the file, and memory stays without the floor.
  for (const auto* fact : {&subject_fact, &floor_fact}) {
    auto again = run(*fact);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), SubnetError::state_not_persisted);
    EXPECT_EQ(file_bytes(), landed);
    EXPECT_TRUE(store->facts().empty());
    EXPECT_EQ(fresh_floors.floor_generation(id), 0u);
    EXPECT_FALSE(fresh_floors.subject_revoked(id, 1, control_path("1.2"), subject, 1, 0, true));
    EXPECT_TRUE(fresh_admissions.get(1));
  }

  // The old store goes first; the reopened directory then yields the landed fact as an ordinary
  // entry.
  store.reset();
  auto reopened = AuthorityStore::open(dir);
  ASSERT_TRUE(reopened) << reopened.error().to_string();
  EXPECT_EQ(reopened->entries, (std::vector<std::vector<uint8_t>>{floor_fact}));
}

TEST_F(SubnetControlFacts, AppliedFloorsHoldAfterARestart) {
  orv::testing::TempDir tmp;
  const auto dir = tmp / "authority";
  {
    auto opened = AuthorityStore::open(dir);
    ASSERT_TRUE(opened);
    SubnetFloorStore store(std::make_unique<EnrollmentStorage>(std::move(opened->storage)), opened->entries);
    ASSERT_TRUE(apply_fact(subnet_floor(5, 1), &store)->applied);
    ASSERT_FALSE(apply_fact(subnet_floor(5, 2), &store)->applied);  // not applied: not stored
    ASSERT_TRUE(apply_fact(subject_floor(testing::key_of(9), 1, 3, 1), &store)->applied);
    EXPECT_EQ(store.facts().size(), 2u);
  }
  auto reopened = AuthorityStore::open(dir);
  ASSERT_TRUE(reopened);
  // A separate state, so the answers below can come only from the replayed file and not from the
  // fixture's floors.
  SubnetFloorState replayed;
  for (const auto& fact : reopened->entries) ASSERT_TRUE(replay_fact(fact, authorities, replayed));
  EXPECT_EQ(replayed.effective_subnet_floor(id, 1, control_path("1.2")), 5u);
  EXPECT_TRUE(replayed.subject_revoked(id, 1, control_path("1"), testing::key_of(9), 1, 2, false));
}

TEST_F(SubnetControlFacts, StoreRefusesOversizeFactsAndAFullList) {
  orv::testing::TempDir tmp;
  auto opened = AuthorityStore::open(tmp / "authority");
  ASSERT_TRUE(opened);
  std::vector<std::vector<uint8_t>> full(kFloorStoreMaxEntries, std::vector<uint8_t>{4});
  SubnetFloorStore store(std::make_unique<EnrollmentStorage>(std::move(opened->storage)), full);
  EXPECT_FALSE(store.append(std::vector<uint8_t>{4, 1}));
  EXPECT_EQ(store.facts().size(), kFloorStoreMaxEntries);
  auto opened2 = AuthorityStore::open(tmp / "other");
  ASSERT_TRUE(opened2);
  SubnetFloorStore small(std::make_unique<EnrollmentStorage>(std::move(opened2->storage)), {});
  // 191 bytes is a subject floor, the larger of the two floor frames, and is still taken; 192 and
  // 0 are refused. The filler is no valid fact, so append does not verify what it is given.
  EXPECT_FALSE(small.append(std::vector<uint8_t>(192, 4)));
  EXPECT_FALSE(small.append(std::vector<uint8_t>{}));
  EXPECT_TRUE(small.append(std::vector<uint8_t>(191, 4)));
  EXPECT_EQ(small.facts().size(), 1u);
}

}  // namespace
}  // namespace orv::subnet
