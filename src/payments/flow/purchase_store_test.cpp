// The purchase-attempt store: lifecycle table, lease take-over, merging,
// identifiers and the shared file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>

#include "common/hex.h"
#include "payments/flow/purchase_store.h"
#include "support/line_child.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments::flow {
namespace {

using orv::testing::TempDir;
using orv::testing::TestRuntime;
using K = PurchaseStateKind;
using EK = PurchaseStoreError::Kind;

// Fixed base for the clocks in these tests. Ages and expiries are written as offsets from it, so
// no result depends on the real time.
constexpr uint64_t kNowNs = 1'750'000'000'000'000'000ULL;
constexpr uint64_t kSecNs = 1'000'000'000ULL;

// Reads in binary so that comparisons before and after a refused change are byte for byte. A file
// that cannot be opened comes back as an empty string.
std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The task is the one part that varies: test_key("other") names a different purchase from
// test_key().
PurchaseKey test_key(std::string task = "task-1") { return {std::string(64, 'a'), 7, std::move(task)}; }

// The signature ends in 255, the largest value a byte can hold, and shows up in the expected
// documents as [1,2,255].
TaskPaymentProof proof() { return {"q-1", {1, 2, 255}}; }

// A representative state of each kind.
PurchaseState sample(K k, std::string lease = "lease-a", uint64_t since = kNowNs) {
  // Lease and start time have defaults, so two samples of one kind are equal. The table test
  // relies on that: paying to paying then keeps the lease "lease-a" and is not taken for a change
  // of holder.
  switch (k) {
    case K::Preparing: return PurchaseState::preparing(lease, since);
    case K::Quoted: return PurchaseState::quoted();
    case K::AwaitingApproval: return PurchaseState::awaiting_approval();
    case K::Paying: return PurchaseState::paying(lease, since);
    case K::Paid: return PurchaseState::paid(proof(), json::Value("bill"));
    case K::Unknown: return PurchaseState::unknown("lost reply");
    case K::RefusedUnexposed: return PurchaseState::refused_unexposed("denied");
    case K::RefusedExposed: return PurchaseState::refused_exposed("rejected", true);
    case K::Submitted: return PurchaseState::submitted("task-1");
    case K::PaidUnexecutable:
      return PurchaseState::paid_unexecutable(proof(), json::Value(),
                                              RefusalRecord{kNowNs, "no", std::nullopt, false, true});
    case K::Resolved: return PurchaseState::resolved("refunded", json::Value("ev"));
  }
  return {};
}

// Generation and quote id are constant, so two attempts built here are the same incarnation and
// share one intent whatever their states. The merge and archive tests depend on this; a test that
// needs another incarnation overwrites `generation`.
PurchaseAttempt attempt_in(PurchaseState s) {
  PurchaseAttempt a;
  a.key = test_key();
  a.commitment = "c-1";
  a.generation = {1, "0123456789abcdef0123456789abcdef"};
  a.quote_id = "q-1";
  a.state = std::move(s);
  a.updated_at_ns = kNowNs;
  return a;
}

PurchaseStoreDocument doc_with(PurchaseAttempt a) {
  PurchaseStoreDocument d;
  // std::move is a mere cast here. The key text is computed before emplace takes the attempt's
  // contents, so reading `a.key` in the same call is fine.
  d.attempts.emplace(a.key.text(), std::move(a));
  return d;
}

// The default time is one nanosecond after the fixture's own, which makes a written
// `updated_at_ns` distinguishable from an untouched one.
UpdateRequest request(std::vector<K> allowed, PurchaseState next, UpdateGuard guard = UpdateGuard::none(),
                      uint64_t now = kNowNs + 1) {
  UpdateRequest r;
  r.key = test_key();
  r.guard = std::move(guard);
  r.allowed = std::move(allowed);
  r.new_state = std::move(next);
  r.now_ns = now;
  return r;
}

// The caller purchase transitions, written out as the lifecycle states them.
const std::map<K, std::set<K>>& expected_table() {
  // Kept apart from caller_transition_allowed so that the two can disagree. Submitted and Resolved
  // need their empty rows, because the test looks rows up with at(), which throws for a missing
  // key.
  static const std::map<K, std::set<K>> t = {
      {K::Preparing, {K::Preparing, K::Quoted}},
      {K::Quoted, {K::Preparing, K::AwaitingApproval, K::Paying, K::RefusedUnexposed}},
      {K::AwaitingApproval, {K::Preparing, K::Paying, K::RefusedUnexposed}},
      {K::Paying, {K::Paying, K::Paid, K::Unknown, K::RefusedExposed}},
      {K::Paid, {K::Paid, K::Submitted, K::PaidUnexecutable}},
      {K::Unknown, {K::Paid, K::Unknown, K::RefusedUnexposed, K::RefusedExposed}},
      {K::RefusedUnexposed, {K::Preparing}},
      {K::RefusedExposed, {K::Resolved}},
      {K::Submitted, {}},
      {K::PaidUnexecutable, {K::Resolved}},
      {K::Resolved, {}},
  };
  return t;
}

// Walks the square of states by casting indexes to the enum, which assumes enumerators numbered
// from 0 without gaps. Each pair starts from a new document, so an accepted change cannot
// influence the next pair.
TEST(PurchaseLifecycle, EveryPairFollowsTheTransitionTable) {
  for (std::size_t f = 0; f < kPurchaseStateCount; ++f) {
    for (std::size_t t = 0; t < kPurchaseStateCount; ++t) {
      K from = static_cast<K>(f), to = static_cast<K>(t);
      SCOPED_TRACE(std::string(state_name(from)) + " -> " + std::string(state_name(to)));
      PurchaseStoreDocument doc = doc_with(attempt_in(sample(from)));
      // Kept to show that a refused pair leaves the whole document equal, not just the state.
      const PurchaseStoreDocument before = doc;
      // The same lease on both sides: the table alone decides.
      auto req = request({from}, sample(to), UpdateGuard::none());
      bool changed = false;
      auto r = update_attempt_in(doc, req, changed);
      bool allowed = expected_table().at(from).contains(to);
      // Asks the predicate directly as well, so a failure shows whether the table or the update
      // around it is wrong.
      EXPECT_EQ(caller_transition_allowed(from, to), allowed);
      if (allowed) {
        ASSERT_TRUE(r) << r.error().to_string();
        EXPECT_TRUE(changed);
        EXPECT_EQ(r->state, sample(to));
        // The fixture starts at kNowNs, so the extra nanosecond proves that the time came from the
        // request.
        EXPECT_EQ(r->updated_at_ns, kNowNs + 1);
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().kind, EK::IllegalTransition);
        EXPECT_EQ(r.error().to_string(), "`" + std::string(state_name(from)) + "` \xE2\x86\x92 `" +
                                             std::string(state_name(to)) + "` is not a caller purchase transition");
        EXPECT_FALSE(changed);
        EXPECT_EQ(doc, before);
      }
    }
  }
}

