/*
 * Drives the journal's steps through in-memory JournalState objects and checks answers, refusal
 * texts and the state left behind. Most tests admit a reservation, keep the returned copy as the
 * identity of that incarnation, and pass it to later steps while the stored record moves on, so a
 * copy whose state is out of date still names its record. Some tests reach into `records` to
 * shorten a retention or drop a record, which sets up situations that would otherwise need long
 * waits. The last test walks at random over the steps and compares the indexed capacity and clock
 * answers with a plain scan of the records.
 */
#include "a2a/journal/journal_state.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <random>

namespace orv::a2a::journal {
namespace {

// Fills the 32 bytes with one value, so payers made from different values compare unequal.
Payer payer_of(uint8_t b) {
  Payer p{};
  p.fill(b);
  return p;
}

// The commitment is derived from the task name alone, so two reservations of one task carry the
// same commitment and the second can renew the first once it has lapsed. Generation stays 0 until
// admission assigns one, and both retention periods keep their defaults of 3600 and 604800
// seconds.
AdmissionRecord reservation(std::string task, Time expires_at, Time updated_at = 100, bool paid = false,
                            std::optional<std::string> admission = std::nullopt, std::string service = "svc") {
  AdmissionRecord r;
  r.owner = AdmissionOwner::peer(7);
  r.task_id = task;
  r.service_id = std::move(service);
  r.revision = "r1";
  r.admission_id = std::move(admission);
  r.commitment = "c-" + task;
  r.brief.task_id = task;
  r.brief.prompt = "do " + task;
  r.paid = paid;
  r.state = AdmissionState::reserved(expires_at);
  r.updated_at = updated_at;
  return r;
}

// Returns the record as admitted, including its generation. Later steps change the stored record
// but not this copy, which is why tests can go on using it as a ticket. The default limit of 10
// has to exceed what the service already has in flight, or the outcome is Full and the check
// fails.
AdmissionRecord admitted(JournalState& s, AdmissionRecord r, uint64_t limit = 10, Time now = 100) {
  auto out = s.admit(std::move(r), limit, now);
  EXPECT_TRUE(out.has_value());
  EXPECT_EQ(out->kind, AdmitOutcome::Kind::Admitted);
  return out->record;
}

// Checks the kind as well as the text, since a Superseded error is also a refusal but asks the
// caller for a different reaction.
std::string conflict_text(const JournalError& e) {
  EXPECT_EQ(e.kind, JournalError::Kind::Conflict) << e.to_string();
  return e.to_string();
}

// ---------------------------------------------------------------------------

TEST(JournalRules, ErrorTexts) {
  // A quote, a backslash and a newline in the id show that refusal texts escape it, so the message
  // stays on one line. The cases below also fix that a missing admission id is written as None and
  // that an empty path leaves "at : " in the text.
  AdmissionTicket t{"a\"b\\c\n", "c", std::string("adm"), AdmissionOwner::local(), 4};
  struct Case {
    JournalError error;
    std::string text;
  } cases[] = {
      {JournalError::owned_elsewhere("/j/x.json"), "admission journal at /j/x.json is owned by another live holder"},
      {JournalError::conflict("no admission record for task \"t\""), "admission conflict: no admission record for task \"t\""},
      {JournalError::superseded(t),
       "admission Some(\"adm\") of task \"a\\\"b\\\\c\\n\" (generation 4) was superseded; the decision taken against it "
       "was not applied"},
      {JournalError::superseded(AdmissionTicket{"t", "c", std::nullopt, AdmissionOwner::local(), 0}),
       "admission None of task \"t\" (generation 0) was superseded; the decision taken against it was not applied"},
      {JournalError::io("/j", "boom"), "admission journal I/O error at /j: boom"},
      {JournalError::io("", "admission-journal I/O worker panicked: x"),
       "admission journal I/O error at : admission-journal I/O worker panicked: x"},
      {JournalError::not_durable("/j", "gone"), "admission journal at /j was published but not confirmed durable: gone"},
      {JournalError::corrupt("/j", "trailing characters at line 1 column 3"),
       "admission journal at /j is corrupt: trailing characters at line 1 column 3"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.error.to_string(), c.text);
  EXPECT_EQ(render_kinds({AdmissionKind::Reserved, AdmissionKind::Paid}), "[\"reserved\", \"paid\"]");
}

TEST(JournalRules, OwnerKeysOrderBytewise) {
  std::array<uint8_t, 32> e{};
  e[0] = 0xab;
  EXPECT_EQ(AdmissionOwner::local().key(), "local");
  EXPECT_EQ(AdmissionOwner::peer(10).key(), "peer:10");
  // Two hex digits for the first byte and 62 zeros for the other 31 bytes make the 64 digits of an
  // entity key.
  EXPECT_EQ(AdmissionOwner::of_entity(e).key(), "entity:ab" + std::string(62, '0'));
  // "peer:10" < "peer:9" and "local" before every peer.
  EXPECT_LT(record_key(AdmissionOwner::peer(10), "t"), record_key(AdmissionOwner::peer(9), "t"));
  // The owner key is compared before the task id, so "local" with task "z" still sorts ahead of
  // "peer:0" with task "a".
  EXPECT_LT(record_key(AdmissionOwner::local(), "z"), record_key(AdmissionOwner::peer(0), "a"));
  EXPECT_LT(record_key(AdmissionOwner::local(), "ab"), record_key(AdmissionOwner::local(), "abc"));
  // Peer 9 is inserted first, yet the map begins with peer 10: iteration follows the key's text,
  // neither insertion order nor the numeric node.
  JournalState s;
  admitted(s, [] {
    auto r = reservation("t", 500);
    r.owner = AdmissionOwner::peer(9);
    return r;
  }());
  admitted(s, [] {
    auto r = reservation("t", 500);
    r.owner = AdmissionOwner::peer(10);
    return r;
  }());
  ASSERT_EQ(s.records.size(), 2u);
  EXPECT_EQ(s.records.begin()->second.owner, AdmissionOwner::peer(10));
}

TEST(JournalRules, AdmitOutcomes) {
  JournalState s;
  // Limit 0 is always full.
  EXPECT_EQ(s.admit(reservation("a", 500), 0, 100)->kind, AdmitOutcome::Kind::Full);
  // The refused attempt above used up no generation, so the first admission that succeeds gets 1.
  AdmissionRecord a = admitted(s, reservation("a", 500), 1);
  EXPECT_EQ(a.generation, 1u);
  EXPECT_EQ(s.slot_floor.at("svc"), 100u);
  // A second task of the service does not fit in a limit of one.
  EXPECT_EQ(s.admit(reservation("b", 500), 1, 100)->kind, AdmitOutcome::Kind::Full);
  // The same key while it holds its slot: Existing, unchanged.
  auto again = s.admit(reservation("a", 900), 1, 100);
  EXPECT_EQ(again->kind, AdmitOutcome::Kind::Existing);
  // The answer carries the stored expiry of 500, not the 900 just offered; asking again does not
  // extend a reservation that still holds its slot.
  EXPECT_EQ(again->record, a);
  // Another commitment: Existing even when lapsed.
  auto other = reservation("a", 900);
  other.commitment = "different";
  EXPECT_EQ(s.admit(other, 1, 600)->kind, AdmitOutcome::Kind::Existing);
  // Lapsed, same commitment: renewed in place with the same generation.
  auto renewed = s.admit(reservation("a", 900), 1, 600);
  // At 600 the expiry of 500 has passed, and the record's own slot does not count against the
  // limit of 1. Because renewal keeps generation 1 and leaves the counter alone, a ticket taken
  // from the first admission still names this record.
  ASSERT_EQ(renewed->kind, AdmitOutcome::Kind::Admitted);
  EXPECT_EQ(renewed->record.generation, 1u);
  EXPECT_EQ(renewed->record.state.expires_at, 900u);
  EXPECT_EQ(renewed->record.updated_at, 600u);
  EXPECT_EQ(s.next_generation, 1u);
  // Only reservations are admitted.
  auto paid = reservation("p", 1);
  paid.state = AdmissionState::paid("q", payer_of(1));
  EXPECT_EQ(conflict_text(s.admit(paid, 5, 1).error()),
            "admission conflict: an admission may only be admitted as reserved, not paid");
  EXPECT_EQ(conflict_text(s.insert(paid).error()),
            "admission conflict: an insert may only create a reserved record, not paid");
}

TEST(JournalRules, WallClockSetBackDoesNotReviveALapsedReservation) {
  JournalState s;
  // The reservation expires at 200. The admission at 300 lifts the service time to 300, so a claim
  // made with a clock reading of 150 is judged at max(150, 300) = 300 and finds the slot lapsed.
  AdmissionRecord a = admitted(s, reservation("a", 200), 5, 100);
  // Something at t=300 raises the service time past a's expiry.
  admitted(s, reservation("b", 1000), 5, 300);
  // The clock goes back to 150: a still counts as lapsed for the rules...
  EXPECT_EQ(conflict_text(s.claim_launch(a, 150).error()),
            "admission conflict: task \"a\" no longer holds its capacity slot and cannot claim a launch");
  // ...while in_flight takes the caller's now as it is.
  EXPECT_EQ(s.in_flight("svc", 150), 2u);
  // Expiry is exclusive: a reservation that expires at 200 counts at 150 but no longer at 200,
  // which leaves only "b".
  EXPECT_EQ(s.in_flight("svc", 200), 1u);
}

// Starting one below the maximum, the first admission takes the maximum and the second gets the
// same value instead of wrapping to 0, the value a record has before it is admitted. From there on
// generations no longer tell incarnations apart, and the key, commitment and admission id have to.
TEST(JournalRules, GenerationSaturates) {
  JournalState s;
  s.next_generation = std::numeric_limits<uint64_t>::max() - 1;
  EXPECT_EQ(admitted(s, reservation("a", 500)).generation, std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(admitted(s, reservation("b", 500)).generation, std::numeric_limits<uint64_t>::max());
}

TEST(JournalRules, DecisionsAndRedemption) {
  JournalState s;
  AdmissionRecord a = admitted(s, reservation("a", 200, 100, true, "adm-1"), 1, 100);
  // A lapsed reservation whose service is full opens nothing.
  admitted(s, reservation("b", 900), 2, 100);
  // Limits of 1, 2 and 3 let the three reservations in one at a time, because at 100 the earlier
  // ones still hold their slots.
  admitted(s, reservation("c", 900), 3, 100);
  // At 250 "a" has lapsed, while "b" and "c" fill the limit of 2. Having no room is a successful
  // result with an empty optional, not an error, so a caller has to look at both levels.
  EXPECT_FALSE(s.open_decision(a, 2, 250)->has_value());
  // With a free slot it opens and the floor rises.
  auto open = s.open_decision(a, 5, 250);
  ASSERT_TRUE(open->has_value());
  EXPECT_TRUE((*open)->deciding);
  EXPECT_EQ(s.slot_floor.at("svc"), 250u);
  // Deciding keeps the slot although expired; redeem turns it Paid.
  ASSERT_TRUE(s.redeem(a, "q1", payer_of(1), 260).has_value());
  // The reference stays valid through the steps below, since a std::map keeps its nodes in place
  // while other keys are inserted, and no step here removes "a".
  const auto& stored = s.records.at(record_key(a.owner, "a"));
  EXPECT_EQ(stored.state, AdmissionState::paid("q1", payer_of(1)));
  EXPECT_FALSE(stored.deciding);
  EXPECT_EQ(stored.updated_at, 260u);
  // Nothing to close now.
  EXPECT_FALSE(s.close_decision(a));
  // The copy still names the stored incarnation, so the refusal comes from the Paid state and not
  // from a mismatch. The second payment must not replace q1.
  EXPECT_EQ(conflict_text(s.redeem(a, "q2", payer_of(2), 270).error()),
            "admission conflict: task \"a\" is paid, and only a reservation records a redemption");
  // A lapsed reservation without a decision cannot record a redemption.
  AdmissionRecord d = admitted(s, reservation("d", 280, 100), 10, 270);
  EXPECT_EQ(conflict_text(s.redeem(d, "q", payer_of(3), 300).error()),
            "admission conflict: task \"d\" no longer holds its capacity slot; its redemption cannot be recorded "
            "against a reservation that lapsed with no decision open");
  // Decisions on launched records are refused.
  AdmissionRecord e = admitted(s, reservation("e", 900), 10, 300);
  ASSERT_TRUE(s.claim_launch(e, 300).has_value());
  EXPECT_EQ(conflict_text(s.open_decision(e, 10, 300).error()),
            "admission conflict: task \"e\" is launched, which is not an admission a decision can open on");
}

// Generation, admission id and commitment must each match the stored record. Every case changes
// one of them and leaves the key intact, so the lookup finds a record and the refusal can only
// come from the identity comparison.
TEST(JournalRules, IdentityBoundStepsRefuseAnotherIncarnation) {
  JournalState s;
  AdmissionRecord a = admitted(s, reservation("a", 900, 100, false, "adm-1"));
  struct Case {
    const char* name;
    std::function<void(AdmissionRecord&)> change;
  } cases[] = {
      {"generation", [](AdmissionRecord& r) { r.generation += 1; }},
      {"admission id", [](AdmissionRecord& r) { r.admission_id = "adm-2"; }},
      {"no admission id", [](AdmissionRecord& r) { r.admission_id.reset(); }},
      {"commitment", [](AdmissionRecord& r) { r.commitment = "other"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AdmissionRecord stale = a;
    c.change(stale);
    // A full copy is compared after the refusals to show that none of them left a trace. Redeem is
    // not among these steps because it may keep a payment even when it fails.
    const JournalState before = s;
    EXPECT_EQ(s.open_decision(stale, 10, 100).error().kind, JournalError::Kind::Superseded);
    EXPECT_EQ(s.claim_launch(stale, 100).error().kind, JournalError::Kind::Superseded);
    EXPECT_EQ(s.delete_reservation(stale).error().kind, JournalError::Kind::Superseded);
    // This step answers with a bool, so a stale identity shows up as false instead of as a
    // Superseded error.
    EXPECT_FALSE(s.close_decision(stale));
    EXPECT_EQ(s, before);
  }
}

TEST(JournalRules, LateRedeemIsRetainedAndListed) {
  JournalState s;
  AdmissionRecord old = admitted(s, reservation("a", 200, 100, true, "adm-1"), 10, 100);
  // Pruned by reservation retention: a paid-service reservation is retained.
  s.records.at(record_key(old.owner, "a")).reservation_retention_secs = 50;
  // Last updated at 100 with 50 seconds of retention, the record is due at exactly 150. It counts
  // as pruned from the live records, but since it reserves a paid service under an admission id it
  // moves to `detached`, where a late payment can still find it.
  EXPECT_EQ(s.prune(150), 1u);
  ASSERT_EQ(s.detached.size(), 1u);
  auto err = s.redeem(old, "q1", payer_of(1), 160);
  ASSERT_FALSE(err.has_value());
  // The caller sees Superseded although the payment has been stored. This error therefore means
  // that the live admission was not paid, not that the charge was lost; unresolved() is where it
  // shows up.
  EXPECT_EQ(err.error(), JournalError::superseded(AdmissionTicket::of(old)));
  auto open = s.unresolved();
  ASSERT_EQ(open.size(), 1u);
  EXPECT_EQ(open[0].state, AdmissionState::paid("q1", payer_of(1)));
}

// A second late payment for an incarnation that already holds a charge or an
// outcome must not overwrite it.
TEST(JournalRules, SecondLateRedeemKeepsBothCharges) {
  JournalState s;
  // This incarnation is erased by hand below and not pruned, so nothing is retained for it when
  // the first late payment arrives. That redeem has to create the retained record itself.
  AdmissionRecord old = admitted(s, reservation("a", 900, 100, true, "adm-1"));
  // The live record is replaced by another incarnation.
  s.records.erase(record_key(old.owner, "a"));
  admitted(s, reservation("a", 900, 100, true, "adm-2"));
  EXPECT_EQ(s.redeem(old, "q1", payer_of(1), 110).error().kind, JournalError::Kind::Superseded);
  EXPECT_EQ(s.redeem(old, "q2", payer_of(2), 120).error().kind, JournalError::Kind::Superseded);
  // The same payment again adds nothing.
  EXPECT_EQ(s.redeem(old, "q2", payer_of(2), 130).error().kind, JournalError::Kind::Superseded);
  auto open = s.unresolved();
  // The live "adm-2" is merely reserved and is not listed, so both entries are late charges.
  // `detached` holds one record per owner, task and generation; q1 sits under the old generation,
  // so q2 can only be kept under another number.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[0].state.quote_id, "q1");
  EXPECT_EQ(open[0].generation, old.generation);
  EXPECT_EQ(open[1].state.quote_id, "q2");
  // The operator closes the first; a later payment still lands beside it.
  ASSERT_TRUE(s.resolve_incarnation(AdmissionTicket::of(old), TaskState::failed("refunded"), 140).has_value());
  EXPECT_EQ(s.redeem(old, "q3", payer_of(3), 150).error().kind, JournalError::Kind::Superseded);
  // The outcome set by the operator stays in place under the old generation when q3 arrives;
  // overwriting it would reopen a closed charge and lose the resolution.
  EXPECT_EQ(s.detached.at({old.owner.key(), "a", old.generation}).state.kind, AdmissionKind::Terminal);
  open = s.unresolved();
  // q1 is closed and has left the list, which leaves q2 and q3.
  ASSERT_EQ(open.size(), 2u);
  EXPECT_EQ(open[1].state.quote_id, "q3");
}

// The table has no way into Launched or Terminal. A launch has to write the ledger entry that
// prevents a second one, and an outcome is recorded against a launched admission, so both go
// through their own steps.
TEST(JournalRules, TransitionTable) {
  struct Case {
    AdmissionKind from;
    AdmissionKind to;
    bool ok;
  } cases[] = {
      {AdmissionKind::Reserved, AdmissionKind::Reserved, true},  {AdmissionKind::Reserved, AdmissionKind::Paid, true},
      {AdmissionKind::Reserved, AdmissionKind::Reconcile, true}, {AdmissionKind::Paid, AdmissionKind::Reconcile, true},
      {AdmissionKind::Reserved, AdmissionKind::Launched, false}, {AdmissionKind::Paid, AdmissionKind::Paid, false},
      {AdmissionKind::Paid, AdmissionKind::Terminal, false},     {AdmissionKind::Reconcile, AdmissionKind::Paid, false},
  };
  auto state_of = [](AdmissionKind k) {
    switch (k) {
      case AdmissionKind::Reserved:
        return AdmissionState::reserved(900);
      case AdmissionKind::Paid:
        return AdmissionState::paid("q", payer_of(1));
      case AdmissionKind::Launched:
        return AdmissionState::launched(std::nullopt, std::nullopt);
      case AdmissionKind::Terminal:
        return AdmissionState::terminal(std::nullopt, std::nullopt, TaskState::cancelled());
      case AdmissionKind::Reconcile:
        return AdmissionState::reconcile("held", std::nullopt, std::nullopt);
    }
    return AdmissionState{};
  };
  // Allowing every kind switches off the expected-kind check, so the refusals in the loop come
  // from the transition table alone.
  const std::vector<AdmissionKind> all{AdmissionKind::Reserved, AdmissionKind::Paid, AdmissionKind::Launched,
                                       AdmissionKind::Terminal, AdmissionKind::Reconcile};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.from)) + " -> " + std::string(kind_name(c.to)));
    JournalState s;
    AdmissionRecord a = admitted(s, reservation("t", 900));
    // Builds the starting state by legal moves: Paid directly from Reserved, Reconcile by way of
    // Paid. A case starting from Launched or Terminal would need claim_launch here first.
    if (c.from != AdmissionKind::Reserved) {
      ASSERT_TRUE(s.transition(a.owner, "t", all, state_of(AdmissionKind::Paid), 100).has_value());
      if (c.from == AdmissionKind::Reconcile) {
        ASSERT_TRUE(s.transition(a.owner, "t", all, state_of(AdmissionKind::Reconcile), 100).has_value());
      }
    }
    auto r = s.transition(a.owner, "t", all, state_of(c.to), 150);
    if (c.ok) {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(s.records.begin()->second.state.kind, c.to);
      EXPECT_EQ(s.records.begin()->second.updated_at, 150u);
    } else {
      EXPECT_EQ(conflict_text(r.error()), "admission conflict: no transition " + std::string(kind_name(c.from)) +
                                              " -> " + std::string(kind_name(c.to)) + " exists for task \"t\"");
    }
  }
  JournalState s;
  AdmissionRecord a = admitted(s, reservation("t", 900));
  // The table permits reserved -> reserved, so this refusal is owed to the caller's list of
  // expected kinds, which omits reserved.
  EXPECT_EQ(conflict_text(s.transition(a.owner, "t", {AdmissionKind::Paid, AdmissionKind::Launched},
                                       AdmissionState::reserved(1), 1)
                              .error()),
            "admission conflict: task \"t\" is reserved, not one of the expected [\"paid\", \"launched\"]");
  EXPECT_EQ(conflict_text(s.transition(a.owner, "x", all, AdmissionState::reserved(1), 1).error()),
            "admission conflict: no admission record for task \"x\"");
}

TEST(JournalRules, LaunchOnceAndLedgerSurvivesForget) {
  JournalState s;
  AdmissionRecord a = admitted(s, reservation("t", 900));
  auto entry = s.claim_launch(a, 120);
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->launched_at, 120u);
  EXPECT_EQ(entry->commitment, "c-t");
  EXPECT_FALSE(entry->quote_id.has_value());
  // The record is launched at this point, but the text names the ledger entry: the ledger is
  // consulted ahead of the record's state.
  EXPECT_EQ(conflict_text(s.launch_by_key(a.owner, "t", 130).error()),
            "admission conflict: task \"t\" already has a launch ledger entry; it is never launched twice");
  EXPECT_EQ(conflict_text(s.forget(a.owner, "t").error()),
            "admission conflict: task \"t\" is launched, and only a terminal result may be forgotten");
  ASSERT_TRUE(s.record_outcome(a.owner, "t", TaskState::completed("ref"), 140).has_value());
  EXPECT_EQ(conflict_text(s.record_outcome(a.owner, "t", TaskState::cancelled(), 150).error()),
            "admission conflict: task \"t\" is terminal, and only a launched admission records an outcome");
  // Forgetting succeeds both times; the value tells whether a record was removed, so repeating the
  // call is harmless.
  EXPECT_TRUE(*s.forget(a.owner, "t"));
  EXPECT_FALSE(*s.forget(a.owner, "t"));
  // With the record gone, the ledger alone remembers the launch.
  EXPECT_TRUE(s.has_launched(a.owner, "t"));
  // A new reservation for the key is possible; its launch is not.
  AdmissionRecord again = admitted(s, reservation("t", 900));
  // The ledger is checked when a launch is claimed, not on admission, so a used task id can take
  // up a slot again but cannot run again.
  EXPECT_EQ(conflict_text(s.claim_launch(again, 160).error()),
            "admission conflict: task \"t\" already has a launch ledger entry; it is never launched twice");
}

TEST(JournalRules, LaunchRefusals) {
  JournalState s;
  AdmissionRecord paid_service = admitted(s, reservation("p", 900, 100, true, "adm"));
  EXPECT_EQ(conflict_text(s.claim_launch(paid_service, 100).error()),
            "admission conflict: task \"p\" reserves a paid service and has redeemed nothing");
  ASSERT_TRUE(s.redeem(paid_service, "q", payer_of(9), 110).has_value());
  // The copy passed in still says reserved. The claim succeeds because the copy serves only as
  // identity; the paid state is read from the stored record, and so is the quote that ends up in
  // the ledger entry.
  auto e = s.claim_launch(paid_service, 120);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->quote_id, "q");
  EXPECT_EQ(s.records.begin()->second.state, AdmissionState::launched("q", payer_of(9)));
  EXPECT_EQ(conflict_text(s.launch_by_key(AdmissionOwner::peer(7), "none", 1).error()),
            "admission conflict: no admission record for task \"none\"");
  AdmissionRecord r = admitted(s, reservation("r", 900));
  // Reconcile gives up the capacity slot, so the launch below is refused even though the
  // reservation would have run until 900.
  ASSERT_TRUE(s.transition(r.owner, "r", {AdmissionKind::Reserved}, AdmissionState::reconcile("x", {}, {}), 1));
  EXPECT_EQ(conflict_text(s.launch_by_key(r.owner, "r", 1).error()),
            "admission conflict: task \"r\" no longer holds its capacity slot and cannot claim a launch");
}

