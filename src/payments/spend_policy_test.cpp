// The JSON file store and the spend policy on it.
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "common/base64.h"
#include "payments/spend_policy.h"
#include "payments/test_fixtures.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

using orv::testing::TempDir;
using orv::testing::TestRuntime;

// The tests pass their own clock. Five nanoseconds into the day, spend_day gives back kDay, and
// adding n * kNsPerDay moves exactly n days on.
constexpr uint64_t kDay = 20437;
constexpr uint64_t kNowInDay = kDay * kNsPerDay + 5;

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p);
  return std::string(std::istreambuf_iterator<char>(in), {});
}
// The temporary stream is flushed and closed at the end of the statement, so the next line sees
// the full text. Old content is replaced; the parent directory must already exist.
void write(const std::filesystem::path& p, std::string_view s) { std::ofstream(p) << s; }

// One path goes through several states in turn. A missing file loads as a default document and is
// not created by the load.
TEST(JsonStore, LoadsMissingEmptyAndTrailingFiles) {
  TempDir dir;
  auto p = dir / "spend.json";
  EXPECT_EQ(load_store<SpendPolicyFile>(p).value(), SpendPolicyFile{});
  EXPECT_FALSE(std::filesystem::exists(p));
  // A file that exists but is empty is corrupt, unlike a missing one; otherwise a truncated store
  // would pass for a fresh one with no spending in it.
  write(p, "");
  EXPECT_EQ(load_store<SpendPolicyFile>(p).error().to_string(),
            "payment store at " + p.string() + " is corrupt: EOF while parsing a value at line 1 column 0");
  write(p, "{} x");
  EXPECT_NE(load_store<SpendPolicyFile>(p).error().message.find("trailing characters"), std::string::npos);
  // Whitespace after the document is accepted, while the other trailing text above is an error.
  write(p, "{}\n ");
  EXPECT_TRUE(load_store<SpendPolicyFile>(p));
  // A link at the store path is read through; a FIFO there is refused
  // rather than waited on.
  write(dir / "real.json", R"({"counters":{"1|n|a":"5"}})");
  auto link = dir / "link.json";
  std::filesystem::create_symlink(dir / "real.json", link);
  auto through = load_store<SpendPolicyFile>(link);
  ASSERT_TRUE(through) << through.error().to_string();
  EXPECT_EQ(through->counters.at("1|n|a"), "5");
  auto fifo = dir / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto refused = load_store<SpendPolicyFile>(fifo);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "payment store I/O error at " + fifo.string() + ": not a regular file");
}

TEST(JsonStore, SavesOwnerOnlyThroughAUniqueTempNameAndSweepsLeftovers) {
  TempDir dir;
  auto p = dir / "sub" / "spend.json";
  std::filesystem::create_directories(p.parent_path());
  // The two names differ only in their tail: a process id and a number mark a temp file of the
  // store, which the next save sweeps away, while "note" does not fit that form and must survive.
  auto leftover = p.parent_path() / ("spend.json.tmp." + std::to_string(::getpid()) + ".7");
  auto foreign = p.parent_path() / "spend.json.tmp.note";
  write(leftover, "half");
  write(foreign, "keep");
  ASSERT_TRUE(save_store_bytes(p, "{}"));
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(foreign));
  // Zeroed first, so a failed stat leaves mode 0 and the permission check below fails.
  struct stat st{};
  ::stat(p.c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(slurp(p), "{}");
  // A rename onto a directory fails; the old file stays and no temp remains.
  auto d = dir / "isdir";
  // The child x makes the target a non-empty directory, which a rename cannot replace.
  std::filesystem::create_directories(d / "x");
  auto r = save_store_bytes(d, "{}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().path, d.string());
  // The temp file is made beside its target, so the search covers the parent of isdir and not
  // isdir itself.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    EXPECT_EQ(e.path().filename().string().find("isdir.tmp."), std::string::npos) << e.path();
  }
}