// The ordering cases use requests that break two checks at once; the error that comes back shows
// which check ran first. All of them work on one preparing attempt held under the lease "mine".
TEST(PurchaseLifecycle, ChecksRunInTheirFixedOrder) {
  PurchaseStoreDocument doc = doc_with(attempt_in(sample(K::Preparing, "mine")));
  bool changed = false;
  // Absent key.
  auto req = request({K::Preparing}, sample(K::Quoted));
  req.key = test_key("other");
  EXPECT_EQ(update_attempt_in(doc, req, changed).error().to_string(),
            "no purchase attempt for " + test_key("other").text());
  // Intent before state: a stale intent is named even when the state is wrong too.
  IntentKey old{{1, "feed"}, std::nullopt};
  // The guard has the right sequence number but another incarnation and no quote, hence "gen
  // 1/feed quote -". `allowed` is wrong as well, since the attempt is preparing and not paid.
  req = request({K::Paid}, sample(K::Quoted), UpdateGuard::of_intent(old));
  EXPECT_EQ(update_attempt_in(doc, req, changed).error().to_string(),
            "purchase attempt for " + test_key().text() +
                " is no longer the incarnation this decision was taken against (decided for gen 1/feed quote -, "
                "key now holds gen 1/0123456789abcdef0123456789abcdef quote q-1)");
  // State before table.
  req = request({K::Paid, K::Unknown}, sample(K::Submitted));
  EXPECT_EQ(update_attempt_in(doc, req, changed).error().to_string(),
            "purchase attempt for " + test_key().text() + " is `preparing`, expected one of [paid, unknown]");
  // Table before lease.
  req = request({K::Preparing}, sample(K::Paid), UpdateGuard::lease("theirs"));
  // Preparing to paid is not in the table and "theirs" is not the holder, yet the table's error is
  // the one reported.
  EXPECT_EQ(update_attempt_in(doc, req, changed).error().kind, EK::IllegalTransition);
  // The same wrong lease with a legal transition: now nothing hides the lease error.
  req = request({K::Preparing}, sample(K::Quoted), UpdateGuard::lease("theirs"));
  EXPECT_EQ(update_attempt_in(doc, req, changed).error().to_string(),
            "purchase attempt for " + test_key().text() + " is leased by another caller");
  // One flag went through the five refusals above, so this shows that none of them set it.
  EXPECT_FALSE(changed);
  req = request({K::Preparing}, sample(K::Quoted), UpdateGuard::lease("mine"));
  // The callback's edit has to appear both in the returned attempt and in the document, which the
  // last two expectations compare.
  req.changes = [](PurchaseAttempt& a) { a.quote_expires_at_ns = 99; };
  auto ok = update_attempt_in(doc, req, changed);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->quote_expires_at_ns, 99u);
  EXPECT_EQ(doc.attempts.at(test_key().text()), *ok);
}

// A stale paying lease changes hands only to paying, only without a stored
// payload, and only for the one taker that names the lease it found.
TEST(PurchaseLifecycle, StalePayingLeases) {
  // An intent holds generation and quote but no lease, so this one fits each attempt built below.
  // The intent check passes throughout and the lease rules alone decide.
  const IntentKey intent = attempt_in(sample(K::Paying)).intent();
  struct Case {
    const char* name;
    // Used twice: the lease begins at kNowNs and the request comes at kNowNs plus this, so it is
    // exactly the lease's age when the take-over is judged.
    uint64_t age;
    bool payload;
    std::string found_lease;
    std::optional<EK> refusal;
  };
  // The limit is exclusive: a lease of exactly 120 s is still live, and 121 s is stale. The
  // payload case and the wrong-lease case are both 121 s old, so their refusals cannot come from
  // the age.
  const Case cases[] = {
      {"121 s old, no payload", 121 * kSecNs, false, "old", std::nullopt},
      {"exactly 120 s is live", 120 * kSecNs, false, "old", EK::AuthoringElsewhere},
      {"10 s old", 10 * kSecNs, false, "old", EK::AuthoringElsewhere},
      {"121 s old with a payload", 121 * kSecNs, true, "old", EK::PayloadStored},
      {"taken over since it was read", 121 * kSecNs, false, "older", EK::LeasedElsewhere},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PurchaseAttempt a = attempt_in(sample(K::Paying, "old", kNowNs));
    if (c.payload) a.payload_bytes = std::vector<uint8_t>{1, 2};
    PurchaseStoreDocument doc = doc_with(a);
    const PurchaseStoreDocument before = doc;
    auto req = request({K::Paying}, sample(K::Paying, "new", kNowNs + c.age),
                       UpdateGuard::take_over(c.found_lease, intent), kNowNs + c.age);
    // Replaces the payload, so in the refused cases the comparison with `before` also proves that
    // the callback did not take effect.
    req.changes = [](PurchaseAttempt& x) { x.payload_bytes = std::vector<uint8_t>{9}; };
    bool changed = false;
    auto r = update_attempt_in(doc, req, changed);
    if (!c.refusal) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->state.lease_id, "new");
      EXPECT_EQ(r->payload_bytes, std::vector<uint8_t>{9});
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, *c.refusal);
    // This message carries no key, unlike the other lease errors, so its full text is checked
    // here.
    if (*c.refusal == EK::AuthoringElsewhere) {
      EXPECT_EQ(r.error().to_string(), "another caller is authoring this purchase");
    }
    EXPECT_EQ(doc, before);
  }

  // Two takers that both found the same stale lease: the second is refused.
  PurchaseStoreDocument doc = doc_with(attempt_in(sample(K::Paying, "old", kNowNs)));
  bool changed = false;
  // Both requests are built before either runs and both name "old". The first changes the stored
  // id to "one", which leaves the second naming a lease that no longer exists.
  auto first = request({K::Paying}, sample(K::Paying, "one", kNowNs + 200 * kSecNs),
                       UpdateGuard::take_over("old", intent), kNowNs + 200 * kSecNs);
  auto second = request({K::Paying}, sample(K::Paying, "two", kNowNs + 200 * kSecNs),
                        UpdateGuard::take_over("old", intent), kNowNs + 200 * kSecNs);
  ASSERT_TRUE(update_attempt_in(doc, first, changed));
  // The lease "one" is brand new, so an age check made first would have given AuthoringElsewhere.
  // LeasedElsewhere shows that the id is compared first.
  EXPECT_EQ(update_attempt_in(doc, second, changed).error().kind, EK::LeasedElsewhere);
  EXPECT_EQ(doc.attempts.at(test_key().text()).state.lease_id, "one");

  // Without naming the lease, a paying lease cannot change hands at all.
  for (UpdateGuard g : {UpdateGuard::none(), UpdateGuard::of_intent(intent)}) {
    // The lease is 200 s old and therefore stale. The refusal is thus about the missing take-over
    // guard, not about a live holder.
    PurchaseStoreDocument d = doc_with(attempt_in(sample(K::Paying, "old", kNowNs)));
    auto req = request({K::Paying}, sample(K::Paying, "new", kNowNs + 200 * kSecNs), g, kNowNs + 200 * kSecNs);
    EXPECT_EQ(update_attempt_in(d, req, changed).error().kind, EK::LeasedElsewhere);
  }
  // The holder rewriting its own lease is fine.
  PurchaseStoreDocument own = doc_with(attempt_in(sample(K::Paying, "old", kNowNs)));
  // Old and new state both carry the id "old" and just the start time moves, so this is no lease
  // change and the 120 s limit is not consulted.
  auto req = request({K::Paying}, sample(K::Paying, "old", kNowNs + 5), UpdateGuard::lease("old"));
  EXPECT_TRUE(update_attempt_in(own, req, changed));
  // A paying attempt never goes back to approval or to an unexposed refusal.
  for (K to : {K::AwaitingApproval, K::RefusedUnexposed}) {
    PurchaseStoreDocument d = doc_with(attempt_in(sample(K::Paying, "old", kNowNs)));
    // At 500 s the lease is long stale, which makes no difference: the table refuses before leases
    // are looked at.
    auto back = request({K::Paying}, sample(to), UpdateGuard::none(), kNowNs + 500 * kSecNs);
    EXPECT_EQ(update_attempt_in(d, back, changed).error().kind, EK::IllegalTransition);
  }
}

