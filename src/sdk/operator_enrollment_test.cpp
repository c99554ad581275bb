/*
 * Runs joins and renewals through the byte-level entry points against real files in a temporary
 * directory, with a clock the test sets by hand. Operator holds the root, the files and the
 * service; Enrolled adds a device that has already joined. Cases check the refusal code and text
 * together with what the refusal left behind: pending invites, claimed nonces and stored records.
 * A hook on the clock lets a test change the files in the middle of a request.
 */
#include "sdk/operator_enrollment.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "common/random.h"
#include "identity/root_fingerprint.h"
#include "support/temp_dir.h"

namespace orv::sdk {
namespace {

namespace stdfs = std::filesystem;
using identity::DelegationChain;
using identity::EntityKeypair;

// A fixed start, so expiry times can be compared exactly whatever the wall clock says.
constexpr uint64_t kT0 = 1'800'000'000;

void write_private_file(const stdfs::path& p, const std::string& text) {
  // The stream is a temporary, closed at the end of this statement, so the text is on file before
  // the mode is set and a store reads it.
  std::ofstream(p, std::ios::trunc) << text;
  ::chmod(p.c_str(), 0600);
}

// Member order matters: op is built from settings(), which reads dir, clock and hook, so those
// come before it. The root is copied into op, leaving the test its own copy to compare against.
struct Operator {
  orv::testing::TempDir dir;
  EntityKeypair root = EntityKeypair::generate();
  std::shared_ptr<std::atomic<uint64_t>> clock = std::make_shared<std::atomic<uint64_t>>(kT0);
  // Runs once, at the clock read after `skip` more: a way to change the
  // files between two steps of a request.
  struct ClockHook {
    int skip = 0;
    std::function<void()> run;
  };
  std::shared_ptr<ClockHook> hook = std::make_shared<ClockHook>();
  OperatorEnrollment op{root, settings()};

