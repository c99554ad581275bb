/*
 * Pins the exact JSON text of the journal's values in both directions, along with the wording and
 * positions of the errors. The helpers reduce a check to one string: compact writes a value, and
 * read_error returns the message of a read that must fail. The tests start with single values and
 * end with whole documents; the later ones share kRecord and the two-record journal that
 * sample_state builds from it. Several of them depend on the order in which those two records are
 * written, so a change to the sample data reaches far.
 */
#include "a2a/journal/journal_codec.h"

#include <gtest/gtest.h>

#include "common/json_record.h"

namespace orv::a2a::journal {
namespace {

// A read that succeeds is recorded as a failure here and gives an empty string, so the caller's
// comparison with a non-empty message fails as well.
template <class T>
std::string read_error(std::string_view text) {
  auto r = json::read<T>(text);
  EXPECT_FALSE(r.has_value()) << text;
  return r ? std::string() : r.error().message;
}

// A macro, so that a failure is reported at the line of the calling test. The text argument is
// evaluated a second time when the check fails.
#define EXPECT_STARTS(text, prefix) EXPECT_TRUE(std::string(text).starts_with(prefix)) << (text)

// The call to write_json is resolved by argument-dependent lookup, so T can be any type with a
// writer in its own namespace.
template <class T>
std::string compact(const T& v) {
  std::string out;
  json::Writer w(out);
  write_json(w, v);
  return out;
}

// Builds an array of n ones whose last element can be replaced: payer_json(3, 256) gives
// [1,1,256]. This lets a test vary the length and the range of a payer separately.
std::string payer_json(size_t n, int last = 1) {
  std::string s = "[";
  for (size_t i = 0; i < n; ++i) s += (i ? "," : "") + std::to_string(i + 1 == n ? last : 1);
  return s + "]";
}

// Even a journal with nothing in it writes all six members, in the order that the array form
// relies on.
TEST(JournalEncodings, EmptyJournalIsEightLinesWithoutFinalNewline) {
  const std::string text = journal_to_text(JournalState{});
  EXPECT_EQ(text,
            "{\n"
            "  \"version\": 1,\n"
            "  \"records\": [],\n"
            "  \"ledger\": [],\n"
            "  \"detached\": [],\n"
            "  \"next_generation\": 0,\n"
            "  \"slot_floor\": {}\n"
            "}");
}

TEST(JournalEncodings, OwnerForms) {
  std::array<uint8_t, 32> e{};
  // The bytes run from 0xa0 to 0xbf, so each has a letter as its first hex digit and the uppercase
  // check below really changes every byte.
  for (size_t i = 0; i < 32; ++i) e[i] = uint8_t(0xa0 + i);
  EXPECT_EQ(compact(AdmissionOwner::local()), R"({"kind":"local"})");
  EXPECT_EQ(compact(AdmissionOwner::peer(42)), R"({"kind":"peer","node":42})");
  EXPECT_EQ(compact(AdmissionOwner::of_entity(e)), R"({"kind":"entity","entity":")" + AdmissionOwner::of_entity(e).key().substr(7) + "\"}");
  // Uppercase hex reads and is written back lowercase.
  std::string upper = AdmissionOwner::of_entity(e).key().substr(7);
  // std::toupper is undefined for negative values other than EOF, hence the step through unsigned
  // char.
  for (auto& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
  // The kind stands last here, which shows that the entity is decoded correctly even when its tag
  // comes after it.
  auto owner = json::read<AdmissionOwner>(R"({"entity":")" + upper + R"(","kind":"entity"})");
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(*owner, AdmissionOwner::of_entity(e));
  // Fields of other variants are ignored.
  EXPECT_EQ(*json::read<AdmissionOwner>(R"({"kind":"local","node":5})"), AdmissionOwner::local());
  // The largest 64-bit value must come through exactly; a detour through a double would round it.
  EXPECT_EQ(json::read<AdmissionOwner>(R"({"kind":"peer","node":18446744073709551615})")->node, UINT64_MAX);

  // The three entity cases reach different checks: 63 and 65 characters fail on length, while 63
  // letters plus a 'g' have the right length and fail on the last digit of the last byte.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"("x")", "invalid type: string \"x\", expected internally tagged enum Repr"},
      {R"({"kind":"robot"})", "unknown variant `robot`, expected one of `local`, `peer`, `entity`"},
      {R"({"kind":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"node":1})", "missing field `kind`"},
      {R"({"kind":"peer","kind":"peer","node":1})", "duplicate field `kind`"},
      {R"({"kind":"peer"})", "missing field `node`"},
      {R"({"kind":"peer","node":"5"})", "invalid type: string \"5\", expected u64"},
      {R"({"kind":"peer","node":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"entity","entity":")" + std::string(63, 'a') + "\"}", "entity is not 32 hex bytes"},
      {R"({"kind":"entity","entity":")" + std::string(65, 'a') + "\"}", "entity is not 32 hex bytes"},
      {R"({"kind":"entity","entity":")" + std::string(63, 'a') + "g\"}", "entity is not 32 hex bytes"},
  };
  // Only the start of the message is compared, cut to the length of the expected text.
  for (const auto& c : cases) EXPECT_EQ(read_error<AdmissionOwner>(c.json).substr(0, c.message.size()), c.message) << c.json;
}