// Each merge returns whether it changed the target, so the return value and the resulting attempt
// are checked together. The attempts differ in state but share one incarnation.
TEST(PurchaseAttemptMerge, Cases) {
  PurchaseAttempt quoted = attempt_in(sample(K::Quoted));
  PurchaseAttempt paying = attempt_in(sample(K::Paying));
  PurchaseAttempt unknown = attempt_in(sample(K::Unknown));
  PurchaseAttempt paid = attempt_in(sample(K::Paid));
  // A time of its own lets the late settlement be recognised later, both as `at_ns` in the
  // evidence and as the attempt's `updated_at_ns`.
  paid.updated_at_ns = kNowNs + 77;

  PurchaseAttempt s = paying;
  EXPECT_FALSE(s.merge(quoted)) << "a lower rank never replaces";
  EXPECT_EQ(s, paying);
  EXPECT_FALSE(s.merge(paying)) << "an equal copy changes nothing";
  EXPECT_TRUE(s.merge(unknown)) << "the same rank, different: replaced whole";
  EXPECT_EQ(s, unknown);
  EXPECT_TRUE(s.merge(paid));
  EXPECT_EQ(s, paid);

  // A resolved attempt keeps its state; a late settlement is recorded once.
  PurchaseAttempt resolved = attempt_in(sample(K::Resolved));
  // Starts over from a resolved attempt. Unknown and submitted copies bring no payment proof and
  // leave it as it was; the paid copy does bring one.
  s = resolved;
  EXPECT_FALSE(s.merge(unknown));
  EXPECT_FALSE(s.merge(attempt_in(sample(K::Submitted))));
  EXPECT_EQ(s, resolved);
  ASSERT_TRUE(s.merge(paid));
  std::string once;
  // The exact text is compared. The operator's own "ev" is kept under `operator_evidence`, and
  // `at_ns` ends in 77 because the paid attempt was updated at kNowNs + 77.
  json::Writer(once).value(s.state.evidence);
  EXPECT_EQ(once,
            R"({"orv.payments.a2a.late_settlement@1":{"late_settlement":{"at_ns":1750000000000000077,"billing":"bill",)"
            R"("generation":{"incarnation":"0123456789abcdef0123456789abcdef","seq":1},)"
            R"("proof":{"binding_sig":[1,2,255],"quote_id":"q-1"},"quote_id":"q-1"},"operator_evidence":"ev"}})");
  EXPECT_EQ(s.state.kind, K::Resolved);
  EXPECT_EQ(s.state.outcome, "refunded");
  // State kind and outcome stay as the operator left them, while the time moves from kNowNs to
  // that of the settlement just recorded.
  EXPECT_EQ(s.updated_at_ns, kNowNs + 77);
  PurchaseAttempt after_first = s;
  // Needed because the same evidence may be archived more than once; a repeat must neither nest
  // the wrapper again nor cause a save.
  EXPECT_FALSE(s.merge(paid)) << "idempotent";
  EXPECT_EQ(s, after_first);

  // A second, different late settlement wraps the wrapper.
  PurchaseAttempt unexec = attempt_in(sample(K::PaidUnexecutable));
  // Another sequence number makes this a settlement different from the first, so it has to be
  // recorded rather than treated as a repeat.
  unexec.generation.seq = 2;
  ASSERT_TRUE(s.merge(unexec));
  const json::Value* outer = s.state.evidence.find("orv.payments.a2a.late_settlement@1");
  ASSERT_NE(outer, nullptr);
  // The whole earlier wrapper becomes the inner evidence, so the operator's text is now two levels
  // down and nothing has been dropped.
  EXPECT_EQ(*outer->find("operator_evidence"), after_first.state.evidence);
  // The first settlement now sits one level below the newest one. A search of just the outer level
  // would miss it and wrap it again.
  EXPECT_FALSE(s.merge(paid)) << "evidence found at any depth";
  EXPECT_FALSE(s.merge(unexec));
}