  OperatorEnrollmentSettings settings() {
    OperatorEnrollmentSettings s;
    s.registry_path = dir / "devices.json";
    s.revocations_path = dir / "delegation-revocations.json";
    s.clock = [c = clock, h = hook] {
      // The skip count moves just while a hook is set. With skip = 1 the first read lowers it to 0
      // and the second runs the hook. The exchange empties run before the call, so a clock read
      // inside the hook does not start it again.
      if (h->run && h->skip-- == 0) std::exchange(h->run, nullptr)();
      return c->load();
    };
    return s;
  }
  stdfs::path registry() { return dir / "devices.json"; }
  stdfs::path revocations() { return dir / "delegation-revocations.json"; }
  // Replaces the whole file, so floors written earlier are gone.
  void floor(const EntityId& issuer, uint32_t generation) {
    write_private_file(revocations(), "{\"floors\": [{\"issuer\": \"" + issuer.to_hex() +
                                          "\", \"generation\": " + std::to_string(generation) + "}]}");
  }
  std::vector<uint8_t> request(const EntityKeypair& device, const InviteToken& invite, std::string name = "dev") {
    return JoinRequest::create(device, invite, std::move(name), {"t"})->to_bytes();
  }
  JoinOutcome join(std::span<const uint8_t> bytes, uint64_t ttl = 3600) {
    // Refusals are encoded as outcomes too, so the bytes are expected to decode in both cases.
    return *JoinOutcome::from_bytes(op.handle_join_request(bytes, ttl, 4));
  }
  JoinOutcome renew(const RenewalRequest& r, uint64_t ttl = 3600) {
    return *JoinOutcome::from_bytes(op.handle_renewal(r.to_bytes(), ttl, 4));
  }
};

// Gives code 0 for an admission. Refusal codes start at 1, so a check for a refusal fails visibly
// when the device was in fact admitted.
JoinOutcome::Rejected rejected(const JoinOutcome& o) {
  if (auto* r = std::get_if<JoinOutcome::Rejected>(&o.value)) return *r;
  return {0, "<admitted>"};
}

TEST(OperatorEnrollmentTest, AdmitsOnceAndRecordsTheDevice) {
  Operator o;
  EXPECT_EQ(o.op.root_fingerprint(), identity::root_fingerprint(o.root.entity_id()));
  auto device = EntityKeypair::generate();
  auto invite = o.op.mint_invite(600, "rv");
  EXPECT_EQ(invite.root, o.root.entity_id());
  EXPECT_EQ(invite.expires_at, kT0 + 600);
  EXPECT_EQ(o.op.pending_invites(), 1u);
  const auto bytes = o.request(device, invite, "kitchen");
  auto outcome = o.join(bytes);
  ASSERT_TRUE(std::holds_alternative<JoinOutcome::Admitted>(outcome.value)) << rejected(outcome).message;
  auto chain = DelegationChain::from_bytes(std::get<JoinOutcome::Admitted>(outcome.value).chain);
  ASSERT_TRUE(chain);
  EXPECT_TRUE(chain->verify(device.entity_id(), o.root.entity_id(), nullptr, 0, kT0));
  // The grant runs from the join time for the requested 3600 seconds, independent of the invite's
  // 600.
  EXPECT_EQ(chain->links()[0].not_after, kT0 + 3600);
  auto devices = DeviceRegistry::load(o.registry());
  ASSERT_TRUE(devices);
  EXPECT_EQ(devices->at(device.entity_id()), (StoredDevice{device.entity_id(), "kitchen", {"t"}, kT0, std::nullopt}));
  EXPECT_EQ(o.op.pending_invites(), 0u);
  // The same request again: the invite is retired.
  auto again = rejected(o.join(bytes));
  // Code 2 rather than 5: the pending table is consulted before the used one, and the invite has
  // left it.
  EXPECT_EQ(again.code, 2);
  EXPECT_EQ(again.message, "no outstanding invite matches this request");
}

TEST(OperatorEnrollmentDeathTest, InviteRandomFailureIsFatalAndNamesTheSource) {
  // The body runs in a child process, so the injected failure does not reach other tests. It is
  // armed after the Operator exists, so the random draws made while building it are not the ones
  // that fail.
  EXPECT_DEATH(
      {
        Operator o;
        random::testing::fail_next_fill();
        (void)o.op.mint_invite(60, "rv");
      },
      "^FATAL: InviteToken::mint getrandom failure \\(Input/output error \\(os error 5\\)\\); aborting to avoid a "
      "predictable invite nonce\n$");
}

TEST(OperatorEnrollmentTest, JoinRejectionsCarryTheirCodes) {
  Operator o;
  auto device = EntityKeypair::generate();
  struct Case {
    std::string what;
    std::function<std::vector<uint8_t>()> make;
    uint16_t code;
    std::string message;
  };
  // Requests are made lazily, one per loop turn, against a single operator; invites minted by
  // earlier cases stay pending and must not affect later ones.
  const std::vector<Case> cases = {
      {"empty body", [] { return std::vector<uint8_t>{}; }, 1, "malformed join request: truncated"},
      {"65 tags",
       [&] {
         // Creating the request accepts 65 tags; the limit shows up when the operator decodes the
         // bytes.
         auto r = *JoinRequest::create(device, o.op.mint_invite(600, ""), "", std::vector<std::string>(65, "t"));
         return r.to_bytes();
       },
       1, "malformed join request: too many tags"},
      {"unknown nonce",
       [&] {
         InviteToken fake{o.root.entity_id(), {}, kT0 + 600, ""};
         return o.request(device, fake);
       },
       2, "no outstanding invite matches this request"},
      {"other root",
       [&] {
         auto inv = o.op.mint_invite(600, "");
         // Changes the test's copy alone. The operator still finds the nonce in its table, so the
         // root comparison is what refuses.
         inv.root = EntityKeypair::generate().entity_id();
         return o.request(device, inv);
       },
       4, "invite/request targets a different mesh root"},
      {"bad signature",
       [&] {
         auto r = *JoinRequest::create(device, o.op.mint_invite(600, ""), "n", {});
         // The name is changed after signing, so the signed content no longer matches.
         r.name = "m";
         return r.to_bytes();
       },
       4, "join request signature invalid: the device does not hold the presented key"},
      {"at expiry",
       [&] {
         // Expires at kT0 itself and is purged before the lookup, hence the answer of no
         // outstanding invite and not one about expiry.
         auto inv = o.op.mint_invite(0, "");
         return o.request(device, inv);
       },
       2, "no outstanding invite matches this request"},
  };
  for (const Case& c : cases) {
    auto r = rejected(o.join(c.make()));
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
  // Each case stops before the nonce is claimed, and so before the registry would be written.
  EXPECT_EQ(o.op.used_nonces(), 0u);
  EXPECT_FALSE(stdfs::exists(o.registry()));
}

// A grant lifetime the issuer refuses leaves the invite as it was: still
// pending, its nonce not spent, and admitted once a lifetime it signs is asked.
TEST(OperatorEnrollmentTest, ARefusedGrantLifetimeLeavesTheInviteRedeemable) {
  struct Case {
    uint64_t ttl;
    std::string message;
  };
  const std::vector<Case> cases = {
      {0, "token TTL must be > 0 seconds"},
      {identity::kMaxTokenTtlSecs + 1, "token TTL exceeds the maximum of 31536000 seconds"},
  };
  for (const Case& c : cases) {
    Operator o;
    auto device = EntityKeypair::generate();
    auto bytes = o.request(device, o.op.mint_invite(600, ""));
    auto r = rejected(o.join(bytes, c.ttl));
    EXPECT_EQ(r.code, 6) << c.ttl;
    EXPECT_EQ(r.message, c.message) << c.ttl;
    // The claim was made before the issuer refused, so 0 here shows that it was given back.
    EXPECT_EQ(o.op.used_nonces(), 0u) << c.ttl;
    EXPECT_EQ(o.op.pending_invites(), 1u) << c.ttl;
    // The very same bytes, now with the default lifetime of 3600 seconds.
    auto again = o.join(bytes);
    EXPECT_TRUE(std::holds_alternative<JoinOutcome::Admitted>(again.value)) << c.ttl << ": " << rejected(again).message;
    EXPECT_EQ(o.op.used_nonces(), 1u) << c.ttl;
    EXPECT_EQ(o.op.pending_invites(), 0u) << c.ttl;
  }
}

TEST(OperatorEnrollmentTest, LedgerSaturatesAt4096LiveNonces) {
  Operator o;
  auto device = EntityKeypair::generate();
  // One device joins over and over; a repeat join with a new invite is admitted, and each one
  // leaves a claim that lasts until kT0 + 600.
  for (size_t i = 0; i < kMaxUsedInviteNonces; ++i) {
    auto out = o.join(o.request(device, o.op.mint_invite(600, "")));
    ASSERT_TRUE(std::holds_alternative<JoinOutcome::Admitted>(out.value)) << i << ": " << rejected(out).message;
  }
  EXPECT_EQ(o.op.used_nonces(), kMaxUsedInviteNonces);
  // Lives until kT0 + 1200, so it is still valid when the 4096 earlier claims have run out.
  auto invite = o.op.mint_invite(1200, "");
  auto bytes = o.request(device, invite);
  auto full = rejected(o.join(bytes));
  EXPECT_EQ(full.code, 6);
  EXPECT_EQ(full.message, "invite ledger saturated; retry after outstanding invites expire");
  // The invite stays; once the redeemed nonces expire it is admitted.
  o.clock->store(kT0 + 600);
  EXPECT_TRUE(std::holds_alternative<JoinOutcome::Admitted>(o.join(bytes).value));
}

TEST(OperatorEnrollmentTest, BrokenFilesRefuseWithoutSpendingTheInvite) {
  Operator o;
  auto device = EntityKeypair::generate();
  auto bytes = o.request(device, o.op.mint_invite(600, ""));
  write_private_file(o.revocations(), "not json");
  auto store = rejected(o.join(bytes));
  EXPECT_EQ(store.code, 6);
  EXPECT_TRUE(store.message.starts_with("revocation store at " + o.revocations().string() + " is corrupt: "))
      << store.message;
  // Removed rather than repaired: an absent file reads as an empty store, so the next refusal can
  // come just from the registry.
  stdfs::remove(o.revocations());
  write_private_file(o.registry(), "[");
  auto reg = rejected(o.join(bytes));
  EXPECT_EQ(reg.code, 6);
  EXPECT_TRUE(reg.message.starts_with("device registry at " + o.registry().string() + " is corrupt: ")) << reg.message;
  EXPECT_EQ(o.op.used_nonces(), 0u);
  // Repaired: the same invite is admitted.
  write_private_file(o.registry(), "{\"devices\": []}");
  EXPECT_TRUE(std::holds_alternative<JoinOutcome::Admitted>(o.join(bytes).value));
}

TEST(OperatorEnrollmentTest, RevokedDeviceIsDeniedBeforeItsNonceIsBurned) {
  Operator o;
  auto floored = EntityKeypair::generate();
  auto recorded = EntityKeypair::generate();
  // One device is revoked by a floor alone and the other by a registry entry alone, so each half
  // of the check is tested by itself.
  o.floor(floored.entity_id(), 1);
  ASSERT_TRUE(DeviceRegistry::upsert(o.registry(), StoredDevice{recorded.entity_id(), "r", {}, 1, 5}));
  for (const EntityKeypair* device : {&floored, &recorded}) {
    auto r = rejected(o.join(o.request(*device, o.op.mint_invite(600, ""))));
    EXPECT_EQ(r.code, 7);
    EXPECT_EQ(r.message, "enrollment denied by the operator");
  }
  EXPECT_EQ(o.op.used_nonces(), 0u);
  // Both invites are still pending, so the refusals cost nothing.
  EXPECT_EQ(o.op.pending_invites(), 2u);
}

TEST(OperatorEnrollmentTest, ConcurrentJoinsOfOneInviteAdmitOne) {
  Operator o;
  auto device = EntityKeypair::generate();
  auto bytes = o.request(device, o.op.mint_invite(600, ""));
  std::atomic<int> admitted{0};
  // Each thread writes its own element, so the vector needs no lock. The admitted thread leaves
  // its element at 0.
  std::vector<uint16_t> codes(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < codes.size(); ++i) {
    threads.emplace_back([&, i] {
      auto out = o.join(bytes);
      if (std::holds_alternative<JoinOutcome::Admitted>(out.value)) ++admitted;
      else codes[i] = rejected(out).code;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted, 1);
  // Code 5 means another thread held the claim; code 2 means the winner had already retired the
  // invite. Which one a loser gets depends on timing.
  for (uint16_t c : codes) EXPECT_TRUE(c == 0 || c == 2 || c == 5) << c;
}

// An operator with one admitted device whose grant lasts until kT0 + 600. The base is built first,
// then device, then chain, and admit() needs the first two.
struct Enrolled : Operator {
  EntityKeypair device = EntityKeypair::generate();
  DelegationChain chain;
  Enrolled() : chain(admit()) {}
  DelegationChain admit() {
    auto out = join(request(device, op.mint_invite(600, "")), 600);
    return *DelegationChain::from_bytes(std::get<JoinOutcome::Admitted>(out.value).chain);
  }
  RenewalRequest renewal(int64_t issued_offset) {
    // Signed arithmetic, so a negative offset gives a request issued in the past.
    return *RenewalRequest::create(device, chain, static_cast<uint64_t>(static_cast<int64_t>(clock->load()) + issued_offset));
  }
};

TEST(OperatorEnrollmentTest, RenewalGivesALaterGrant) {
  Enrolled e;
  e.clock->store(kT0 + 100);
  // The exact edges of freshness: at kT0 + 100, a request from kT0 - 200 is 300 seconds old and
  // one from kT0 + 160 is 60 seconds ahead. Both present the original grant, which is still valid.
  for (int64_t offset : {-300, 60}) {
    auto out = e.renew(e.renewal(offset));
    ASSERT_TRUE(std::holds_alternative<JoinOutcome::Admitted>(out.value)) << offset << ": " << rejected(out).message;
    auto fresh = out.into_chain(e.device.entity_id(), e.root.entity_id());
    // into_chain checks against the wall clock; check the bytes instead.
    auto chain = DelegationChain::from_bytes(std::get<JoinOutcome::Admitted>(out.value).chain);
    ASSERT_TRUE(chain);
    EXPECT_EQ(chain->expires_at(), kT0 + 100 + 3600);
    EXPECT_GT(chain->expires_at(), e.chain.expires_at());
    EXPECT_TRUE(chain->verify(e.device.entity_id(), e.root.entity_id(), nullptr, 0, kT0 + 100));
  }
  // The record keeps its name and tags with a fresh enrolled_at.
  EXPECT_EQ(DeviceRegistry::load(e.registry())->at(e.device.entity_id()),
            (StoredDevice{e.device.entity_id(), "dev", {"t"}, kT0 + 100, std::nullopt}));
}

// A revoke or forget that finishes while a renewal is between reading the
// registry and writing the renewed record stands.
TEST(OperatorEnrollmentTest, ARevokeOrForgetDuringARenewalIsNotUndone) {
  struct Case {
    std::string what;
    std::function<void(Enrolled&)> change;
    // A plain function pointer, called after the renewal to give the record that should remain, or
    // none.
    std::optional<StoredDevice> (*expected)(Enrolled&);
  };
  const std::vector<Case> cases = {
      {"forget",
       [](Enrolled& e) { ASSERT_TRUE(*DeviceRegistry::forget(e.registry(), e.device.entity_id())); },
       [](Enrolled&) { return std::optional<StoredDevice>(); }},
      {"revoke",
       [](Enrolled& e) {
         ASSERT_TRUE(RevocationStore::raise_floor(e.revocations(), e.device.entity_id(), 1));
         ASSERT_TRUE(*DeviceRegistry::revoke(e.registry(), e.device.entity_id(), kT0 + 50));
       },
       [](Enrolled& e) {
         // The renewal still moves enrolled_at to kT0 + 100, but the revocation time written
         // midway is kept.
         return std::optional<StoredDevice>(StoredDevice{e.device.entity_id(), "dev", {"t"}, kT0 + 100, kT0 + 50});
       }},
  };
  for (const Case& c : cases) {
    Enrolled e;
    e.clock->store(kT0 + 100);
    const RenewalRequest request = e.renewal(0);
    // The renewal reads the clock for the request's freshness, then for the
    // renewed record's enrolled_at: the change lands between the two.
    e.hook->skip = 1;
    e.hook->run = [&] { c.change(e); };
    auto out = e.renew(request);
    // The hook empties itself when it fires. Without this check a renewal that read the clock
    // fewer times would pass without testing the overlap.
    EXPECT_FALSE(e.hook->run) << c.what;
    auto devices = DeviceRegistry::load(e.registry());
    ASSERT_TRUE(devices) << c.what;
    auto it = devices->find(e.device.entity_id());
    std::optional<StoredDevice> got;
    if (it != devices->end()) got = it->second;
    EXPECT_EQ(got, c.expected(e)) << c.what;
    if (c.what == "forget") {
      EXPECT_EQ(rejected(out).code, 8);
    }
  }
}

TEST(OperatorEnrollmentTest, RenewalRejectionsCarryTheirCodes) {
  const std::string stale = "renewal request is stale or future-dated; retry with a fresh request";
  const std::string not_renewable = "the presented grant is not renewable (revoked, expired, or wrong mesh)";
  struct Case {
    std::string what;
    std::function<RenewalRequest(Enrolled&)> make;
    uint16_t code;
    std::string message;
    uint64_t ttl = 3600;
  };
  const std::vector<Case> cases = {
      {"301 s old", [](Enrolled& e) { return e.renewal(-301); }, 4, stale},
      {"61 s ahead", [](Enrolled& e) { return e.renewal(61); }, 4, stale},
      {"absent device",
       [](Enrolled& e) {
         (void)DeviceRegistry::forget(e.registry(), e.device.entity_id());
         return e.renewal(0);
       },
       8, not_renewable},
      {"expired grant",
       [](Enrolled& e) {
         // The request itself is fresh, signed at the new time; the grant inside it has just
         // reached its expiry.
         e.clock->store(e.chain.expires_at());
         return e.renewal(0);
       },
       8, not_renewable},
      {"two links",
       [](Enrolled& e) {
         auto agent = EntityKeypair::generate();
         // A valid delegation from the device to another key. The request is still signed by the
         // enrolled device, so the number of links is what refuses it.
         auto child = *identity::issue_delegated(e.chain.links()[0], e.device, 0, agent.entity_id(), 10, kT0);
         auto two = *DelegationChain::from_links({e.chain.links()[0], child});
         return *RenewalRequest::create(e.device, two, kT0);
       },
       8, not_renewable},
      {"floored device",
       [](Enrolled& e) {
         // The registry entry carries no revocation here, so the refusal rests on the floor alone.
         e.floor(e.device.entity_id(), 1);
         return e.renewal(0);
       },
       8, not_renewable},
      {"recorded revocation",
       [](Enrolled& e) {
         (void)DeviceRegistry::revoke(e.registry(), e.device.entity_id(), kT0);
         return e.renewal(0);
       },
       8, not_renewable},
      {"bad chain",
       [](Enrolled& e) {
         RenewalRequest r = e.renewal(0);
         r.chain = {1, 2, 3};
         // Signed again over the replaced chain; otherwise the signature check would refuse first
         // and the chain would not be parsed.
         r.signature = e.device.sign(renewal_signing_payload(r.device, r.chain, r.root, r.issued_at));
         return r;
       },
       1, "malformed join request: chain"},
      {"other root before the signature",
       [](Enrolled& e) {
         RenewalRequest r = e.renewal(0);
         r.root = EntityKeypair::generate().entity_id();
         // Root and signature are both wrong, and the expected text shows that the root is
         // compared first.
         r.signature[0] ^= 1;
         return r;
       },
       4, "invite/request targets a different mesh root"},
      {"bad signature",
       [](Enrolled& e) {
         RenewalRequest r = e.renewal(0);
         r.signature[0] ^= 1;
         return r;
       },
       4, "join request signature invalid: the device does not hold the presented key"},
      {"ttl 0", [](Enrolled& e) { return e.renewal(0); }, 6, "token TTL must be > 0 seconds", 0},
  };
  for (const Case& c : cases) {
    // A fresh fixture for each case, because several of them change the clock or the files. It is
    // built before make runs, so those changes come after the device has joined.
    Enrolled e;
    auto r = rejected(e.renew(c.make(e), c.ttl));
    EXPECT_EQ(r.code, c.code) << c.what;
    EXPECT_EQ(r.message, c.message) << c.what;
  }
  Enrolled e;
  // An empty body fails in decoding, before any file is read.
  auto empty = rejected(*JoinOutcome::from_bytes(e.op.handle_renewal({}, 3600, 4)));
  EXPECT_EQ(empty.code, 1);
  EXPECT_EQ(empty.message, "malformed join request: truncated");
  // The registry is intact and the request is good, so the corrupt revocation file alone stops the
  // renewal.
  write_private_file(e.revocations(), "{");
  auto store = rejected(e.renew(e.renewal(0)));
  EXPECT_EQ(store.code, 6);
  EXPECT_TRUE(store.message.starts_with("revocation store at ")) << store.message;
}

}  // namespace
}  // namespace orv::sdk