TEST(JsonStore, ATransactionWaitsForTheLockAndThenProceeds) {
  TempDir dir;
  auto p = dir / "spend.json";
  // Two levels are checked below: that the attempt had no error, and that it really got the lock.
  // A lock held elsewhere would make the wait meaningless.
  auto held = try_store_lock(p);
  ASSERT_TRUE(held && *held);
  TestRuntime rt(2);
  std::atomic<bool> done{false};
  std::thread t([&] {
    std::move_only_function<Result<bool, SpendPolicyError>(SpendPolicyFile&, bool&)> change =
        [](SpendPolicyFile& doc, bool& changed) -> Result<bool, SpendPolicyError> {
      doc.counters["1|n|a"] = "1";
      // Asks the transaction to write the document back; the load at the end of the test depends
      // on it.
      changed = true;
      return true;
    };
    auto r = rt.block_on(store_transaction<SpendPolicyFile, bool, SpendPolicyError>(p, std::move(change), false));
    EXPECT_TRUE(r);
    done = true;
  });
  // Gives the thread time to reach the lock. If it starts late, done is still false, so a slow
  // machine cannot fail the next check.
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(done.load());
  (*held)->unlock();
  // Joining first means that the transaction has ended before the flag and the file are read.
  t.join();
  EXPECT_TRUE(done.load());
  EXPECT_EQ(load_store<SpendPolicyFile>(p)->counters.at("1|n|a"), "1");
}