// Identifiers equal the first 16 bytes of BLAKE3 over the documented input,
// as an independent tool computes it.
TEST(PurchaseIdentifiers, MatchB3sumOfTheirInput) {
  TempDir dir;
  // Hashes with the external b3sum command and keeps 32 hex digits, which are 16 bytes. If the
  // command is not available the result is empty, so the comparisons below fail instead of passing
  // unnoticed.
  auto b3 = [&](const std::string& bytes) {
    auto p = dir / "input";
    // The stream is a temporary that closes at the end of this statement, so the bytes are on disk
    // before the command reads them.
    std::ofstream(p, std::ios::binary) << bytes;
    std::string cmd = "b3sum --no-names " + p.string();
    FILE* f = ::popen(cmd.c_str(), "r");
    char buf[128] = {};
    std::string out = f && std::fgets(buf, sizeof buf, f) ? std::string(buf) : "";
    if (f) ::pclose(f);
    return out.substr(0, 32);
  };
  // Writes the low `n` bytes of `v`, least significant first: le(0x01020304, 4) gives the bytes 04
  // 03 02 01.
  auto le = [](uint64_t v, int n) {
    std::string s;
    for (int i = 0; i < n; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    return s;
  };
  const std::string key = test_key().text();
  // Four different bytes, so that a wrong byte order would change the hash.
  const uint32_t pid = 0x01020304;
  const uint64_t counter = 5, now = kNowNs, seq = 3;
  // The functions ending in `_from` take process id and counter as arguments, which makes their
  // result reproducible and comparable with an outside hash.
  std::string lease = lease_id_from(pid, counter, now, key);
  std::string lease_in = "orv.payments.a2a.lease@1" + le(pid, 4) + le(counter, 8) + le(now, 8) + key;
  EXPECT_EQ(lease, b3(lease_in));
  std::string inc = incarnation_from(pid, counter, now, seq, key);
  // Besides the added sequence number, the leading label differs from the lease's, so the two
  // kinds of identifier never hash the same input.
  std::string inc_in = "orv.payments.a2a.generation@1" + le(pid, 4) + le(counter, 8) + le(now, 8) + le(seq, 8) + key;
  EXPECT_EQ(inc, b3(inc_in));
  EXPECT_EQ(lease.size(), 32u);
  EXPECT_EQ(lease.find_first_not_of("0123456789abcdef"), std::string::npos);

  // Minted ones never repeat within a process, even for one key and time.
  std::set<std::string> seen;
  // Key and time are the same in each round, so neither can be what makes the ids differ. 100
  // rounds with two ids each must leave 200 entries in the set.
  for (int i = 0; i < 100; ++i) {
    seen.insert(a2a_lease_id(key, now));
    seen.insert(a2a_generation_id(key, now, 1).incarnation);
  }
  EXPECT_EQ(seen.size(), 200u);
  EXPECT_EQ(a2a_generation_id(key, now, 9).seq, 9u);
}

// Checks one attempt in two written forms: the store file, which must read back equal, and the
// host's row, whose members are sorted by name.
TEST(PurchaseDocuments, AttemptsRoundTripAndRowsAreInNameOrder) {
  PurchaseAttempt a = attempt_in(sample(K::PaidUnexecutable));
  a.prepared = PreparedTask{7, {"task-1", "do it", {"r1"}, {}, std::string(), std::nullopt}, "oh",
                            {"task-1", "adm", "c-1", "ph", "7/orv.a2a.task/s", std::nullopt, 99}};
  a.quote_bytes = std::vector<uint8_t>{1};
  a.quote_expires_at_ns = kNowNs + 60 * kSecNs;
  // Present but empty. It must be written as "" and read back as present, because a take-over is
  // refused when a payload is present, whatever its length.
  a.payload_bytes = std::vector<uint8_t>{};
  PurchaseStoreDocument doc = doc_with(a);
  std::string text = encode_store(doc);
  auto back = json::read<PurchaseStoreDocument>(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, doc);
  // "AQ==" is the base64 form of the single byte 1 set above.
  EXPECT_NE(text.find(R"("quote_bytes":"AQ==")"), std::string::npos);
  EXPECT_NE(text.find(R"("payload_bytes":"")"), std::string::npos);
  EXPECT_NE(text.find(R"("state":{"state":"paid_unexecutable")"), std::string::npos);

  std::string row;
  json::Writer w(row);
  write_row(w, a, true);
  std::vector<std::string> order;
  auto v = json::read<json::Value>(row);
  ASSERT_TRUE(v);
  // Reads the row back as a generic value and collects the member names in the order they were
  // written.
  for (const json::Member& m : *v->as_object()) order.push_back(m.key);
  EXPECT_EQ(order, (std::vector<std::string>{"commitment", "generation", "key", "payload_bytes", "prepared",
                                             "quote_bytes", "quote_expires_at_ns", "quote_id", "retained", "state",
                                             "updated_at_ns"}));
  std::vector<std::string> state_order;
  for (const json::Member& m : *v->find("state")->as_object()) state_order.push_back(m.key);
  // The tag `state` comes last here because the row sorts it among the other names; in the store
  // file it comes first.
  EXPECT_EQ(state_order, (std::vector<std::string>{"billing", "proof", "refusal", "state"}));
  EXPECT_EQ(row.find(R"("reason")"), std::string::npos) << "a refusal without reason writes none";

  // The store file keeps each record's own member order; the host's row and
  // state documents list members by name, the tag included.
  auto stored_order = [&](const std::string& member) {
    std::vector<std::string> keys;
    auto doc = json::read<json::Value>(text).value();
    const std::string key_text = a.key.text();
    // Walks from `attempts` through the attempt's key to the member asked for, in the text that
    // encode_store produced.
    const json::Value* at = doc.find("attempts")->find(key_text)->find(member);
    for (const json::Member& m : *at->as_object()) keys.push_back(m.key);
    return keys;
  };
  EXPECT_EQ(stored_order("generation"), (std::vector<std::string>{"seq", "incarnation"}));
  EXPECT_EQ(stored_order("state"), (std::vector<std::string>{"state", "proof", "billing", "refusal"}));
  EXPECT_NE(text.find(R"("proof":{"quote_id":)"), std::string::npos) << text;
  // Sorting by name would put `safe_to_requote` first, as q comes before t. The opposite order
  // shows that the record's own order was used.
  EXPECT_LT(text.find(R"("safe_to_retry":)"), text.find(R"("safe_to_requote":)")) << text;
  // Holds one state with its two expected texts. For submitted they are equal, because `state`
  // already sorts before `task_id`; the other two states differ.
  struct StateCase {
    PurchaseState state;
    std::string row, stored;
  } state_cases[] = {
      {PurchaseState::submitted("t9"), R"({"state":"submitted","task_id":"t9"})",
       R"({"state":"submitted","task_id":"t9"})"},
      {PurchaseState::resolved("refunded", json::Value(uint64_t{1})), R"({"evidence":1,"outcome":"refunded","state":"resolved"})",
       R"({"state":"resolved","outcome":"refunded","evidence":1})"},
      {PurchaseState::paying("l", 5), R"({"lease_id":"l","since_ns":5,"state":"paying"})",
       R"({"state":"paying","lease_id":"l","since_ns":5})"},
  };
  for (const auto& c : state_cases) {
    std::string got;
    json::Writer sw(got);
    write_json(sw, c.state);
    EXPECT_EQ(got, c.row);
    PurchaseAttempt one = a;
    one.state = c.state;
    PurchaseStoreDocument d1;
    d1.attempts.emplace(one.key.text(), one);
    // Looks for the state as a substring, since the encoded store also holds the remaining fields
    // of the attempt.
    EXPECT_NE(encode_store(d1).find(R"("state":)" + c.stored), std::string::npos) << encode_store(d1);
  }

  // Readers: an unknown state, a bad byte in a signature, a duplicate member.
  for (auto [bad, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"state":"gone"})", "unknown variant `gone`"},
           {R"({"state":"paid","billing":null,"proof":{"quote_id":"q","binding_sig":[256]}})", "expected u8"},
           {R"({"state":"unknown","last_error":"a","last_error":"b"})", "duplicate field `last_error`"},
       }) {
    // 256 is one more than a byte can hold and must be refused, not cut down to 0. A repeated
    // member is refused as well, even though the last value could have been taken.
    auto r = json::read<PurchaseState>(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_NE(r.error().to_string().find(message), std::string::npos) << r.error().to_string();
  }
}