TEST(JournalRules, UnattributedWritesRefusedWhileARetainedAdmissionCouldBePaid) {
  JournalState s;
  AdmissionRecord old = admitted(s, reservation("t", 900, 100, true, "adm-1"));
  s.records.at(record_key(old.owner, "t")).reservation_retention_secs = 10;
  // Due since 110, the first admission is retained with generation 1; the next one under the same
  // key becomes generation 2.
  EXPECT_EQ(s.prune(200), 1u);
  AdmissionRecord live = admitted(s, reservation("t", 900, 200, true, "adm-2"), 10, 200);
  // A call that gives only owner and task cannot say which of the two admissions it was decided
  // on. Launching "adm-2" on the strength of a payment made for "adm-1" would run work against the
  // wrong charge, so the key-only step refuses as long as the retained one could still be paid.
  EXPECT_EQ(conflict_text(s.launch_by_key(live.owner, "t", 210).error()),
            "admission conflict: task \"t\" previously held admission \"adm-1\" (generation 1), which is retained and "
            "could still be paid; an unattributed launch is refused — use the identity-bound claim, which re-presents "
            "the admission its decision was opened on");
  EXPECT_EQ(conflict_text(s.transition(live.owner, "t", {AdmissionKind::Reserved},
                                       AdmissionState::paid("q", payer_of(1)), 210)
                              .error()),
            "admission conflict: task \"t\" previously held admission \"adm-1\" (generation 1), which is retained and "
            "could still be paid; an unattributed financial write is refused — use `redeem`, which re-presents the "
            "admission it decided against");
  // The identity-bound path is not refused for that reason.
  ASSERT_TRUE(s.redeem(live, "q", payer_of(1), 210).has_value());
  // The retained admission is still there. Passing the record itself removes the ambiguity, so
  // redeem and launch both go through.
  EXPECT_TRUE(s.claim_launch(live, 220).has_value());
}