TEST(SpendPolicyFile, ReadsDefaultsAndRefusesBadValues) {
  // Folds success and failure into one string, so each case below is a single comparison or
  // search.
  auto read = [](std::string_view t) {
    auto r = json::read<SpendPolicyFile>(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  // Three lenient readings in one document: a null limit, the unknown key "x", and a reservation
  // without holders.
  EXPECT_EQ(read(R"({"defaults":{"max_per_call":null},"x":1,"reservations":{"q":{"day":1,"network":"n","asset":"a","amount":"5"}}})"), "ok");
  EXPECT_EQ(json::read<SpendPolicyFile>(R"({"reservations":{"q":{"day":1,"network":"n","asset":"a","amount":"5"}}})")
                ->reservations.at("q").holders,
            1u);
  EXPECT_NE(read(R"({"defaults":{"allowed_networks":null}})").find("invalid type: null"), std::string::npos);
  EXPECT_NE(read(R"({"approvals":{"q":{"state":"rejected"}}})").find("unknown variant `rejected`"), std::string::npos);
  EXPECT_NE(read(R"({"approvals":{"q":{"capability":"c"}}})").find("missing field `state`"), std::string::npos);
  // A limit has to be a decimal string; the JSON number 7 is refused by type, and the string "-5"
  // below by its content.
  EXPECT_NE(read(R"({"defaults":{"max_per_day":7}})").find("invalid type"), std::string::npos);
  EXPECT_NE(read(R"({"defaults":{"max_per_day":"-5"}})").find("non-digit character"), std::string::npos);
  EXPECT_NE(read(R"({"counters":{},"counters":{}})").find("duplicate field `counters`"), std::string::npos);
  // The counter text is not parsed on load, so one bad value does not make the whole store
  // unreadable.
  EXPECT_EQ(read(R"({"counters":{"1|n|a":"abc"}})"), "ok");
  // Every record of the file is a JSON object; the positional array form is
  // refused at each level with the reader's type error.
  const std::pair<const char*, const char*> arrays[] = {
      {R"([{},{},{},{},{}])", "invalid type: sequence, expected struct SpendPolicyFile"},
      {R"({"defaults":[null,null,[],[]]})", "invalid type: sequence, expected struct SpendLimits"},
      {R"({"approvals":{"q":["pending","c",""]}})", "invalid type: sequence, expected struct ApprovalRecord"},
      {R"({"reservations":{"q":[1,"n","a","5",1]}})", "invalid type: sequence, expected struct Reservation"},
  };
  // On a mismatch the message shows the input and the text that was actually read.
  for (const auto& [text, want] : arrays) EXPECT_NE(read(text).find(want), std::string::npos) << text << ": " << read(text);
  EXPECT_EQ(encode_store(SpendPolicyFile{}),
            R"({"defaults":{"allowed_networks":[],"allowed_assets":[]},"per_capability":{},"counters":{},"approvals":{},"reservations":{}})");
  // One leading plus sign and leading zeros are accepted, so different texts can name the same
  // day.
  EXPECT_EQ(counter_key_day("+100|n|a"), 100u);
  EXPECT_EQ(counter_key_day("007|n|a"), 7u);
  // Refused in turn: an empty day, a sign alone, a minus, a second plus, a letter, a leading
  // space, 2^64 (one past the largest value), and the empty key.
  for (const char* k : {"|n|a", "+|n|a", "-1|n|a", "++1|n|a", "x|n|a", " 1|n|a", "18446744073709551616|n", ""}) {
    EXPECT_FALSE(counter_key_day(k)) << k;
  }
}

// gtest builds a new fixture for each test, so each one starts in its own directory with no store
// file. dir must be declared before path, because members are initialized in that order and path
// is made from dir.
struct SpendFixture : ::testing::Test {
  TempDir dir;
  std::filesystem::path path = dir / "spend.json";
  TestRuntime rt{2};
  // The unsafe flag stays false, so the profile alone decides whether mock-network spends pass
  // without approval. Policies made here share the one file, so a test may use several of them on
  // the same state.
  SpendPolicy policy(PaymentProfile profile = PaymentProfile::DevTest) {
    return SpendPolicy(path, profile, false, AssetRegistry::builtin(testing::provider_key().entity_id()));
  }
  // Replaces the whole file, so earlier counters, approvals and reservations are lost; call it
  // before the first spend.
  void limits(std::string_view json_limits) { write(path, std::string(R"({"defaults":)") + std::string(json_limits) + "}"); }
  // An error is reported as a test failure and comes back as a default decision, which is Deny
  // with an empty reason. EXPECT is used because an ASSERT cannot return from a function that
  // returns a value.
  SpendDecision authorize(const SpendPolicy& p, const PaymentQuote& q, uint64_t now = kNowInDay) {
    auto r = rt.block_on(p.authorize_spend(q, now));
    EXPECT_TRUE(r) << r.error().to_string();
    return r ? *r : SpendDecision{};
  }
  // Reads the file again on each call, so the checks see what was saved and not a copy in memory.
  SpendPolicyFile doc() { return load_store<SpendPolicyFile>(path).value(); }
};

TEST_F(SpendFixture, AllowsReservesAndHoldsOverTheDailyLimit) {
  limits(R"({"max_per_day":"2500"})");
  auto p = policy();
  auto q1 = testing::signed_quote("cap", "1000", 1);
  EXPECT_EQ(authorize(p, q1).kind, SpendDecision::Kind::Allow);
  EXPECT_EQ(authorize(p, q1).kind, SpendDecision::Kind::Allow);  // a second hold, no second charge
  EXPECT_EQ(doc().reservations.at(q1.quote_id).holders, 2u);
  EXPECT_EQ(doc().counters.at(counter_key(kDay, "mock:orv", "musd")), "1000");
  // 1000 + 1500 = 2500 equals the limit and passes. The repeated q1 must not have been charged
  // again, or this spend would already be over.
  EXPECT_EQ(authorize(p, testing::signed_quote("cap", "1500", 2)).kind, SpendDecision::Kind::Allow);
  // The smallest amount that can go over: 2500 + 1 = 2501.
  auto q3 = testing::signed_quote("cap", "1", 3);
  auto held = authorize(p, q3);
  EXPECT_EQ(held.kind, SpendDecision::Kind::RequireApproval);
  EXPECT_EQ(held.policy_reason, "spending 1 would take today's `musd` total on `mock:orv` to 2501, over max_per_day 2500");
  EXPECT_EQ(held.approve_hint, "approve quote " + q3.quote_id + " via the payments consent API (operator surface)");
  ASSERT_EQ(doc().approvals.at(q3.quote_id).state, ApprovalState::Pending);
  // The pending record carries the whole signed quote, and the stored bytes must verify by
  // themselves, since approval_state later hands them out to be paid.
  auto stored = base64::decode(doc().approvals.at(q3.quote_id).quote_b64).value();
  EXPECT_TRUE(PaymentQuote::parse_and_verify(std::string(stored.begin(), stored.end())));
  // Approval lets it through the limit; the counter grows.
  OperatorContext ctx{path, std::nullopt};
  EXPECT_EQ(rt.block_on(approve_payment(ctx, q3.quote_id)),
            R"({"changed":true,"quote_id":")" + q3.quote_id + R"(","status":"ok"})");
  // Approving again is harmless: the status is still ok, and "changed" tells that nothing was
  // altered.
  EXPECT_EQ(rt.block_on(approve_payment(ctx, q3.quote_id)),
            R"({"changed":false,"quote_id":")" + q3.quote_id + R"(","status":"ok"})");
  EXPECT_EQ(authorize(p, q3).kind, SpendDecision::Kind::Allow);
  // The approved spend is counted like the others, so the day's total is now 2501 although
  // max_per_day is 2500.
  EXPECT_EQ(rt.block_on(spent_today(ctx, "mock:orv", "musd", kNowInDay)),
            R"({"asset":"musd","network":"mock:orv","spent":"2501","status":"ok"})");
}

TEST_F(SpendFixture, CounterOverflowAndCorruptionDeny) {
  SpendPolicyFile d;
  // Leaves room for exactly 10 more units: adding 11 would pass the largest 128-bit value, adding
  // 10 reaches it.
  d.counters[counter_key(kDay, "mock:orv", "musd")] = amount_to_decimal_string(kU128Max - 10);
  // An unreadable counter of another asset, which must not get in the way of the musd spends
  // below.
  d.counters[counter_key(kDay, "mock:orv", "other")] = "abc";
  ASSERT_TRUE(save_store(path, d));
  auto p = policy();
  auto over = authorize(p, testing::signed_quote("cap", "11"));
  EXPECT_EQ(over.kind, SpendDecision::Kind::Deny);
  EXPECT_EQ(over.policy_reason, "per-day counter overflow");
  // The denied spend left the counter as it was, so the full 10 units are still free.
  EXPECT_EQ(authorize(p, testing::signed_quote("cap", "10")).kind, SpendDecision::Kind::Allow);
  EXPECT_EQ(doc().counters.at(counter_key(kDay, "mock:orv", "musd")), amount_to_decimal_string(kU128Max));
  EXPECT_EQ(rt.block_on(spent_today(OperatorContext{path, std::nullopt}, "mock:orv", "musd", kNowInDay)),
            R"({"asset":"musd","network":"mock:orv","spent":"340282366920938463463374607431768211455","status":"ok"})");
}

TEST_F(SpendFixture, ProfileAndNetworkRules) {
  auto prod = policy(PaymentProfile::Production);
  auto q = testing::signed_quote();
  auto held = authorize(prod, q);
  // A mock-network quote that needs only the profile to be wrong: there is no file yet, so no
  // limit can be the cause.
  EXPECT_EQ(held.kind, SpendDecision::Kind::RequireApproval);
  EXPECT_EQ(held.policy_reason,
            "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile "
            "requires approval per spend");
  // A second hold keeps the one pending record untouched.
  auto before = doc().approvals.at(q.quote_id);
  authorize(prod, q);
  EXPECT_EQ(doc().approvals.at(q.quote_id), before);
  EXPECT_EQ(doc().approvals.size(), 1u);
  OperatorContext ctx{path, std::nullopt};
  EXPECT_EQ(rt.block_on(pending_payments(ctx)), R"({"pending":[")" + q.quote_id + R"("],"status":"ok"})");
  EXPECT_EQ(rt.block_on(reject_payment(ctx, q.quote_id)), R"({"changed":true,"quote_id":")" + q.quote_id + R"(","status":"ok"})");
  // With no policy path there is no store to list, and the verb answers with a status of its own,
  // not with an empty list.
  EXPECT_EQ(rt.block_on(pending_payments(OperatorContext{std::nullopt, std::nullopt})),
            R"({"error":"no spend policy configured — construct the gateway with payment_policy_path (the machine-shared spend-policy store) to use the approval verbs","status":"no_payment_policy"})");
  // Profile names are matched with case, so a capital P is refused before any listing is given.
  EXPECT_EQ(rt.block_on(pending_payments(OperatorContext{path, "Production"})),
            R"x({"error":"unknown payment profile \"Production\" (expected \"production\" or \"dev_test\")","status":"error"})x");
  auto bad = testing::signed_quote();
  bad.requirements.value.amount = "007";
  auto r = rt.block_on(prod.authorize_spend(bad, kNowInDay));
  // A badly written amount is an error and not a Deny: no decision is made about the quote.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "spend state malformed: amount `007` is not an atomic-unit string: leading zero");
  // An asset the registry does not know is denied with the registry's text,
  // before the file is read or written.
  auto unknown = testing::signed_quote();
  unknown.requirements.value.asset = "nope";
  // Removed so that its absence at the end shows that the denial saved nothing.
  std::filesystem::remove(path);
  auto denied = rt.block_on(prod.authorize_spend(unknown, kNowInDay));
  ASSERT_TRUE(denied) << denied.error().to_string();
  EXPECT_EQ(denied->kind, SpendDecision::Kind::Deny);
  EXPECT_EQ(denied->policy_reason,
            "asset `nope` on `mock:orv` is not in registry orv-default-1 — unregistered assets are hard-rejected on "
            "the money path");
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(SpendFixture, ReleasesGiveTheLastHoldBackToItsOwnDay) {
  auto p = policy();
  auto q = testing::signed_quote();
  authorize(p, q);
  authorize(p, q);
  auto key = counter_key(kDay, "mock:orv", "musd");
  // Released one day later on purpose: the refund has to go to the counter of the reservation's
  // day, not to that of the current one. This first release only takes the holders from 2 to 1.
  ASSERT_TRUE(rt.block_on(p.release_reservation(q.quote_id, kNowInDay + kNsPerDay)));
  EXPECT_EQ(doc().reservations.at(q.quote_id).holders, 1u);
  ASSERT_TRUE(rt.block_on(p.release_reservation(q.quote_id, kNowInDay + kNsPerDay)));
  EXPECT_FALSE(doc().reservations.contains(q.quote_id));
  // The last release takes 1000 from 1000; the counter stays in the file as "0" and is not
  // removed.
  EXPECT_EQ(doc().counters.at(key), "0");
  authorize(p, q);
  // Three days on, the reservation is older than two days and is dropped without a refund. The
  // counter keeps its 1000, because a release prunes reservations and not counters.
  ASSERT_TRUE(rt.block_on(p.release_reservation(q.quote_id, kNowInDay + 3 * kNsPerDay)));  // pruned, no refund
  EXPECT_EQ(doc().counters.at(key), "1000");
}

// The "real, listed" row below repeats this text inside its limits, so both must change together.
constexpr std::string_view kSolana = "solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp";

// A signed quote on a real network the built-in registry knows.
PaymentQuote real_quote(std::string amount = "1000") {
  AssetRegistry reg = AssetRegistry::builtin(testing::provider_key().entity_id());
  // The amount is put into the JSON as it stands, so callers must pass plain digits.
  std::string req = R"({"scheme":"exact","network":")" + std::string(kSolana) + R"(","amount":")" + amount +
                    R"(","asset":"EPjFWdd5AufqSSqeM2qN1xzybapC8G4wEGGkZwyTDt1v","payTo":"p","maxTimeoutSeconds":60})";
  PaymentQuote q = build_quote(testing::provider_key().entity_id(), testing::caller_key().entity_id(), "cap",
                               std::nullopt, testing::carried(req), *reg.registry_ref(), 1'700'000'000'000'000'000ULL,
                               1'700'000'060'000'000'000ULL);
  EXPECT_TRUE(q.sign(testing::provider_key()));
  return q;
}

