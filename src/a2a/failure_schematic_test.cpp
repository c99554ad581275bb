// The failure document: catalogue rows, the compact header form and its
// bounds, and the defensive reader.
#include <gtest/gtest.h>

#include <vector>

#include "a2a/failure_schematic.h"
#include "rpc/request_envelope.h"

namespace orv::a2a {
namespace {

// Passed as the tool id by the task rows below. The exact texts spell the same string out in their
// tool_id member, so a change here must be made in those literals too.
constexpr const char* kCap = "orv.a2a.task/summarize";

// Pins the written form byte for byte, member order included, and then checks that reading this
// text gives an equal document.
TEST(A2aFailureSchematic, TaskSubmissionRowsWriteExactly) {
  // Between them the three documents show how optional members behave: the first and third carry
  // no quote_id, the second has no next_action, and in each case the member is left out entirely
  // instead of being written as null.
  const std::pair<FailureSchematic, std::string> cases[] = {
      {FailureSchematic::task_missing_quote(kCap),
       R"({"object":"orv.payment.failure@1","code":"payment","stage":"admission","reason":"missing_quote",)"
       R"("message":"paid A2A task submitted without a payment quote header","retryable":false,)"
       R"("recovery":{"class":"new_quote_required","actor":"caller_agent","safe_to_retry":false,)"
       R"("safe_to_requote":true,"next_action":"request_new_quote"},"handler_executed":false,"funds_moved":"no",)"
       R"("prior_payment":"none","tool_id":"orv.a2a.task/summarize"})"},
      {FailureSchematic::task_binding_rejected(kCap, "q1", "payer is not the admitted caller"),
       R"({"object":"orv.payment.failure@1","code":"payment","stage":"redeem","reason":"binding_rejected",)"
       R"("message":"payer is not the admitted caller","retryable":false,)"
       R"("recovery":{"class":"security_violation","actor":"caller_operator","safe_to_retry":false,)"
       R"("safe_to_requote":false},"handler_executed":false,"funds_moved":"unknown","prior_payment":"unknown",)"
       R"("quote_id":"q1","tool_id":"orv.a2a.task/summarize"})"},
      {FailureSchematic::journal_unavailable(kCap, "disk full"),
       R"({"object":"orv.payment.failure@1","code":"payment","stage":"admission","reason":"journal_unavailable",)"
       R"("message":"the admission store refused a write, so nothing was started: disk full","retryable":true,)"
       R"("recovery":{"class":"provider_configuration_error","actor":"provider_operator","safe_to_retry":true,)"
       R"("safe_to_requote":true,"next_action":"retry_later"},"handler_executed":false,"funds_moved":"unknown",)"
       R"("prior_payment":"unknown","tool_id":"orv.a2a.task/summarize"})"},
  };
  for (const auto& [doc, text] : cases) {
    // A plain string comparison, not a comparison of parsed JSON. Moving a member or adding a
    // space in the writer fails here even though the document would still mean the same.
    EXPECT_EQ(doc.to_json(), text);
    auto back = FailureSchematic::from_header_value(text);
    // Must stop the test when reading fails, since the next line dereferences the optional.
    ASSERT_TRUE(back) << text;
    EXPECT_EQ(*back, doc);
  }
}

// Checks the fields one at a time, where the test above compares whole texts. Every row pairs the
// document a factory built with the values a caller is expected to act on.
TEST(A2aFailureSchematic, CatalogueValuesTable) {
  // One expected catalogue entry. The pointers refer to string literals, while doc is a full copy,
  // so a row depends on nothing outside the table.
  struct Row {
    FailureSchematic doc;
    const char* reason;
    const char* stage;
    const char* cls;
    const char* actor;
    const char* next;  // nullptr: left out
    // retry is compared with two fields, the top-level retryable and recovery.safe_to_retry, so a
    // row cannot express a document in which the two differ.
    bool retry, requote;
    const char* funds;
    const char* prior;
    // Tells only whether quote_id is present; its value is not compared in this test.
    bool quote;
    const char* message;
  };
  // Handed to every gate_refusal row and expected back unchanged as the message, except for
  // QuoteFrozen, which answers with a fixed sentence of its own and drops the gate's text.
  const std::string gate_text = "gate says no";
  // Two reasons appear twice on purpose of coverage: admission_revoked with and without a quote
  // id, and binding_required once from task_binding_required and once from gate_refusal, which
  // agree in everything but the message.
  const Row rows[] = {
      {FailureSchematic::gate_missing("tool"), "gate_missing", "admission", "provider_configuration_error",
       "provider_operator", "configure_payment_gate", false, false, "no", "none", false,
       "tool is priced but the provider has no payment gate configured (fail-closed)"},
      {FailureSchematic::missing_quote("tool"), "missing_quote", "admission", "new_quote_required", "caller_agent",
       "request_new_quote", false, true, "no", "none", false, "paid tool invoked without a payment quote header"},
      {FailureSchematic::no_reservation(kCap), "no_reservation", "admission", "non_recoverable", "caller_operator",
       "contact_provider_operator", false, false, "unknown", "unknown", false,
       "no admission reservation exists for this task; prepare before submitting"},
      {FailureSchematic::retired(kCap), "retired", "admission", "non_recoverable", "caller_operator",
       "contact_provider_operator", false, false, "unknown", "unknown", false,
       "this task already ran and its result has been retired; the launch ledger bars a relaunch, so this proof "
       "cannot buy another run"},
      {FailureSchematic::admission_revoked(kCap, "q"), "admission_revoked", "admission", "non_recoverable",
       "provider_operator", "contact_provider_operator", false, false, "unknown", "unknown", true,
       "this task's admission was revoked after payment; it is held for operator reconciliation and will not run"},
      {FailureSchematic::admission_revoked(kCap, std::nullopt), "admission_revoked", "admission", "non_recoverable",
       "provider_operator", "contact_provider_operator", false, false, "unknown", "unknown", false,
       "this task's admission was revoked after payment; it is held for operator reconciliation and will not run"},
      {FailureSchematic::engine_unavailable("tool", "q"), "engine_unavailable", "redeem",
       "provider_configuration_error", "provider_operator", "retry_later", true, true, "unknown", "unknown", true,
       "payment engine unavailable (fail-closed)"},
      {FailureSchematic::task_binding_required(kCap, "q"), "binding_required", "redeem", "caller_configuration_error",
       "caller_operator", "fix_payment_client", false, false, "unknown", "unknown", true,
       "paid A2A task submitted without the payment binding signature; a task admission always requires it"},
      {FailureSchematic::gate_refusal(GateRefusal::UnknownQuote, gate_text, "q", "t"), "unknown_quote", "redeem",
       "new_quote_required", "caller_agent", "request_new_quote", false, true, "no", "none", true, "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::BindingMalformed, gate_text, "q", "t"), "binding_malformed",
       "redeem", "caller_configuration_error", "caller_operator", "fix_payment_client", false, false, "unknown",
       "unknown", true, "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::BindingRejected, gate_text, "q", "t"), "binding_rejected", "redeem",
       "security_violation", "caller_operator", nullptr, false, false, "unknown", "unknown", true, "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::PayerRecordCorrupt, gate_text, "q", "t"), "payer_record_corrupt",
       "redeem", "provider_configuration_error", "provider_operator", "contact_provider_operator", false, false,
       "unknown", "unknown", true, "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::QuoteFrozen, gate_text, "q", "t"), "quote_frozen", "redeem",
       "non_recoverable", "caller_operator", nullptr, false, false, "unknown", "unknown", true,
       "quote is frozen \xE2\x80\x94 nothing serves against it"},
      {FailureSchematic::gate_refusal(GateRefusal::NotSettled, gate_text, "q", "t"), "not_settled", "redeem",
       "payment_required", "caller_agent", "complete_payment", true, true, "no", "none", true, "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::SettlementPending, gate_text, "q", "t"), "settlement_pending",
       "redeem", "automatic_retry", "caller_agent", "retry_after_reverification", true, true, "unknown", "pending",
       true, "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::WrongToolBinding, gate_text, "q", "t"), "wrong_tool_binding",
       "redeem", "security_violation", "caller_operator", nullptr, false, false, "unknown", "unknown", true,
       "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::AlreadyRedeemed, gate_text, "q", "t"), "already_redeemed",
       "redeem", "new_quote_required", "caller_agent", "request_new_quote", false, true, "yes", "consumed", true,
       "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::BindingRequired, gate_text, "q", "t"), "binding_required",
       "redeem", "caller_configuration_error", "caller_operator", "fix_payment_client", false, false, "unknown",
       "unknown", true, "gate says no"},
      {FailureSchematic::gate_refusal(GateRefusal::InputBindingMismatch, gate_text, "q", "t"),
       "input_binding_mismatch", "redeem", "security_violation", "caller_operator", nullptr, false, false, "unknown",
       "unknown", true, "gate says no"},
  };
  for (const Row& r : rows) {
    // Names the row in a failure report. Since admission_revoked and binding_required each label
    // two rows, the quote and message checks are what tell those rows apart.
    SCOPED_TRACE(r.reason);
    const FailureSchematic& d = r.doc;
    EXPECT_EQ(d.object, "orv.payment.failure@1");
    EXPECT_EQ(d.code, "payment");
    EXPECT_EQ(d.reason, r.reason);
    EXPECT_EQ(d.stage, r.stage);
    EXPECT_EQ(d.recovery.failure_class, r.cls);
    EXPECT_EQ(d.recovery.actor, r.actor);
    // The null pointer has to be turned into nullopt before the comparison, because building a
    // std::string from a null pointer is undefined behaviour.
    EXPECT_EQ(d.recovery.next_action, r.next ? std::optional<std::string>(r.next) : std::nullopt);
    EXPECT_EQ(d.retryable, r.retry);
    EXPECT_EQ(d.recovery.safe_to_retry, r.retry);
    EXPECT_EQ(d.recovery.safe_to_requote, r.requote);
    // Holds for the whole table: each of these refusals is issued without the handler having run.
    EXPECT_FALSE(d.handler_executed);
    EXPECT_EQ(d.funds_moved, r.funds);
    EXPECT_EQ(d.prior_payment, r.prior);
    EXPECT_EQ(d.quote_id.has_value(), r.quote);
    EXPECT_TRUE(d.tool_id.has_value());
    // further holds members the reader did not recognise, so a document that comes straight from a
    // factory has none.
    EXPECT_TRUE(d.further.empty());
    EXPECT_EQ(d.message, r.message);
  }
}

// gate_refusal limits the gate's text to 512 bytes and, unlike the admission refusals tested
// further down, adds no suffix to show that something was dropped.
TEST(A2aFailureSchematic, GateTextIsCutAt512WithoutMarker) {
  // A two-byte character spans bytes 511 and 512: it goes.
  std::string text = std::string(511, 'a') + "\xC3\xA9" + std::string(87, 'b');
  // Confirms the arithmetic of the input: 511 bytes of 'a', 2 bytes for the accented letter and 87
  // of 'b' make 600.
  ASSERT_EQ(text.size(), 600u);
  FailureSchematic d = FailureSchematic::gate_refusal(GateRefusal::NotSettled, text, "q", "t");
  // Cutting at exactly 512 would keep the first byte of the two-byte letter and leave invalid
  // UTF-8, so the cut moves back to 511.
  EXPECT_EQ(d.message, std::string(511, 'a'));
  // A text of exactly 512 bytes is within the limit and comes back whole.
  std::string exact(512, 'c');
  EXPECT_EQ(FailureSchematic::gate_refusal(GateRefusal::NotSettled, exact, "q", "t").message, exact);
}

TEST(A2aFailureSchematic, HeaderValueIsBoundedAt4096Bytes) {
  // The tool id is carried whole, so it is what can make a document this long.
  FailureSchematic d = FailureSchematic::journal_unavailable("", "disk full");
  // Size of the document with an empty tool id. An 'x' needs no JSON escape, so every one added to
  // the id makes the text one byte longer. With a base of 400, for example, 3696 of them would
  // give 4096.
  std::size_t base = d.to_json().size();
  FailureSchematic at_limit = FailureSchematic::journal_unavailable(std::string(4096 - base, 'x'), "disk full");
  // Guards the padding arithmetic; if the size were off, the two limit checks below would prove
  // nothing.
  ASSERT_EQ(at_limit.to_json().size(), 4096u);
  EXPECT_TRUE(at_limit.to_header_value());
  auto header = failure_reply_header(at_limit);
  ASSERT_TRUE(header);
  // The reply header is written with a lowercase name, and its value is the same 4096 bytes, not a
  // shortened or encoded form.
  EXPECT_EQ(header->name, "orv-failure-schematic");
  EXPECT_EQ(header->value.size(), 4096u);
  // One byte more than the limit. Both calls then answer nothing at all instead of a truncated
  // document, which a reader would have to refuse anyway.
  FailureSchematic over = FailureSchematic::journal_unavailable(std::string(4097 - base, 'x'), "disk full");
  EXPECT_FALSE(over.to_header_value());
  EXPECT_FALSE(failure_reply_header(over));
}

// The admission's refusal records keep a message of at most 256 bytes, cut
// at a character boundary with the dropped-bytes suffix, whatever the
// journal's error text or the rejection text holds.
TEST(A2aFailureSchematic, AdmissionRefusalMessagesAreBounded) {
  // Repeats the sentence journal_unavailable puts before the detail. It is 61 bytes long and
  // counts towards the 256, so only 195 bytes of detail fit uncut.
  const std::string prefix = "the admission store refused a write, so nothing was started: ";
  // A two-byte character starts at byte 255 and so spans the cut.
  std::string detail = std::string(255 - prefix.size(), 'p') + "\xC3\xA9" + std::string(43, 'q');
  // The whole message would be 61 + 194 + 2 + 43 = 300 bytes. A cut at 256 would split the letter,
  // so 255 bytes stay and 300 - 255 = 45 are reported as dropped.
  FailureSchematic j = FailureSchematic::journal_unavailable(kCap, detail);
  EXPECT_EQ(j.message, prefix + std::string(255 - prefix.size(), 'p') + "\xE2\x80\xA6 [45 more bytes dropped]");
  // With 195 bytes of detail the message is exactly 256 bytes long, and no suffix is added.
  FailureSchematic whole = FailureSchematic::journal_unavailable(kCap, std::string(256 - prefix.size(), 'w'));
  EXPECT_EQ(whole.message.size(), 256u);
  // Here the cut falls between two one-byte characters, so all 256 bytes are kept and 300 - 256 =
  // 44 are dropped. The suffix is added on top of the 256 bytes and not counted in them.
  FailureSchematic r = FailureSchematic::task_binding_rejected(kCap, "q", std::string(300, 'r'));
  EXPECT_EQ(r.message, std::string(256, 'r') + "\xE2\x80\xA6 [44 more bytes dropped]");
}

TEST(A2aFailureSchematic, OptionalMembersAndFurtherMembers) {
  FailureSchematic d = FailureSchematic::task_binding_rejected(kCap, "q", "m");
  // Both optional members are cleared by hand to show that the writer then ends the object with
  // prior_payment and leaves no empty or null member behind.
  d.quote_id.reset();
  d.tool_id.reset();
  std::string text = d.to_json();
  EXPECT_TRUE(text.ends_with(R"("recovery":{"class":"security_violation","actor":"caller_operator",)"
                             R"("safe_to_retry":false,"safe_to_requote":false},"handler_executed":false,)"
                             R"("funds_moved":"unknown","prior_payment":"unknown"})"))
      << text;
  // null optional members read as absent and are left out again.
  auto with_null = FailureSchematic::from_header_value(text.substr(0, text.size() - 1) + R"(,"quote_id":null})");
  ASSERT_TRUE(with_null);
  // Also shows that the null was not stored as a further member, since it would then have been
  // written out again.
  EXPECT_EQ(with_null->to_json(), text);
  // Unknown members are kept and written after tool_id in byte order.
  std::string extended = R"({"zeta":[1,{"a":null}],"object":"orv.payment.failure@1","code":"payment","stage":"redeem",)"
                         R"("reason":"r","message":"m","retryable":false,"Alpha":1.5,)"
                         R"("recovery":{"class":"c","actor":"a","safe_to_retry":false,"safe_to_requote":true,"x":{}},)"
                         R"("handler_executed":false,"funds_moved":"no","prior_payment":"none","tool_id":"t"})";
  auto back = FailureSchematic::from_header_value(extended);
  // The reader takes members in any order and accepts values outside the catalogue, such as the
  // reason "r" and the class "c".
  ASSERT_TRUE(back);
  // Known members return to their fixed order. Alpha comes before zeta because 'A' (0x41) sorts
  // below 'z' (0x7A). The unknown "x" inside recovery is gone: only unknown members of the top
  // level are kept.
  EXPECT_EQ(back->to_json(),
            R"({"object":"orv.payment.failure@1","code":"payment","stage":"redeem","reason":"r","message":"m",)"
            R"("retryable":false,"recovery":{"class":"c","actor":"a","safe_to_retry":false,"safe_to_requote":true},)"
            R"("handler_executed":false,"funds_moved":"no","prior_payment":"none","tool_id":"t","Alpha":1.5,)"
            R"("zeta":[1,{"a":null}]})");
}

// Each case breaks a readable document in one way, so that a refusal can be traced to that one
// rule.
TEST(A2aFailureSchematic, ReaderRefusesTable) {
  const std::string good = FailureSchematic::task_binding_rejected(kCap, "q", "m").to_json();
  // Removes a member together with the comma after it, which leaves valid JSON. The member must
  // therefore not be the last one and its text must hold no comma. A member that is not found
  // makes erase throw, so a stale pattern cannot go unnoticed.
  auto without = [&](std::string_view member) {
    std::string t = good;
    std::size_t at = t.find(member);
    std::size_t end = t.find(',', at);
    t.erase(at, end - at + 1);
    return t;
  };
  // Changes the first match only. When the pattern is absent, replace throws out_of_range, so a
  // case cannot silently test the unchanged document.
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // The unbroken document must be readable, or the refusals below would show nothing. JSON white
  // space around it is accepted, while other text around it is refused in the table.
  ASSERT_TRUE(FailureSchematic::from_header_value(good));
  ASSERT_TRUE(FailureSchematic::from_header_value(" \t\r\n" + good + " \n"));
  // In the recovery case the old object is moved under "x", so the text remains well-formed and it
  // is the array in place of an object that gets refused. Numbers and strings are not taken for
  // booleans either.
  const std::string cases[] = {
      replaced("orv.payment.failure@1", "orv.payment.failure@2"),
      without(R"("funds_moved":"unknown")"),
      without(R"("message":"m")"),
      replaced(R"("retryable":false)", R"("retryable":"false")"),
      replaced(R"("safe_to_retry":false)", R"("safe_to_retry":0)"),
      without(R"("actor":"caller_operator")"),
      replaced(R"("quote_id":"q")", R"("quote_id":5)"),
      replaced(R"("recovery":{)", R"("recovery":[],"x":{)"),
      replaced(R"("code":"payment")", R"("code":"payment","code":"payment")"),
      replaced(R"("class":"security_violation")", R"("class":"a","class":"b")"),
      // Two readers must never take one document two ways: repeated unknown
      // members are refused as well.
      replaced(R"("code":"payment")", R"("code":"payment","z":1,"z":2)"),
      good + "x",
      good + good,
      "x" + good,
      "[" + good + "]",
      good.substr(0, good.size() - 1),
      "",
      "   ",
      "null",
  };
  for (const std::string& c : cases) EXPECT_FALSE(FailureSchematic::from_header_value(c)) << c;
}

TEST(A2aFailureSchematic, FindsTheOneHeaderIgnoringCase) {
  // A document without quote_id serves here, since only the header lookup is under test.
  const std::string doc = FailureSchematic::no_reservation(kCap).to_json();
  auto header = [](std::string name, std::string value) {
    return rpc::Header{std::move(name), std::vector<uint8_t>(value.begin(), value.end())};
  };
  // An unrelated header comes first and the wanted name is in mixed case, so the search must go
  // past the first entry and ignore case.
  std::vector<rpc::Header> one = {header("traceparent", "x"), header("ORV-Failure-Schematic", doc)};
  auto found = failure_from_headers(one);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->reason, "no_reservation");
  // Two copies are refused even though they are identical; the lookup does not settle for the
  // first one.
  std::vector<rpc::Header> two = {header("orv-failure-schematic", doc), header("orv-failure-schematic", doc)};
  EXPECT_FALSE(failure_from_headers(two));
  // The name matches but the value lacks the required members, so the answer is the same as for no
  // header at all.
  std::vector<rpc::Header> bad = {header("orv-failure-schematic", "{}")};
  EXPECT_FALSE(failure_from_headers(bad));
  EXPECT_FALSE(failure_from_headers({}));
  // One letter more than the real name, which rules out a prefix match.
  std::vector<rpc::Header> near = {header("orv-failure-schematics", doc)};
  EXPECT_FALSE(failure_from_headers(near));
}

TEST(A2aFailureSchematic, RefusalStatusDocument) {
  // The members come out in alphabetical order, not in the order of the arguments: status is
  // passed first and written last.
  EXPECT_EQ(refusal_status_json("busy", "describe_a2a: timed out", true),
            R"({"message":"describe_a2a: timed out","retryable":true,"status":"busy"})");
  // The quotation mark in the message has to be escaped, or the text would not be valid JSON.
  EXPECT_EQ(refusal_status_json("rejected", "q\"", false), R"({"message":"q\"","retryable":false,"status":"rejected"})");
}

}  // namespace
}  // namespace orv::a2a