TEST(JournalRules, ResolveNeedsOneCandidate) {
  JournalState s;
  AdmissionRecord old = admitted(s, reservation("t", 900, 100, true, "adm-1"));
  // Without a live record, the redeem that follows is late and leaves generation 1 retained as
  // Paid with q1.
  s.records.erase(record_key(old.owner, "t"));
  (void)s.redeem(old, "q1", payer_of(1), 110);  // retained, Paid
  AdmissionRecord live = admitted(s, reservation("t", 900, 100, true, "adm-2"));
  // One retained candidate and a live reservation: the retained one closes.
  {
    // Works on a copy so that the retained charge stays open in `s` for the two-candidate case
    // below.
    JournalState copy = s;
    ASSERT_TRUE(copy.resolve(old.owner, "t", TaskState::failed("refund"), 130).has_value());
    EXPECT_TRUE(copy.unresolved().empty());
    EXPECT_EQ(copy.records.begin()->second.state.kind, AdmissionKind::Reserved);
  }
  // Now the live record is Paid as well, so the key alone matches two open charges.
  ASSERT_TRUE(s.redeem(live, "q2", payer_of(2), 120).has_value());
  EXPECT_EQ(conflict_text(s.resolve(old.owner, "t", TaskState::cancelled(), 130).error()),
            "admission conflict: task \"t\" has 2 unresolved financial records — live Some(\"adm-2\") (generation 2), "
            "retained Some(\"adm-1\") (generation 1); a resolution that names only the key would close one of them "
            "at random, so name the incarnation");
  ASSERT_TRUE(s.resolve_incarnation(AdmissionTicket::of(live), TaskState::cancelled(), 140).has_value());
  // Closing a charge keeps its quote and payer, so the terminal record still shows which payment
  // the outcome settled.
  EXPECT_EQ(s.records.begin()->second.state,
            AdmissionState::terminal("q2", payer_of(2), TaskState::cancelled()));
  // The live one is terminal now; the retained one is the only candidate.
  ASSERT_TRUE(s.resolve(old.owner, "t", TaskState::failed("refund"), 150).has_value());
  // A retained incarnation that is already closed answers with a Conflict, whereas the closed live
  // one below answers Superseded. Callers that resolve twice have to expect either kind.
  EXPECT_EQ(conflict_text(s.resolve_incarnation(AdmissionTicket::of(old), TaskState::cancelled(), 150).error()),
            "admission conflict: the retained admission Some(\"adm-1\") (generation 1) of task \"t\" is terminal, "
            "which is not an unresolved financial record");
  // A live match that is no longer unresolved is not this incarnation's to close.
  EXPECT_EQ(s.resolve_incarnation(AdmissionTicket::of(live), TaskState::cancelled(), 150).error().kind,
            JournalError::Kind::Superseded);
  // With no open charge left under the key, the refusal describes the live record's state.
  EXPECT_EQ(conflict_text(s.resolve(old.owner, "t", TaskState::cancelled(), 160).error()),
            "admission conflict: task \"t\" is terminal, which is not an unresolved financial record");
  EXPECT_EQ(conflict_text(s.resolve(old.owner, "zz", TaskState::cancelled(), 160).error()),
            "admission conflict: no admission record for task \"zz\"");
  AdmissionTicket unknown{"t", "c-t", std::string("adm-9"), old.owner, 77};
  EXPECT_EQ(s.resolve_incarnation(unknown, TaskState::cancelled(), 170).error().kind,
            JournalError::Kind::Superseded);
}