TEST(JournalEncodings, AdmissionStateForms) {
  EXPECT_EQ(compact(AdmissionState::reserved(120)), R"({"admission":"reserved","expires_at":120})");
  // With neither quote nor payer, the tag is the only member left.
  EXPECT_EQ(compact(AdmissionState::launched({}, {})), R"({"admission":"launched"})");
  Payer p{};
  // 255 is the largest value a payer byte can hold, so the round trip below covers the upper end
  // of the range.
  p[31] = 255;
  const std::string pj = "[" + std::string(31 * 2, ' ') + "]";
  (void)pj;
  auto terminal = AdmissionState::terminal("q", p, TaskState::completed("r"));
  auto back = json::read<AdmissionState>(compact(terminal));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, terminal);
  auto reconcile = AdmissionState::reconcile("why", "cq", std::nullopt);
  EXPECT_EQ(compact(reconcile), R"({"admission":"reconcile","reason":"why","claimed_quote_id":"cq"})");
  // Tag anywhere, unknown members skipped, null optionals absent.
  EXPECT_EQ(*json::read<AdmissionState>(R"({"expires_at": 120, "admission": "reserved"})"),
            AdmissionState::reserved(120));
  // An explicit null and a missing member give the same state.
  EXPECT_EQ(*json::read<AdmissionState>(R"({"admission":"launched","quote_id":null,"payer":null})"),
            AdmissionState::launched({}, {}));
  // The state member belongs to the terminal form. Under a reserved tag it is skipped unread,
  // although its content would not pass as a task state.
  EXPECT_EQ(*json::read<AdmissionState>(R"({"admission":"reserved","expires_at":1,"state":{"x":1}})"),
            AdmissionState::reserved(1));
  auto paid = json::read<AdmissionState>(R"({"admission":"paid","note":"n","quote_id":"q","payer":)" + payer_json(32) + "}");
  ASSERT_TRUE(paid.has_value());
  // The 44 characters reach just past the opening bracket of the payer. The unknown note member is
  // gone from the output.
  EXPECT_EQ(compact(*paid).substr(0, 44), R"({"admission":"paid","quote_id":"q","payer":[)");

  // Two terminal cases share the text "missing field `state`" for different reasons: in the first
  // the admission has no state member, in the second the member is there but the object inside
  // lacks its own state tag. Payers of 31 and 33 elements get different texts, because one runs
  // out early and the other has an element left over. 256 is the first number that does not fit a
  // byte.
  struct Case {
    std::string json;
    std::string message;
  } cases[] = {
      {R"({"admission":"paid","admission":"paid"})", "duplicate field `admission`"},
      {R"({"admission":"spent"})",
       "unknown variant `spent`, expected one of `reserved`, `paid`, `launched`, `terminal`, `reconcile`"},
      {R"({"admission":3})", "invalid type: integer `3`, expected variant identifier"},
      {R"(7)", "invalid type: integer `7`, expected internally tagged enum AdmissionState"},
      {R"({"admission":"paid","quote_id":"q"})", "missing field `payer`"},
      {R"({"admission":"paid"})", "missing field `quote_id`"},
      {R"({"admission":"terminal"})", "missing field `state`"},
      {R"({"admission":"terminal","state":{"result_ref":"r"}})", "missing field `state`"},
      {R"({"admission":"terminal","state":{"state":"done"}})",
       "unknown variant `done`, expected one of `requested`, `accepted`, `running`, `completed`, `failed`, "
       "`cancelled`, `interrupted`"},
      {R"({"admission":"terminal","state":{"state":"failed"}})", "missing field `error`"},
      {R"({"admission":"reconcile"})", "missing field `reason`"},
      {R"({"admission":"paid","quote_id":"q","payer":)" + payer_json(31) + "}",
       "invalid length 31, expected an array of length 32"},
      {R"({"admission":"paid","quote_id":"q","payer":)" + payer_json(33) + "}",
       "invalid length 33, expected 32 elements in sequence"},
      {R"({"admission":"paid","quote_id":"q","payer":)" + payer_json(32, 256) + "}",
       "invalid value: integer `256`, expected u8"},
      {R"({"admission":"paid","quote_id":"q","payer":"x"})",
       "invalid type: string \"x\", expected an array of length 32"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_error<AdmissionState>(c.json).substr(0, c.message.size()), c.message) << c.json;
  }
}