// The rules run top to bottom and the first one that fails decides; an
// approval skips all of them except the real-network rule.
TEST_F(SpendFixture, RulesDecideInTheirOrder) {
  using K = SpendDecision::Kind;
  // The expected text names the capability `cap`, which all quotes of the table carry.
  const std::string real_deny = "real network `" + std::string(kSolana) +
                                "` is not enabled for `cap` — add it to allowed_networks (plus a signer + facilitator "
                                "config) to enable; the default is deny";
  const std::string mock_hold =
      "mock-network auto-allow requires a dev/test profile or the explicit unsafe flag; production profile requires "
      "approval per spend";
  // limits becomes the "defaults" object, and approved adds an approval for the row's quote. An
  // empty network list lets the mock network through but denies a real one, even with an approval.
  // On the mock network an approval takes 1000 past a max_per_call of 1. In "asset before
  // per-call" both rules fail, and the expected reason shows that the asset rule is tried first.
  // The limit rows show that a limit is inclusive: 1000 passes at 1000, 1001 does not, and 0
  // passes at 0.
  struct Case {
    const char* name;
    bool real;
    const char* amount;
    PaymentProfile profile;
    bool approved;
    const char* limits;
    K kind;
    std::string reason;
  } cases[] = {
      {"real, empty list", true, "1000", PaymentProfile::DevTest, false, R"({})", K::Deny, real_deny},
      {"real, approved, empty list", true, "1000", PaymentProfile::DevTest, true, R"({})", K::Deny, real_deny},
      {"real, listed", true, "1000", PaymentProfile::Production, false,
       R"({"allowed_networks":["solana:5eykt4UsFv8P8NJdTREpY1vzqKqZKvdp"]})", K::Allow, ""},
      {"mock, production", false, "1000", PaymentProfile::Production, false, R"({})", K::RequireApproval, mock_hold},
      {"mock, production, approved", false, "1000", PaymentProfile::Production, true, R"({"max_per_call":"1"})",
       K::Allow, ""},
      {"mock, empty list", false, "1000", PaymentProfile::DevTest, false, R"({})", K::Allow, ""},
      {"mock, not listed", false, "1000", PaymentProfile::DevTest, false, R"({"allowed_networks":["eip155:8453"]})",
       K::RequireApproval, "network `mock:orv` is not in allowed_networks"},
      {"mock, listed", false, "1000", PaymentProfile::DevTest, false, R"({"allowed_networks":["mock:orv"]})", K::Allow,
       ""},
      {"asset before per-call", false, "1000", PaymentProfile::DevTest, false,
       R"({"allowed_assets":["other"],"max_per_call":"1"})", K::RequireApproval,
       "asset `mock:orv/token:musd` is not in allowed_assets"},
      {"asset listed by its id", false, "1000", PaymentProfile::DevTest, false,
       R"({"allowed_assets":["mock:orv/token:musd"]})", K::Allow, ""},
      {"per-call at the limit", false, "1000", PaymentProfile::DevTest, false, R"({"max_per_call":"1000"})", K::Allow,
       ""},
      {"per-call one over", false, "1001", PaymentProfile::DevTest, false, R"({"max_per_call":"1000"})",
       K::RequireApproval, "amount 1001 exceeds max_per_call 1000 for `cap`"},
      {"per-day at the limit", false, "1000", PaymentProfile::DevTest, false, R"({"max_per_day":"1000"})", K::Allow,
       ""},
      {"zero amount", false, "0", PaymentProfile::DevTest, false, R"({"max_per_call":"0"})", K::Allow, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The quote is made before the file, because its id is the key of the approval record.
    auto q = c.real ? real_quote(c.amount) : testing::signed_quote("cap", c.amount);
    std::string file = std::string(R"({"defaults":)") + c.limits;
    // Only the state is given; the approval is found by quote id, so the empty capability does not
    // matter here.
    if (c.approved) file += R"(,"approvals":{")" + q.quote_id + R"(":{"state":"approved"}})";
    // Writing the whole file anew keeps counters and approvals of one row out of the next.
    write(path, file + "}");
    auto d = authorize(policy(c.profile), q);
    EXPECT_EQ(d.kind, c.kind);
    EXPECT_EQ(d.policy_reason, c.reason);
    SpendPolicyFile after = doc();
    if (c.kind == K::Allow) {
      // One hold, as the file started without reservations.
      EXPECT_EQ(after.reservations.at(q.quote_id).holders, 1u);
    } else {
      // Only an allowed spend is counted or reserved.
      EXPECT_TRUE(after.counters.empty());
      EXPECT_TRUE(after.reservations.empty());
    }
    // A held spend leaves a pending record; an approved one keeps its own.
    if (c.kind == K::RequireApproval) {
      EXPECT_EQ(after.approvals.at(q.quote_id).state, ApprovalState::Pending);
    } else if (c.approved) {
      // Covers both the allowed and the denied approved rows: with the normal use of an approval,
      // neither outcome takes it away.
      EXPECT_EQ(after.approvals.at(q.quote_id).state, ApprovalState::Approved);
    } else {
      EXPECT_TRUE(after.approvals.empty());
    }
  }
}

// Counters and reservations of the last three days stay; older ones, and
// counters whose key does not begin with a day, go.
TEST_F(SpendFixture, AuthorizationPrunesWhatIsOlderThanTwoDays) {
  SpendPolicyFile d;
  // With today at kDay the oldest day kept is kDay - 2, so of these three only the kDay - 3
  // counter goes.
  for (uint64_t day : {kDay - 3, kDay - 2, kDay - 1}) d.counters[counter_key(day, "n", "a")] = "5";
  // The plus sign is part of an acceptable day, so this key stays, unlike "x|n|a" and the empty
  // key, from which no day can be read.
  d.counters["+" + counter_key(kDay, "n", "b")] = "5";
  d.counters["x|n|a"] = "5";
  d.counters[""] = "5";
  // Two holders do not protect a reservation that is too old.
  d.reservations["old"] = Reservation{kDay - 3, "n", "a", 5, 2};
  d.reservations["kept"] = Reservation{kDay - 2, "n", "a", 5, 1};
  ASSERT_TRUE(save_store(path, d));
  // A held spend writes its pending record and the pruning with it.
  authorize(policy(PaymentProfile::Production), testing::signed_quote());
  SpendPolicyFile after = doc();
  std::vector<std::string> keys;
  for (const auto& [k, v] : after.counters) keys.push_back(k);
  // The map sorts its keys as text and '+' comes before the digits, so the key of today is listed
  // first.
  EXPECT_EQ(keys, (std::vector<std::string>{"+" + counter_key(kDay, "n", "b"), counter_key(kDay - 2, "n", "a"),
                                            counter_key(kDay - 1, "n", "a")}));
  EXPECT_FALSE(after.reservations.contains("old"));
  EXPECT_TRUE(after.reservations.contains("kept"));
}

TEST_F(SpendFixture, ReleasesAndRemovalsAtTheEdges) {
  auto p = policy();
  // A release that finds nothing and prunes nothing writes nothing.
  ASSERT_TRUE(rt.block_on(p.release_reservation("nothing", kNowInDay)));
  // The file did not exist before, so any save by the release would show here.
  EXPECT_FALSE(std::filesystem::exists(path));
  // A removal is saved even when there is nothing to remove.
  ASSERT_TRUE(rt.block_on(p.discard_approval("nothing")));
  EXPECT_EQ(slurp(path), encode_store(SpendPolicyFile{}));
  // The last holder's release skips a counter it cannot read or cannot find,
  // and still drops the reservation.
  SpendPolicyFile d;
  // Three reservations, three edges: "bad" has a counter that is not a number, "missing" has no
  // counter and already 0 holders, and "floor" gives back more than its counter holds.
  d.counters[counter_key(kDay, "n", "a")] = "abc";
  d.counters[counter_key(kDay, "n", "c")] = "100";
  d.reservations["bad"] = Reservation{kDay, "n", "a", 5, 1};
  d.reservations["missing"] = Reservation{kDay, "n", "b", 5, 0};
  // 250 from 100 must stop at 0; an unsigned subtraction would wrap to a huge total and block the
  // rest of the day.
  d.reservations["floor"] = Reservation{kDay, "n", "c", 250, 1};
  ASSERT_TRUE(save_store(path, d));
  for (const char* q : {"bad", "missing", "floor"}) ASSERT_TRUE(rt.block_on(p.release_reservation(q, kNowInDay)));
  SpendPolicyFile after = doc();
  EXPECT_TRUE(after.reservations.empty());
  // Comparing the whole map also shows that the release of "missing" did not create a counter for
  // asset "b".
  EXPECT_EQ(after.counters, (std::map<std::string, std::string>{{counter_key(kDay, "n", "a"), "abc"},
                                                                {counter_key(kDay, "n", "c"), "0"}}));
}

// The first approved record of the capability, by quote id; pending records
// and other capabilities are passed over, and an input binding must match.
TEST_F(SpendFixture, ApprovalStateFindsTheFirstMatchingApprovedQuote) {
  auto unbound = testing::signed_quote("cap", "1000", 1);
  auto other = testing::signed_quote("cap", "1000", 2);
  // The ids are not known in advance, so the smaller one is worked out here; the approvals map is
  // walked in the same text order.
  std::string first = std::min(unbound.quote_id, other.quote_id);
  auto b64 = [](const PaymentQuote& q) { return base64_of(q.to_canonical_text().value()); };
  SpendPolicyFile d;
  d.approvals[unbound.quote_id] = ApprovalRecord{ApprovalState::Approved, "cap", b64(unbound)};
  d.approvals[other.quote_id] = ApprovalRecord{ApprovalState::Approved, "cap", b64(other)};
  // '-' sorts before digits and letters, so this key comes ahead of ids made of those alone. If
  // pending records counted, it would be found first.
  d.approvals["0-pending"] = ApprovalRecord{ApprovalState::Pending, "cap", b64(unbound)};
  // The blanks make this text undecodable, which matters only once its own capability is asked
  // for.
  d.approvals["1-elsewhere"] = ApprovalRecord{ApprovalState::Approved, "other-cap", "not base64 at all"};
  ASSERT_TRUE(save_store(path, d));
  auto p = policy();
  // No binding is given, so the quotes are not checked for one.
  auto found = rt.block_on(p.approval_state("cap", std::nullopt));
  ASSERT_TRUE(found) << found.error().to_string();
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->quote_id, first);
  // Both quotes carry no input binding: an absent expected binding matches,
  // a present one matches neither.
  auto absent = rt.block_on(p.approval_state("cap", std::optional<std::optional<std::string>>(std::nullopt)));
  ASSERT_TRUE(absent && *absent);
  EXPECT_EQ((*absent)->quote_id, first);
  auto bound = rt.block_on(p.approval_state("cap", std::optional<std::optional<std::string>>(std::string(64, 'a'))));
  // No match is a normal answer: the Result holds a value, and the optional inside it is empty.
  ASSERT_TRUE(bound);
  EXPECT_FALSE(*bound);
  // The undecodable record of the other capability is never read; one of
  // the asked capability fails the whole look-up.
  auto broken = rt.block_on(p.approval_state("other-cap", std::nullopt));
  ASSERT_FALSE(broken);
  // The store itself loaded, so the kind is Malformed, which keeps a bad record apart from an
  // unreadable file.
  EXPECT_EQ(broken.error().kind, SpendPolicyError::Kind::Malformed);
}

TEST_F(SpendFixture, AConsumedApprovalPaysOnce) {
  auto prod = policy(PaymentProfile::Production);
  auto q = testing::signed_quote();
  // Held under the production profile, this leaves the pending record that approve_payment then
  // turns into an approved one.
  authorize(prod, q);
  OperatorContext ctx{path, std::nullopt};
  rt.block_on(approve_payment(ctx, q.quote_id));
  auto first = rt.block_on(prod.authorize_spend(q, kNowInDay, ApprovalUse::Consume));
  // The first call removed the approval together with its reservation, so this one finds none and
  // gets ApprovalUnavailable, not RequireApproval.
  auto second = rt.block_on(prod.authorize_spend(q, kNowInDay, ApprovalUse::Consume));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->kind, SpendDecision::Kind::Allow);
  EXPECT_EQ(second->kind, SpendDecision::Kind::ApprovalUnavailable);
  // The failed second attempt must not leave a new pending record either.
  EXPECT_FALSE(doc().approvals.contains(q.quote_id));
  // Still one hold: the second attempt reserved nothing.
  EXPECT_EQ(doc().reservations.at(q.quote_id).holders, 1u);
}

}  // namespace
}  // namespace orv::payments