TEST(JournalRules, PruneRetention) {
  JournalState s;
  // Due by reservation retention although not expired.
  AdmissionRecord free_r = admitted(s, reservation("free", 100000, 100));
  s.records.at(record_key(free_r.owner, "free")).reservation_retention_secs = 10;
  // A priced reservation with an admission id and retention 0: retained then
  // removed by the same sweep.
  AdmissionRecord priced = admitted(s, reservation("priced", 100000, 100, true, "adm"));
  auto& pr = s.records.at(record_key(priced.owner, "priced"));
  pr.reservation_retention_secs = 10;
  pr.retention_secs = 0;
  // Deciding reservations stay.
  AdmissionRecord deciding = admitted(s, reservation("deciding", 100000, 100));
  s.records.at(record_key(deciding.owner, "deciding")).reservation_retention_secs = 10;
  // The open decision protects the record: its 10 seconds are over at 110 too, but a payment may
  // be on its way.
  ASSERT_TRUE(s.open_decision(deciding, 10, 100)->has_value());
  // Terminal records go after retention_secs.
  AdmissionRecord done = admitted(s, reservation("done", 100000, 100));
  ASSERT_TRUE(s.claim_launch(done, 100).has_value());
  ASSERT_TRUE(s.record_outcome(done.owner, "done", TaskState::completed("x"), 100).has_value());
  s.records.at(record_key(done.owner, "done")).retention_secs = 5;
  // At 104 nothing is due: the terminal record follows at 100 + 5 = 105 and the reservations at
  // 110.
  EXPECT_EQ(s.prune(104), 0u);
  // The three are "free", "priced" and "done". "priced" passes through `detached` and leaves it in
  // the same sweep, yet counts once, because the result counts removals from the live records.
  EXPECT_EQ(s.prune(110), 3u);
  EXPECT_EQ(s.records.size(), 1u);
  EXPECT_TRUE(s.records.contains(record_key(deciding.owner, "deciding")));
  EXPECT_TRUE(s.detached.empty());
  EXPECT_TRUE(s.has_launched(done.owner, "done"));
  // Only retained removals: prune answers 0.
  JournalState t;
  AdmissionRecord keep = admitted(t, reservation("k", 100000, 100, true, "adm"));
  t.records.at(record_key(keep.owner, "k")).reservation_retention_secs = 10;
  EXPECT_EQ(t.prune(110), 1u);
  EXPECT_EQ(t.detached.size(), 1u);
  // The retained record is gone after the default 3600 seconds, but no live record was removed, so
  // the answer is 0.
  EXPECT_EQ(t.prune(110 + 3600), 0u);
  EXPECT_TRUE(t.detached.empty());
}