// The prepared document a host hands back is read whole or not at all and
// written back byte for byte; the readers' refusals name the member.
TEST(PurchaseDocuments, PreparedProofAndRowFollowTheDocumentRules) {
  // Members are deliberately not in name order here, so the text written back below can show that
  // the writer sorts them.
  const std::string reservation =
      R"({"task_id":"t","admission_id":"a","commitment":"c","purchase_hash":"p","capability":"7/orv.a2a.task/s",)"
      R"("expires_at":9})";
  // `rest` holds what follows the brief. The default supplies the offer hash; a case may leave it
  // out or add an unknown member after it.
  auto prepared = [&](const std::string& brief, const std::string& rest = R"(,"offer_hash":"h")") {
    return R"({"provider_node":7,"brief":)" + brief + rest + R"(,"reservation":)" + reservation + "}";
  };
  auto written = [](const PreparedTask& t) {
    std::string out;
    json::Writer w(out);
    write_json(w, t);
    return out;
  };
  // The same six values as in the input reservation, now in name order.
  const std::string back_reservation =
      R"("reservation":{"admission_id":"a","capability":"7/orv.a2a.task/s","commitment":"c","expires_at":9,)"
      R"("purchase_hash":"p","task_id":"t"})";
  struct Case {
    std::string name, text;
    std::string want;  // the text written back, or the reader's refusal
    bool reads;
  };
  // Accepted texts come back in one normal form: absent lists become [], unknown members and a
  // null service disappear, and an empty revision is kept as "". The "brief twice" case closes the
  // first brief early and opens a second one inside the same argument.
  const std::vector<Case> cases = {
      {"lists absent", prepared(R"({"task_id":"t","prompt":"p"})"),
       R"({"brief":{"context_refs":[],"prompt":"p","tags":[],"task_id":"t"},"offer_hash":"h","provider_node":7,)" +
           back_reservation + "}",
       true},
      {"unknown member", prepared(R"({"task_id":"t","prompt":"p","x":1})", R"(,"offer_hash":"h","y":[1])"),
       R"({"brief":{"context_refs":[],"prompt":"p","tags":[],"task_id":"t"},"offer_hash":"h","provider_node":7,)" +
           back_reservation + "}",
       true},
      {"null service, empty revision", prepared(R"({"task_id":"t","prompt":"p","service":null,"revision":""})"),
       R"({"brief":{"context_refs":[],"prompt":"p","revision":"","tags":[],"task_id":"t"},"offer_hash":"h",)"
       R"("provider_node":7,)" +
           back_reservation + "}",
       true},
      {"lists kept in order", prepared(R"({"task_id":"t","prompt":"p","context_refs":["b","a"],"tags":["z","y"]})"),
       R"({"brief":{"context_refs":["b","a"],"prompt":"p","tags":["z","y"],"task_id":"t"},"offer_hash":"h",)"
       R"("provider_node":7,)" +
           back_reservation + "}",
       true},
      {"no offer hash", prepared(R"({"task_id":"t","prompt":"p"})", ""), "missing field `offer_hash`", false},
      {"brief twice", prepared(R"({"task_id":"t","prompt":"p"},"brief":{"task_id":"t","prompt":"p"})"),
       "duplicate field `brief`", false},
      {"integer prompt", prepared(R"({"task_id":"t","prompt":1})"), "invalid type: integer `1`", false},
  };
  for (const Case& c : cases) {
    auto r = json::read<PreparedTask>(c.text);
    if (c.reads) {
      ASSERT_TRUE(r) << c.name << ": " << r.error().to_string();
      EXPECT_EQ(written(*r), c.want) << c.name;
      // Reading the normal form again must give an equal value, so writing loses nothing that the
      // reader had kept.
      EXPECT_EQ(json::read<PreparedTask>(written(*r)).value(), *r) << c.name;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_NE(r.error().to_string().find(c.want), std::string::npos) << c.name << ": " << r.error().to_string();
    }
  }

  // Tries both sides of the byte range: 255 reads while 256 and -1 do not. A fraction or a string
  // in place of the list is refused, and an empty list is accepted.
  for (auto [sig, reads] : std::vector<std::pair<std::string, bool>>{
           {"[]", true}, {"[0,255]", true}, {"[256]", false}, {"[-1]", false}, {"[1.5]", false}, {"\"ab\"", false}}) {
    auto p = json::read<TaskPaymentProof>(R"({"quote_id":"q","binding_sig":)" + sig + "}");
    EXPECT_EQ(static_cast<bool>(p), reads) << sig;
  }

  // Rows: quote fields only when the attempt holds a quote; bytes as padded
  // base64, an empty payload as the empty string.
  auto row_of = [](const PurchaseAttempt& a) {
    std::string out;
    json::Writer w(out);
    write_row(w, a, false);
    return out;
  };
  PurchaseAttempt bare = attempt_in(PurchaseState::quoted());
  // The fixture sets a quote id, so it has to be removed to get an attempt without quote fields.
  bare.quote_id.reset();
  bare.payload_bytes = std::vector<uint8_t>{};
  const std::string row = row_of(bare);
  for (const char* member : {"quote_bytes", "quote_id", "quote_expires_at_ns", "prepared"}) {
    EXPECT_EQ(row.find(std::string("\"") + member + "\""), std::string::npos) << member << " in " << row;
  }
  EXPECT_NE(row.find(R"("payload_bytes":"")"), std::string::npos) << row;
  // One, two and three bytes give two, one and no padding signs. The last pair encodes to "+/8=",
  // which tells the standard alphabet from the URL variant, where + and / are replaced.
  for (auto [bytes, text] : std::vector<std::pair<std::vector<uint8_t>, std::string>>{
           {{1}, "AQ=="}, {{1, 2}, "AQI="}, {{1, 2, 3}, "AQID"}, {{0xfb, 0xff}, "+/8="}}) {
    bare.quote_bytes = bytes;
    EXPECT_NE(row_of(bare).find(R"("quote_bytes":")" + text + "\""), std::string::npos) << text;
  }
}