TEST(JournalEncodings, AttemptNotesAndBriefs) {
  // Zero and the empty string are still written; only an optional without a value is left out.
  EXPECT_EQ(compact(AttemptNote{0, "", std::nullopt}), R"({"at":0,"reason":""})");
  EXPECT_STARTS(read_error<AttemptNote>(R"({"reason":"r"})"), "missing field `at`");
  EXPECT_STARTS(read_error<AttemptNote>(R"("x")"), "invalid type: string \"x\", expected struct AttemptNote");
  EXPECT_STARTS(read_error<AttemptNote>(R"({"at":1,"at":2,"reason":""})"), "duplicate field `at`");
  TaskBrief b{"t", "p", {}, {"x"}, "svc", std::nullopt};
  EXPECT_EQ(compact(b), R"({"task_id":"t","prompt":"p","context_refs":[],"tags":["x"],"service":"svc"})");
  // In array form each position has to be filled, so absent optionals are given as null.
  EXPECT_EQ(*json::read<TaskBrief>(R"(["t","p",[],[],null,null])"), (TaskBrief{"t", "p", {}, {}, {}, {}}));
  EXPECT_STARTS(read_error<TaskBrief>(R"(["t"])"), "invalid length 1, expected struct TaskBrief with 6 elements");
}

// Leaves out the members that have defaults, sets one optional to null and adds an unknown nested
// member. Tests below search this text for "state" and "updated_at", so those names must stay
// findable.
const char* kRecord = R"({
      "owner": {"kind": "peer", "node": 9},
      "task_id": "t",
      "service_id": "svc",
      "revision": "r1",
      "admission_id": null,
      "commitment": "c",
      "brief": {"task_id": "t", "prompt": "p"},
      "state": {"admission": "reserved", "expires_at": 5},
      "updated_at": 3,
      "extra": {"a": [1, {"b": []}]}
    })";