TEST(JournalRules, DeleteReservation) {
  JournalState s;
  AdmissionRecord free_r = admitted(s, reservation("f", 900));
  // It has no admission id, so the refusal to delete rests on the paid flag alone.
  AdmissionRecord paid_r = admitted(s, reservation("p", 900, 100, true));
  EXPECT_EQ(conflict_text(s.delete_reservation(paid_r).error()),
            "admission conflict: task \"p\" reserves a paid service; its record is evidence and is never deleted");
  ASSERT_TRUE(s.claim_launch(free_r, 100).has_value());
  EXPECT_EQ(conflict_text(s.delete_reservation(free_r).error()),
            "admission conflict: task \"f\" is launched, and only a reservation may be deleted");
  AdmissionRecord g = admitted(s, reservation("g", 900));
  ASSERT_TRUE(s.delete_reservation(g).has_value());
  EXPECT_FALSE(s.get(g.owner, "g").has_value());
  EXPECT_EQ(conflict_text(s.note_attempt(g.owner, "g", AttemptNote{1, "x", {}}).error()),
            "admission conflict: no admission record for task \"g\"");
  ASSERT_TRUE(s.note_attempt(paid_r.owner, "p", AttemptNote{1, "missing_quote", {}}).has_value());
  EXPECT_EQ(s.get(paid_r.owner, "p")->attempts.size(), 1u);
}