// Gives each test its own directory and store file, so no state carries over. The store is real
// and its coroutines are run to completion through `rt`.
class PurchaseStoreFile : public ::testing::Test {
 protected:
  // The order of these members matters: `path` is built from `dir` and `store` from `path`, and
  // members are initialized in the order they are declared.
  TempDir dir;
  std::filesystem::path path = dir / "purchases.json";
  PurchaseStore store{path};
  TestRuntime rt{2};

  // For claims that are expected to succeed. A refusal throws with the store's text and so fails
  // the test; tests that expect a refusal call the store directly.
  ClaimOutcome claim(uint64_t now, std::string lease = "lease-a", std::string commitment = "c-1") {
    auto r = rt.block_on(store.claim_prepare_lease(test_key(), commitment, lease, now));
    if (!r) throw std::runtime_error(r.error().to_string());
    return std::move(*r);
  }
  Result<PurchaseAttempt, PurchaseStoreError> update(UpdateRequest req) {
    return rt.block_on(store.update_attempt(std::move(req)));
  }
};

// The file does not exist beforehand, so this also shows that a missing file counts as an empty
// store.
TEST_F(PurchaseStoreFile, AClaimOnAnEmptyStoreCreatesAnOwnerOnlyFile) {
  ClaimOutcome c = claim(kNowNs);
  EXPECT_EQ(c.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(c.attempt.generation.seq, 1u);
  EXPECT_EQ(c.attempt.generation.incarnation.size(), 32u);
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Masks off the file type bits; 0600 is read and write for the owner and nothing for anyone
  // else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Loads from disk again, so the attempt handed to the caller is proved to be the one saved.
  EXPECT_EQ(load_purchase_store(path)->attempts.at(test_key().text()), c.attempt);
}

// Follows one key through three incarnations on a single timeline. Each step depends on the state
// left by the one before, so the steps cannot be reordered.
TEST_F(PurchaseStoreFile, ReincarnationAndReleaseFollowTheLease) {
  ASSERT_EQ(claim(kNowNs).kind, ClaimOutcome::Kind::Claimed);
  // At exactly 120 s the first prepare is still live, so "lease-b" is told of it and gets nothing.
  EXPECT_EQ(claim(kNowNs + 120 * kSecNs, "lease-b").kind, ClaimOutcome::Kind::LivePrepare);
  auto other = rt.block_on(store.claim_prepare_lease(test_key(), "c-2", "lease-b", kNowNs));
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().to_string(), "purchase attempt for " + test_key().text() + " commits to different work");

  // One nanosecond past the limit the prepare is stale and the same claim succeeds, with sequence
  // number 2.
  ClaimOutcome taken = claim(kNowNs + 120 * kSecNs + 1, "lease-b");
  ASSERT_EQ(taken.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(taken.attempt.generation.seq, 2u);
  // The displaced holder tries to clean up after itself. It must not remove the attempt that
  // "lease-b" now holds, which the read below confirms.
  auto released = rt.block_on(store.release_prepare_lease(test_key(), "lease-a"));
  ASSERT_TRUE(released);
  EXPECT_EQ(released->kind, ReleaseOutcome::Kind::NotHeld);
  EXPECT_EQ(released->text, test_key().text() + " (preparing)");
  EXPECT_EQ(rt.block_on(store.get_attempt(test_key()))->value().state.lease_id, "lease-b");

  // Quoted with an expired quote: a new incarnation, the old quote id handed back.
  auto q = request({K::Preparing}, PurchaseState::quoted(), UpdateGuard::lease("lease-b"), kNowNs + 121 * kSecNs);
  // The quote expires at 130 s. The two claims below use 129 s, which finds it alive, and 130 s,
  // which already counts as expired.
  q.changes = [](PurchaseAttempt& a) {
    a.quote_id = "q-old";
    a.quote_expires_at_ns = kNowNs + 130 * kSecNs;
  };
  ASSERT_TRUE(update(std::move(q)));
  EXPECT_EQ(claim(kNowNs + 129 * kSecNs, "lease-c").kind, ClaimOutcome::Kind::Existing);
  ClaimOutcome again = claim(kNowNs + 130 * kSecNs, "lease-c");
  EXPECT_EQ(again.kind, ClaimOutcome::Kind::Claimed);
  EXPECT_EQ(again.replaced_quote_id, "q-old");
  EXPECT_EQ(again.attempt.generation.seq, 3u);
  // The old quote id is handed back in the outcome but must not stay on the new incarnation.
  EXPECT_FALSE(again.attempt.quote_id);

  // A decision taken for generation 2 no longer applies.
  auto stale = update(request({K::Preparing}, PurchaseState::quoted(),
                              UpdateGuard::of_intent({taken.attempt.generation, std::nullopt}), kNowNs + 131 * kSecNs));
  ASSERT_FALSE(stale);
  // The attempt is preparing again, just as the request allows, so a state check alone would let
  // this through. The generation in the intent is what stops it.
  EXPECT_EQ(stale.error().kind, EK::StaleIncarnation);
  EXPECT_NE(stale.error().to_string().find("decided for gen 2/"), std::string::npos);
  EXPECT_NE(stale.error().to_string().find("key now holds gen 3/"), std::string::npos);

  released = rt.block_on(store.release_prepare_lease(test_key(), "lease-c"));
  EXPECT_EQ(released->kind, ReleaseOutcome::Kind::Released);
  // Releasing erases the attempt instead of marking it, so a read finds nothing and a second
  // release reports Absent.
  EXPECT_FALSE(rt.block_on(store.get_attempt(test_key())).value());
  EXPECT_EQ(rt.block_on(store.release_prepare_lease(test_key(), "lease-c"))->kind, ReleaseOutcome::Kind::Absent);
}

TEST_F(PurchaseStoreFile, ClosedAttemptsRefuseEverythingAndTheFileStaysAsItWas) {
  // Submitted has no outgoing transitions, so no caller update can change this attempt.
  PurchaseStoreDocument doc = doc_with(attempt_in(sample(K::Submitted)));
  PurchaseAttempt archived = attempt_in(sample(K::RefusedExposed));
  archived.key = test_key("gone");
  archived.generation = {1, "old"};
  doc.superseded.emplace(archived.archive_key(), archived);
  // Writes the document straight to disk, past the lifecycle checks, to start from states that
  // would otherwise take several steps to reach.
  ASSERT_TRUE(save_store(path, doc));
  const std::string before = slurp(path);

  // `allowed` names the current state, so the state check passes and the refusal comes from the
  // transition table.
  auto r = update(request({K::Submitted}, sample(K::Paid)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "`submitted` \xE2\x86\x92 `paid` is not a caller purchase transition");
  EXPECT_EQ(slurp(path), before);
  // A claim on a submitted attempt is answered with Existing rather than an error, and the file
  // must still hold the same bytes.
  EXPECT_EQ(claim(kNowNs, "l").kind, ClaimOutcome::Kind::Existing);
  EXPECT_EQ(slurp(path), before);

  // The archive is written alone when asked for, and never read as live.
  auto a = request({K::RefusedExposed}, sample(K::Resolved), UpdateGuard::of_intent(archived.intent()));
  // request() fills in test_key(), so the key has to be replaced to reach the archived purchase.
  // The guard's generation then completes the slot name.
  a.key = archived.key;
  a.archive = true;
  ASSERT_TRUE(update(std::move(a)));
  auto after = load_purchase_store(path);
  ASSERT_TRUE(after);
  // The live map must be untouched by a change addressed to the archive.
  EXPECT_EQ(after->attempts, doc.attempts);
  EXPECT_EQ(after->superseded.at(archived.archive_key()).state.kind, K::Resolved);
  EXPECT_FALSE(rt.block_on(store.get_attempt(archived.key)).value());
}

TEST_F(PurchaseStoreFile, ACorruptFileIsReportedWithItsPositionAndLeftAlone) {
  // Well-formed JSON of the wrong shape: `key` is the integer 1. The failure therefore comes from
  // reading the record and not from the JSON syntax.
  const std::string bad = R"({"attempts":{"k":{"key":1}},"superseded":{}})";
  std::ofstream(path, std::ios::binary) << bad;
  auto r = update(request({K::Quoted}, sample(K::Paying)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, EK::Store);
  EXPECT_EQ(r.error().store.kind, StoreError::Kind::Corrupt);
  EXPECT_NE(r.error().to_string().find("payment store at " + path.string() + " is corrupt: invalid type: integer `1`"),
            std::string::npos)
      << r.error().to_string();
  EXPECT_NE(r.error().to_string().find("line 1 column"), std::string::npos) << r.error().to_string();
  // A claim would normally create what is missing. Here it must fail too, because writing a new
  // store would destroy the contents of the unreadable one.
  auto c = rt.block_on(store.claim_prepare_lease(test_key(), "c-1", "l", kNowNs));
  EXPECT_FALSE(c);
  EXPECT_EQ(slurp(path), bad);
}

TEST_F(PurchaseStoreFile, EvidenceOfADisplacedIncarnationIsArchivedBesideTheLiveOne) {
  PurchaseAttempt live = attempt_in(sample(K::Quoted));
  // Another generation than the evidence below, so the live attempt is not its incarnation and
  // must come through unchanged.
  live.generation = {2, "new"};
  ASSERT_TRUE(save_store(path, doc_with(live)));
  PurchaseAttempt bought = attempt_in(sample(K::Unknown));
  auto key = rt.block_on(store.archive_attempt(bought));
  ASSERT_TRUE(key);
  // The archive key is the key text, then the sequence number and the incarnation, so several
  // incarnations of one purchase can be kept side by side.
  EXPECT_EQ(*key, test_key().text() + "#superseded/1-0123456789abcdef0123456789abcdef");
  // Evidence arrives as unknown, then paid, then unknown again. Paid has the higher rank, so it
  // replaces the first copy and the late repeat cannot undo it.
  PurchaseAttempt settled = attempt_in(sample(K::Paid));
  ASSERT_TRUE(rt.block_on(store.archive_attempt(settled)));
  ASSERT_TRUE(rt.block_on(store.archive_attempt(bought))) << "a lower rank arriving late changes nothing";
  auto doc = load_purchase_store(path);
  EXPECT_EQ(doc->attempts.at(test_key().text()), live);
  EXPECT_EQ(doc->superseded.at(*key), settled);
}

TEST_F(PurchaseStoreFile, OldAndOddlyShapedFilesRead) {
  // A record from before generations, a document in array form, an unknown member.
  std::string key = test_key().text();
  // The outer array stands for the document with its members by position. Just the first one, the
  // attempts, is given, so the archive must read as empty.
  std::ofstream(path, std::ios::binary)
      << R"([{")" << key << R"(":{"key":[")" << std::string(64, 'a')
      << R"(",7,"task-1"],"commitment":"c","state":{"state":"quoted","x":1},"updated_at_ns":5,"extra":true}}])";
  auto doc = load_purchase_store(path);
  ASSERT_TRUE(doc) << doc.error().to_string();
  const PurchaseAttempt& a = doc->attempts.at(key);
  // A record without a generation gets sequence 0 and an empty incarnation, which makes its
  // archive key end in "0-".
  EXPECT_EQ(a.generation, (AttemptGeneration{0, ""}));
  EXPECT_EQ(a.archive_key(), key + "#superseded/0-");
  EXPECT_TRUE(doc->superseded.empty());
  // Undecodable base64; an array record too short for its required fields.
  for (const char* bad : {R"({"attempts":{"k":{"key":["a",1,"t"],"commitment":"c","quote_bytes":"AQ=",)"
                          R"("state":{"state":"quoted"},"updated_at_ns":1}}})",
                          R"({"attempts":{"k":["x"]}})"}) {
    // "AQ=" lacks its second padding sign, and ["x"] ends before the required fields. Both must be
    // reported as corrupt instead of being filled with defaults.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bad;
    auto r = load_purchase_store(path);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().kind, StoreError::Kind::Corrupt);
  }
}