TEST(JournalEncodings, RecordDefaultsAndCanonicalOrder) {
  auto r = json::read<AdmissionRecord>(kRecord);
  ASSERT_TRUE(r.has_value()) << r.error().to_string();
  EXPECT_EQ(r->retention_secs, 3600u);
  EXPECT_EQ(r->reservation_retention_secs, 604800u);
  EXPECT_FALSE(r->admission_id.has_value());
  EXPECT_FALSE(r->paid);
  EXPECT_EQ(r->generation, 0u);
  // The unknown member and the null optional disappear, the defaults are spelled out, and the
  // brief gains its empty lists.
  EXPECT_EQ(record_to_compact_json(*r),
            R"({"owner":{"kind":"peer","node":9},"task_id":"t","service_id":"svc","revision":"r1","commitment":"c",)"
            R"("brief":{"task_id":"t","prompt":"p","context_refs":[],"tags":[]},"paid":false,"retention_secs":3600,)"
            R"("reservation_retention_secs":604800,"state":{"admission":"reserved","expires_at":5},"updated_at":3,)"
            R"("attempts":[],"generation":0,"deciding":false})");
  // An array is accepted as a record, with its first element read as the owner. The error is
  // therefore about the owner and not about the record or its length.
  EXPECT_STARTS(read_error<AdmissionRecord>(R"(["x"])"), "invalid type: string \"x\", expected internally tagged enum Repr");
  std::string no_state = kRecord;
  // Seven characters cover the name with its quotes. Under the new name the member is unknown and
  // skipped, which leaves the required state missing.
  no_state.replace(no_state.find("\"state\""), 7, "\"stale\"");
  EXPECT_STARTS(read_error<AdmissionRecord>(no_state), "missing field `state`");
  std::string bad_paid = kRecord;
  bad_paid.insert(bad_paid.find("\"updated_at\""), "\"paid\": \"yes\", ");
  EXPECT_STARTS(read_error<AdmissionRecord>(bad_paid), "invalid type: string \"yes\", expected a boolean");
}

// Builds a journal with two live records for one owner: "t" stays reserved, while the one starting
// with "q" is admitted, redeemed and claimed for launch. The order of those calls matters, and the
// record is fetched again before each step so that it reflects the step before.
JournalState sample_state() {
  JournalState s;
  AdmissionRecord r = *json::read<AdmissionRecord>(kRecord);
  (void)s.admit(r, 5, 1);
  Payer p{};
  p.fill(3);
  AdmissionRecord q = r;
  // Holds a quote, a line break, a control character and a non-ASCII letter to exercise escaping.
  // The \x01 escape ends where it should because the next byte is not a hex digit.
  q.task_id = "q\"\n\x01é";
  q.commitment = "c2";
  q.admission_id = "adm";
  q.paid = true;
  q.attempts.push_back({4, "missing_quote", "cq"});
  (void)s.admit(q, 5, 1);
  (void)s.redeem(*s.get(q.owner, q.task_id), "quote", p, 2);
  (void)s.claim_launch(*s.get(q.owner, q.task_id), 3);
  return s;
}