TEST(JournalRules, TaskStateOfAdmission) {
  EXPECT_FALSE(task_state_of_admission(AdmissionState::reserved(1)).has_value());
  // Comparing the optional with a plain TaskState also checks that a value is present, because an
  // empty optional equals no value.
  EXPECT_EQ(task_state_of_admission(AdmissionState::paid("q", payer_of(1))), TaskState::interrupted("paid_not_started"));
  EXPECT_EQ(task_state_of_admission(AdmissionState::launched({}, {})), TaskState::interrupted("outcome_unknown"));
  EXPECT_EQ(task_state_of_admission(AdmissionState::reconcile("r", {}, {})),
            TaskState::interrupted("admission_revoked"));
  EXPECT_EQ(task_state_of_admission(AdmissionState::terminal({}, {}, TaskState::completed("x"))),
            TaskState::completed("x"));
}

}  // namespace
}  // namespace orv::a2a::journal

namespace orv::a2a::journal {
namespace {

// What the capacity and clock rules mean, read straight off the records.
uint64_t scanned_in_flight(const JournalState& s, const std::string& service, Time t, const RecordKey* except = nullptr) {
  // Paid and launched records hold a slot whatever the time; terminal and reconcile records hold
  // none. `except` leaves out one key, so a caller can ask whether the others fill the service
  // before that key takes or renews its own slot.
  uint64_t n = 0;
  for (const auto& [k, r] : s.records) {
    if (r.service_id != service || (except && k == *except)) continue;
    switch (r.state.kind) {
      case AdmissionKind::Paid:
      case AdmissionKind::Launched: ++n; break;
      // A reservation that expires at 200 counts at 199 and not at 200, unless a decision is open
      // on it.
      case AdmissionKind::Reserved: n += (r.deciding || r.state.expires_at > t) ? 1 : 0; break;
      default: break;
    }
  }
  return n;
}
Time scanned_service_time(const JournalState& s, const std::string& service, Time now) {
  Time t = now;
  for (const auto& [k, r] : s.records) {
    if (r.service_id == service) t = std::max(t, r.updated_at);
  }
  // The floor outlasts the records that raised it, so deleting or pruning them does not move the
  // service's time back.
  if (auto f = s.slot_floor.find(service); f != s.slot_floor.end()) t = std::max(t, f->second);
  return t;
}

// Random walks over every step (and over edits made behind the steps' back,
// followed by reindex) answer capacity and clock questions exactly as a scan
// of the records does, and a full admission is refused exactly when the
// scan counts the service full.
TEST(JournalRules, IndexedCapacityAndClockMatchAScanOfTheRecords) {
  // The fixed seed makes the walk repeatable, so the step number in a failure message leads back
  // to the same state.
  std::mt19937 rng(20261218);
  auto pick = [&](uint64_t n) { return static_cast<uint64_t>(rng() % n); };
  const std::vector<std::string> services = {"a", "b"};
  JournalState s;
  for (int step = 0; step < 20000; ++step) {
    const std::string service = services[pick(2)];
    // Ten tasks and two owners give only 20 keys, so steps often hit records left by earlier ones,
    // including records that belong to the other service.
    const std::string task = "t" + std::to_string(pick(10));
    const AdmissionOwner owner = AdmissionOwner::peer(pick(2));
    // Times from 90 to 489 jump back and forth between steps, which exercises the rule that a
    // service's time does not go back.
    const Time now = 90 + pick(400);
    const uint64_t limit = pick(7);
    const RecordKey key = record_key(owner, task);
    // get() returns a copy, so `live` still shows the record as it was before the step; the
    // expectations below depend on that.
    auto live = s.get(owner, task);
    switch (pick(12)) {
      case 0:
      case 1: {
        AdmissionRecord r = reservation(task, now + pick(60), now, pick(4) == 0, "adm-" + std::to_string(step), service);
        r.owner = owner;
        // The expected time and load must be taken before admit runs, since admission itself
        // changes the records and the floor.
        const Time t = scanned_service_time(s, service, now);
        const uint64_t before = scanned_in_flight(s, service, t, &key);
        // A free key or a lapsed reservation with the same commitment may take a slot; anything
        // else must come back as Existing, whatever the limit.
        const bool renewable =
            !live || (live->commitment == r.commitment && live->state.kind == AdmissionKind::Reserved &&
                      !(live->deciding || live->state.expires_at > t));
        auto out = s.admit(r, limit, now);
        ASSERT_TRUE(out) << out.error().to_string();
        if (live && live->service_id != service) break;  // a key moved between services: not compared
        if (renewable) {
          // With a limit of 3, three other records in flight mean Full and two mean Admitted. The
          // key's own lapsed reservation is left out of the count.
          EXPECT_EQ(out->kind == AdmitOutcome::Kind::Full, limit == 0 || before >= limit) << step;
        } else {
          EXPECT_EQ(out->kind, AdmitOutcome::Kind::Existing) << step;
        }
        break;
      }
      case 2:
        if (live) {
          const Time t = scanned_service_time(s, live->service_id, now);
          const bool holds = live->state.kind == AdmissionKind::Reserved && (live->deciding || live->state.expires_at > t);
          const uint64_t others = scanned_in_flight(s, live->service_id, t, &key);
          auto opened = s.open_decision(*live, limit, now);
          // Only a lapsed reservation competes for a slot here; one that still holds its slot, or
          // a record of another kind, is not compared. An empty optional inside a successful
          // result is the answer for a full service.
          if (opened && live->state.kind == AdmissionKind::Reserved && !holds) {
            EXPECT_EQ(!*opened, limit == 0 || others >= limit) << step;
          }
        }
        break;
      case 3:
        if (live) s.close_decision(*live);
        break;
      case 4:
        if (live) (void)s.redeem(*live, "q" + std::to_string(step), payer_of(1), now);
        break;
      case 5:
        if (live) (void)s.claim_launch(*live, now);
        break;
      case 6: (void)s.record_outcome(owner, task, TaskState::completed("r"), now); break;
      case 7:
        (void)s.transition(owner, task, {AdmissionKind::Reserved, AdmissionKind::Paid},
                           AdmissionState::reconcile("why", std::nullopt, std::nullopt), now);
        break;
      case 8:
        if (live) (void)s.delete_reservation(*live);
        (void)s.forget(owner, task);
        break;
      case 9:
        // The jump of up to 4999 seconds can outlast the default 3600 for terminal and retained
        // records, but stays far below the 604800 for reservations.
        if (pick(8) == 0) s.prune(now + pick(5000));
        else (void)s.resolve(owner, task, TaskState::failed("x"), now);
        break;
      case 10:
        // Edits behind the steps' back: a removal is noticed by itself, a
        // changed field after reindex().
        if (auto it = s.records.find(key); it != s.records.end()) {
          if (pick(2)) {
            s.records.erase(it);
          } else {
            it->second.deciding = !it->second.deciding;
            it->second.updated_at = now;
            // Flipping the flag and the update time changes what the index was built from. Without
            // this call, the next capacity or clock answer could still reflect the old values.
            s.reindex();
          }
        }
        break;
      case 11: {
        // A copy answers alike and goes its own way.
        JournalState copy = s;
        (void)copy.admit(reservation("copy", now + 10, now, false, std::nullopt, service), 100, now);
        // Checks the copy against its own records; the loop after the switch then shows that
        // admitting into the copy left the original's index untouched.
        EXPECT_EQ(copy.in_flight(service, now), scanned_in_flight(copy, service, now));
        break;
      }
    }
    for (const auto& svc : services) {
      // Reservations in this walk expire at 489 + 59 = 548 at the latest, so 600 and 100000 leave
      // only decided, paid and launched records in the count, while 0 counts even reservations
      // that lapsed long ago.
      for (Time t : {Time(0), Time(100), Time(150), Time(300), Time(600), Time(100000)}) {
        // Stops at the first difference, since later steps would only build on a state that has
        // already diverged.
        ASSERT_EQ(s.in_flight(svc, t), scanned_in_flight(s, svc, t)) << "step " << step << " service " << svc;
        ASSERT_EQ(s.service_time(svc, t), scanned_service_time(s, svc, t)) << "step " << step << " service " << svc;
      }
    }
  }
  // Guards against a walk that ends with nothing stored, where index and scan would agree on zero.
  EXPECT_FALSE(s.records.empty());
}

}  // namespace
}  // namespace orv::a2a::journal