TEST_F(PurchaseStoreFile, AttemptsFiledUnderAnotherKeyMoveToTheArchiveOnLoad) {
  // Both attempts come from attempt_in and so share key and generation. They belong in the same
  // archive slot, which forces a merge when the stray is moved.
  PurchaseAttempt stray = attempt_in(sample(K::Paid));
  PurchaseAttempt archived = attempt_in(sample(K::Resolved));
  PurchaseStoreDocument doc;
  // Filed under a name that is not the text of its own key; that mismatch is what the load looks
  // for.
  doc.attempts.emplace("elsewhere", stray);
  doc.superseded.emplace(archived.archive_key(), archived);
  ASSERT_TRUE(save_store(path, doc));
  auto loaded = load_purchase_store(path);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->attempts.empty());
  const PurchaseAttempt& merged = loaded->superseded.at(archived.archive_key());
  // The operator's resolution survives the merge, and the stray's payment is kept as a late
  // settlement inside its evidence.
  EXPECT_EQ(merged.state.kind, K::Resolved);
  EXPECT_NE(merged.state.evidence.find("orv.payments.a2a.late_settlement@1"), nullptr);
}

// A ticket stands for the next change of one key after it was taken. The test takes a new one
// before each step to see whether that step woke the key.
TEST(PurchaseKeyWaiters, ASavedChangeWakesTicketsTakenBeforeIt) {
  TempDir dir;
  auto waiters = std::make_shared<PurchaseKeyWaiters>();
  PurchaseStore store(dir / "purchases.json", waiters);
  TestRuntime rt(2);
  auto mine = waiters->entry(test_key().text());
  auto other = waiters->entry(test_key("other").text());
  auto before = mine->ticket();
  auto unrelated = other->ticket();
  // Notifying a key that has no entry must do no harm and must not reach tickets of other keys.
  waiters->notify("nobody asked");
  ASSERT_TRUE(rt.block_on(store.claim_prepare_lease(test_key(), "c-1", "lease-a", kNowNs)));
  EXPECT_TRUE(before.is_ready());
  EXPECT_FALSE(unrelated.is_ready());
  // Taken after the claim was saved, so it must not be ready: earlier changes do not count.
  auto after = mine->ticket();
  EXPECT_FALSE(after.is_ready());
  // A refused change saves nothing and wakes nobody.
  EXPECT_FALSE(rt.block_on(store.update_attempt(request({K::Quoted}, sample(K::Paying)))));
  EXPECT_FALSE(after.is_ready());
  ASSERT_TRUE(rt.block_on(store.update_attempt(request({K::Preparing}, sample(K::Quoted)))));
  EXPECT_TRUE(after.is_ready());
  // Waiting on a woken ticket ends with Closed, so a waiter learns that something changed but not
  // what; it has to read the store again.
  EXPECT_EQ(rt.block_on(after.wait()).error(), OneShotError::Closed);
  // Evidence archived beside the live attempt wakes the key once: the same
  // evidence again saves nothing.
  PurchaseAttempt old = attempt_in(sample(K::Unknown));
  // Unlike the live attempt's generation, so the evidence is filed as an entry of its own.
  old.generation = {9, "old"};
  auto archived = mine->ticket();
  ASSERT_TRUE(rt.block_on(store.archive_attempt(old)));
  EXPECT_TRUE(archived.is_ready());
  // The archive already holds this evidence, so the second call succeeds without saving and this
  // ticket has to stay pending.
  auto again = mine->ticket();
  ASSERT_TRUE(rt.block_on(store.archive_attempt(old)));
  EXPECT_FALSE(again.is_ready());
}