TEST(JournalEncodings, JournalRoundTrip) {
  JournalState s = sample_state();
  const std::string text = journal_to_text(s);
  auto back = journal_from_text(text);
  ASSERT_TRUE(back.has_value()) << back.error();
  EXPECT_EQ(*back, s);
  // Writing the state that was read must give the same text again, so loading and saving a journal
  // does not alter the file.
  EXPECT_EQ(journal_to_text(*back), text);
  // Control characters are escaped, other text stays UTF-8.
  EXPECT_NE(text.find(R"("q\"\n\u0001é")"), std::string::npos);
  // A final newline is fine; records sit indented by four, members by six.
  EXPECT_TRUE(journal_from_text(text + "\n").has_value());
  EXPECT_NE(text.find("\n    {\n      \"owner\": {\n        \"kind\": \"peer\",\n"), std::string::npos);
}

TEST(JournalEncodings, JournalDocumentFaults) {
  // The columns can be counted from one. The second "records" key ends at column 11 (two spaces
  // plus nine characters). In the nesting case, six characters and 128 brackets put the last
  // opening bracket at column 134. The extra 7 in the array form stands at column 24, after the
  // six members the document may have.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\n  \"records\": [],\n  \"records\": []\n}", "duplicate field `records` at line 3 column 11"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"{\"x\": " + std::string(128, '[') + std::string(128, ']') + "}", "recursion limit exceeded at line 1 column 134"},
      {R"({"version": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 14"},
      {R"([1, [], [], [], 0, {}, 7])", "trailing characters at line 1 column 24"},
      {R"({"ledger": [[{"kind":"local"}, "t", null, "c", null]]})",
       "invalid length 5, expected struct LaunchLedgerEntry with 6 elements at line 1 column 52"},
  };
  for (const auto& c : cases) {
    auto r = journal_from_text(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
  // Missing members take their defaults; unknown ones are skipped whatever they hold.
  auto r = journal_from_text(R"({"future": {"a": [1, {"b": [2]}]}, "next_generation": 3})");
  ASSERT_TRUE(r.has_value());
  // With no records to raise it, the stored counter is kept as it is.
  EXPECT_EQ(r->next_generation, 3u);
  // The array form of the whole document.
  EXPECT_TRUE(journal_from_text("[1, [], []]").has_value());
}

TEST(JournalEncodings, GenerationCounterCoversStoredRecords) {
  JournalState s = sample_state();
  auto rec = s.records.begin()->second;
  // The live list is emptied below, so the detached record is the only source of the 9, and the
  // stored counter of 3 is too low. Reading takes the larger of the two.
  rec.generation = 9;
  s.records.clear();
  // The key repeats the record's own owner, task id and generation, just as the reader will
  // rebuild it.
  s.detached.emplace(DetachedKey{rec.owner.key(), rec.task_id, 9}, rec);
  s.next_generation = 3;
  EXPECT_EQ(journal_from_text(journal_to_text(s))->next_generation, 9u);
}

// Two records under one key: the later one wins only when the earlier one
// carries nothing of value.
TEST(JournalEncodings, DuplicateRecords) {
  JournalState s = sample_state();
  const std::string text = journal_to_text(s);
  auto doc = json::parse(text);
  ASSERT_TRUE(doc.has_value());
  // Works on a copy of the document, so doc and the records reference taken from it below stay
  // valid for each call.
  auto with_records = [&](json::Array records) {
    json::Value d = *doc;
    d.set("records", json::Value(std::move(records)));
    return json::to_string(d, {json::Style::Pretty});
  };
  const json::Array& records = *doc->find("records")->as_array();
  // The records are written in key order: the launched "q" record is element 0 and the reserved
  // "t" record element 1.
  ASSERT_EQ(records.size(), 2u);
  // The reserved one repeated: silently the later.
  json::Value reserved = records[1];
  json::Value reserved_later = reserved;
  // The sample has 3 here, so 77 tells which of the two copies was kept.
  reserved_later.set("updated_at", json::Value(uint64_t{77}));
  auto ok = journal_from_text(with_records({records[0], reserved, reserved_later}));
  ASSERT_TRUE(ok.has_value()) << ok.error();
  // The last entry of the map is the reserved task, whose key sorts after the launched one.
  EXPECT_EQ(ok->records.rbegin()->second.updated_at, 77u);
  // The launched one repeated: corrupt, naming where the second stands.
  auto bad = journal_from_text(with_records({records[0], reserved, records[0]}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_STARTS(bad.error(), "duplicate live record for task \"q\\\"\\n\\u{1}é\" of peer:9: the ");
  EXPECT_NE(bad.error().find("is launched and may carry a charge at line "), std::string::npos) << bad.error();
  // So is a paid or a reconciling one: whichever follows it, the earlier
  // record may hold money.
  for (const auto& [state, kind] : std::vector<std::pair<std::string, std::string>>{
           {R"({"admission":"paid","quote_id":"q","payer":)" + payer_json(32) + "}", "paid"},
           {R"({"admission":"reconcile","reason":"preflight refused"})", "reconcile"}}) {
    // Starts from the reserved record, so the key is the same as that of reserved_later and only
    // the state differs. The follower is merely reserved, which shows that the state of the
    // earlier record decides.
    json::Value earlier = reserved;
    earlier.set("state", *json::parse(state));
    auto refused = journal_from_text(with_records({records[0], earlier, reserved_later}));
    ASSERT_FALSE(refused.has_value()) << kind;
    EXPECT_NE(refused.error().find("the earlier one is " + kind + " and may carry a charge at line "),
              std::string::npos)
        << refused.error();
    // The same record written once reads.
    EXPECT_TRUE(journal_from_text(with_records({records[0], earlier})).has_value()) << kind;
  }
}

}  // namespace
}  // namespace orv::a2a::journal

#undef EXPECT_STARTS