// One stale paying lease, several processes taking it over at once: exactly
// one wins, whatever the interleaving.
TEST(PurchaseStoreProcesses, OneOfSeveralTakersOfAStaleLeaseWins) {
  TempDir dir;
  auto path = dir / "purchases.json";
  // Four processes race in each of three rounds. One round could happen to run its takers one
  // after another, so repeating raises the chance of a real overlap.
  constexpr int kRounds = 3, kTakers = 4;
  for (int round = 0; round < kRounds; ++round) {
    // Rewrites the store before each round, so each one starts from the same stale lease without a
    // payload.
    ASSERT_TRUE(save_store(path, doc_with(attempt_in(sample(K::Paying, "stale", kNowNs)))));
    ::setenv("ORV_PURCHASE_TAKEOVER_STORE", path.c_str(), 1);
    std::vector<std::unique_ptr<orv::testing::LineChild>> kids;
    for (int i = 0; i < kTakers; ++i) {
      // Starts this same test binary again with a filter for the worker test. The children inherit
      // the variable set just above, which tells them where the store is; it is removed again
      // after the loop.
      kids.push_back(std::make_unique<orv::testing::LineChild>(std::vector<std::string>{
          "/proc/self/exe", "--gtest_filter=PurchaseStoreChild.TakeOverWorker"}));
    }
    ::unsetenv("ORV_PURCHASE_TAKEOVER_STORE");
    // Everyone is ready before anyone starts.
    for (auto& k : kids) {
      // The child also prints the test framework's own lines, so reading goes on until READY. An
      // empty answer ends the loop too, and the assertion then fails instead of waiting for more.
      std::string line;
      do line = k->answer();
      while (!line.empty() && line != "READY");
      ASSERT_EQ(line, "READY");
    }
    // Sent once all children have read the stale lease, so each of them decides on the same
    // outdated view.
    for (auto& k : kids) k->send("go");
    std::vector<std::string> results;
    for (auto& k : kids) {
      // Reads each child's output up to an empty answer and keeps its RESULT line without the
      // seven characters of the prefix. A child that printed none leaves an empty string, which
      // fails the check below.
      std::string line, result;
      while (!(line = k->answer()).empty())
        if (line.starts_with("RESULT ")) result = line.substr(7);
      results.push_back(result);
    }
    int won = 0;
    std::string winner;
    for (const std::string& r : results) {
      if (r.starts_with("won ")) {
        ++won;
        winner = r.substr(4);
      } else {
        // The losers must fail on the lease id. Another error would mean that they were stopped by
        // something other than the winner's write.
        EXPECT_EQ(r, "lost " + std::to_string(static_cast<int>(EK::LeasedElsewhere)));
      }
    }
    ASSERT_EQ(won, 1);
    auto doc = load_purchase_store(path);
    ASSERT_TRUE(doc);
    const PurchaseAttempt& a = doc->attempts.at(test_key().text());
    EXPECT_EQ(a.state.lease_id, winner);
    // The worker uses its lease id as payload, so this shows that lease and payload come from the
    // same process and were not mixed from two.
    EXPECT_EQ(a.payload_bytes, std::vector<uint8_t>(winner.begin(), winner.end()));
  }
}

// The child side of the race above. In a normal run the variable is not set and the test skips
// itself.
TEST(PurchaseStoreChild, TakeOverWorker) {
  const char* p = std::getenv("ORV_PURCHASE_TAKEOVER_STORE");
  if (p == nullptr) GTEST_SKIP() << "run by PurchaseStoreProcesses";
  PurchaseStore store{std::filesystem::path(p)};
  TestRuntime rt(1);
  // Every taker has read the stale lease before any of them writes.
  const uint64_t now = kNowNs + 121 * kSecNs;
  // Read before READY is printed, so the lease named in the take-over below is the one found
  // before the race began.
  auto seen = rt.block_on(store.get_attempt(test_key()));
  ASSERT_TRUE(seen && *seen);
  // std::endl flushes, which is essential here: the parent waits for this line before it lets
  // anyone start.
  std::cout << "READY" << std::endl;
  std::string go;
  std::getline(std::cin, go);
  std::string mine = a2a_lease_id(test_key().text(), now);
  auto req = request({K::Paying}, PurchaseState::paying(mine, now),
                     UpdateGuard::take_over((*seen)->state.lease_id, (*seen)->intent()), now);
  // Lease and payload are written by a single update, so the parent can match one against the
  // other.
  req.changes = [mine](PurchaseAttempt& a) { a.payload_bytes = std::vector<uint8_t>(mine.begin(), mine.end()); };
  auto r = rt.block_on(store.update_attempt(std::move(req)));
  // The error kind travels as a number, which the parent compares with the same enum value.
  std::cout << "RESULT " << (r ? "won " + mine : "lost " + std::to_string(static_cast<int>(r.error().kind)))
            << std::endl;
}

}  // namespace
}  // namespace orv::payments::flow
