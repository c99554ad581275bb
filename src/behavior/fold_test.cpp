/*
 * Exercises the fold from two sides: signed envelope bytes go through FoldHandler::apply_wire or
 * the registry, and ready-made envelopes go straight into Fold::apply. The small helpers at the
 * top build keys, payloads, envelopes and encoded bytes, and the tests then compare outcomes,
 * error texts, counters and the revision. Timing tests move a ManualClock by hand and call
 * sweep_expired themselves, so their deadlines are exact to the nanosecond. One test runs the
 * periodic task on a real runtime and has to wait for it. Each test builds its own folds, so they
 * can run in any order.
 */
#include "behavior/fold.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "behavior/fold_expiry.h"
#include "common/runtime.h"

namespace orv::behavior {
namespace {

using identity::EntityKeypair;

// The seed is n repeated 32 times, so the same n gives the same identity in every test, and key(1)
// and key(2) are two different publishers.
EntityKeypair key(uint8_t n) {
  std::array<uint8_t, 32> seed{};
  seed.fill(n);
  return EntityKeypair::from_seed(std::span<const uint8_t, 32>(seed));
}

// The class id keeps its default, so two of these from one publisher meet in the same fold entry.
// Tests that want separate entries set class_id themselves.
CapabilityEntry cap_entry(std::vector<std::string> tags = {"gpu-box"}) {
  CapabilityEntry e;
  e.tags = std::move(tags);
  return e;
}

// Returns an unsigned envelope. Fold::apply takes it as it is, while the wire path needs
// signed_bytes to sign it first.
FoldEnvelope envelope(FoldPayload payload, uint64_t publisher, uint64_t generation,
                      std::optional<uint32_t> ttl = std::nullopt) {
  FoldEnvelope e;
  e.payload = std::move(payload);
  // The kind is derived from the payload alternative so that the two agree; anything that is
  // neither a capability nor a reservation counts as an island. A test that needs a mismatch
  // overwrites the field afterwards.
  e.kind = static_cast<uint16_t>(std::holds_alternative<CapabilityEntry>(e.payload)     ? FoldKind::Capability
                                 : std::holds_alternative<ReservationRecord>(e.payload) ? FoldKind::Resource
                                                                                        : FoldKind::Island);
  e.publisher = publisher;
  e.generation = generation;
  // An absent ttl and a ttl of 0 are different cases: absent gives the fold's default lifetime (30
  // s for capabilities below), 0 expires at the very next sweep.
  e.ttl_secs = ttl;
  return e;
}

// Encodes whatever signature the envelope holds, so forged ones can be sent too. The check is an
// EXPECT because the ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> bytes_of(const FoldEnvelope& e) {
  std::vector<uint8_t> out;
  EXPECT_TRUE(codec::encode(e, out));
  return out;
}

// Takes the envelope by value, so signing changes a copy and one envelope can be signed by several
// keys. The publisher field stays as the caller set it, which the sender mismatch checks rely on.
std::vector<uint8_t> signed_bytes(FoldEnvelope e, const EntityKeypair& k) {
  e.sign(k);
  return bytes_of(e);
}

// Turns success and failure into one comparable string. Successes print the number of the
// ApplyOutcome: below, 0 is a first insertion and 2 a stale repeat.
std::string wire_outcome(FoldHandler& h, std::span<const uint8_t> bytes, const identity::EntityId& sender) {
  auto r = h.apply_wire(bytes, sender);
  if (r) return "outcome " + std::to_string(static_cast<int>(*r));
  return r.error().message;
}

struct Clocked {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
};

TEST(BehaviorFoldWire, RefusalsCarryTheirTexts) {
  const auto k = key(1);
  Fold cap(FoldKind::Capability);
  Fold island(FoldKind::Island);
  FoldHandler cap_h(cap), island_h(island);
  const auto good = envelope(cap_entry(), k.node_id(), 1);

  // One byte short and one byte long. The filler is 7 rather than 0 so that the all-zero check
  // cannot be what refuses them.
  for (size_t len : {63u, 65u}) {
    auto e = good;
    e.signature.assign(len, 7);
    auto r = cap_h.apply_wire(bytes_of(e), k.entity_id());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, FoldWireErrorKind::SignatureLength);
    EXPECT_EQ(r.error().value, len);
    EXPECT_EQ(r.error().message, "signature length " + std::to_string(len) + " != expected 64");
  }
  auto zero = good;
  zero.signature.assign(64, 0);
  // Refused before any verification: even a sender that is no key at all.
  EXPECT_EQ(wire_outcome(cap_h, bytes_of(zero), identity::EntityId{}),
            "placeholder (all-zero) signature reached the dispatch path");

  // The capability bytes are read with the island layout and run out early. The answer is a decode
  // failure, not a kind mismatch, because the kind is compared only once decoding has succeeded.
  EXPECT_EQ(wire_outcome(island_h, signed_bytes(good, k), k.entity_id()),
            "wire decode failed: Hit the end of buffer, expected more data");
  auto as_island = good;
  as_island.payload = IslandRecord{7, {1}, k.node_id(), {}, 0.5f, 10};
  // Only the first 19 characters, the length of "wire decode failed:", are compared, so the test
  // does not depend on which decoding error the foreign layout runs into.
  EXPECT_EQ(wire_outcome(cap_h, signed_bytes(as_island, k), k.entity_id()).substr(0, 19), "wire decode failed:");
  // Correctly signed envelopes of other kinds read with the island layout:
  // the island handler refuses their kind, each written as 0x and four
  // digits, kind 0 too.
  const std::pair<uint16_t, const char*> kinds[] = {
      {1, "envelope kind 0x0001 does not match expected 0x0004"},
      {3, "envelope kind 0x0003 does not match expected 0x0004"},
      {0, "envelope kind 0x0000 does not match expected 0x0004"},
  };
  // The kind is changed before signing, so the signature covers it, and the payload stays an
  // island record, so decoding succeeds. That leaves the kind as the only reason to refuse.
  for (const auto& [kind, text] : kinds) {
    auto other_kind = as_island;
    other_kind.kind = kind;
    EXPECT_EQ(wire_outcome(island_h, signed_bytes(other_kind, k), k.entity_id()), text);
  }

  const auto other = key(2);
  // Both calls send the same bytes, which name k as publisher but are signed by the other key.
  // With the other key as sender the node ids differ; with k as sender they match and the
  // signature check fails instead.
  EXPECT_EQ(wire_outcome(cap_h, signed_bytes(good, other), other.entity_id()),
            "envelope node_id " + std::to_string(k.node_id()) + " does not match publisher node_id " +
                std::to_string(other.node_id()));
  EXPECT_EQ(wire_outcome(cap_h, signed_bytes(good, other), k.entity_id()), "signature verification failed");
  identity::EntityId identity_point;
  identity_point.bytes[0] = 1;  // the neutral element: not a usable key
  EXPECT_EQ(wire_outcome(cap_h, signed_bytes(good, k), identity_point),
            "publisher public key bytes are not a valid Ed25519 point");

  // This envelope is well formed and correctly signed, so it gets as far as the fold, which
  // refuses generation 0. The wire path puts "apply rejected: " in front of the fold's own text.
  auto gen0 = envelope(cap_entry(), k.node_id(), 0);
  EXPECT_EQ(wire_outcome(cap_h, signed_bytes(gen0, k), k.entity_id()),
            "apply rejected: invalid generation 0 from publisher " + std::to_string(k.node_id()));
  // The earlier refusals happened before the fold was reached and left its counter alone, so this
  // is the first rejection it counts.
  EXPECT_EQ(cap.stats().rejected, 1u);
  EXPECT_EQ(cap.apply(envelope(cap_entry(), 42, 0)).error().message, "invalid generation 0 from publisher 42");
  EXPECT_EQ(cap.stats().rejected, 2u);
  // Nothing but the generation-0 rejections touched the fold.
  EXPECT_EQ(cap.len(), 0u);
  EXPECT_EQ(cap.revision(), 0u);
  EXPECT_EQ(cap.stats().inserted, 0u);

  // Bytes after a complete envelope are ignored: with one extra byte at the end it is still
  // inserted. Sending the same generation again is then stale and leaves the revision at 1.
  auto trailing = signed_bytes(good, k);
  trailing.push_back(0xAB);
  EXPECT_EQ(wire_outcome(cap_h, trailing, k.entity_id()), "outcome 0");
  EXPECT_EQ(wire_outcome(cap_h, signed_bytes(good, k), k.entity_id()), "outcome 2");
  EXPECT_EQ(cap.revision(), 1u);
}

TEST(BehaviorFoldWire, DecodeRefusals) {
  const auto k = key(1);
  Fold cap(FoldKind::Capability);
  FoldHandler h(cap);
  auto bad_state = envelope(cap_entry(), k.node_id(), 1);
  // The encoder writes the out-of-range state unchanged and the signature covers it, so it is the
  // decoder that has to refuse it.
  std::get<CapabilityEntry>(bad_state.payload).state = static_cast<EntryState>(7);
  EXPECT_EQ(wire_outcome(h, signed_bytes(bad_state, k), k.entity_id()), "wire decode failed: Deserialization failed");

  Fold res(FoldKind::Resource);
  FoldHandler rh(res);
  // Publisher 1 keeps every varint before the ttl one byte long (decoding
  // fails before the publisher is compared).
  auto reservation = envelope(ReservationRecord{5, {}}, 1, 1);
  auto bytes = signed_bytes(reservation, k);
  // island 5, then the variant index: 3 is out of range.
  const size_t variant_at = bytes.size() - 1 - 64 - 1;
  // The position is counted from the end: 64 signature bytes, one byte for their length, then the
  // variant index. That index is the payload's last byte because a free reservation carries no
  // further fields.
  bytes[variant_at] = 3;
  EXPECT_EQ(wire_outcome(rh, bytes, k.entity_id()), "wire decode failed: Deserialization failed");
  // Puts the valid index back so that the ttl presence byte, which may only be 0 or 1, is the one
  // remaining fault.
  bytes[variant_at] = 0;
  bytes[5] = 2;  // the ttl presence byte
  EXPECT_EQ(wire_outcome(rh, bytes, k.entity_id()),
            "wire decode failed: Found an Option discriminant that wasn't 0 or 1");
}

// The registry reads a varint kind from the front of the bytes to choose a handler. Input from
// which no 16-bit kind can be read is NoKind; a readable kind without a handler is UnknownKind and
// reports the number.
TEST(BehaviorFoldWire, RegistryDispatch) {
  NodeFolds folds;
  const auto k = key(3);
  auto none = folds.registry.dispatch({}, k.entity_id());
  EXPECT_EQ(none.error().kind, FoldWireErrorKind::NoKind);
  // The high bit announces another byte, but the input ends here.
  const uint8_t truncated[] = {0x80};
  EXPECT_EQ(folds.registry.dispatch(truncated, k.entity_id()).error().kind, FoldWireErrorKind::NoKind);
  // Seven bits per byte give 127 + 127 * 128 + 4 * 16384 = 81919, which is more than the 65535 a
  // 16-bit kind can hold.
  const uint8_t too_wide[] = {0xff, 0xff, 0x04};
  EXPECT_EQ(folds.registry.dispatch(too_wide, k.entity_id()).error().kind, FoldWireErrorKind::NoKind);
  const uint8_t kind2[] = {0x02, 0x00};
  auto unknown = folds.registry.dispatch(kind2, k.entity_id());
  EXPECT_EQ(unknown.error().kind, FoldWireErrorKind::UnknownKind);
  EXPECT_EQ(unknown.error().value, 2u);

  auto island = envelope(IslandRecord{9, {1, 2}, k.node_id(), {"model:ab"}, 0.25f, 100}, k.node_id(), 1);
  EXPECT_EQ(*folds.registry.dispatch(signed_bytes(island, k), k.entity_id()), ApplyOutcome::Inserted);
  EXPECT_EQ(folds.island.len(), 1u);
  auto stats = folds.registry.stats();
  ASSERT_EQ(stats.size(), 3u);
  EXPECT_EQ(stats[0].name, "fold:cap:");
  EXPECT_EQ(stats[1].name, "fold:res:");
  EXPECT_EQ(stats[2].name, "fold:island:");
  EXPECT_EQ(stats[2].kind, 4);
  EXPECT_EQ(stats[2].applied, 1u);
  EXPECT_FALSE(stats[2].observer_installed);
  folds.island.set_observer([] {});
  // The statistics are fetched again because the vector above was filled before the observer was
  // installed.
  EXPECT_TRUE(folds.registry.stats()[2].observer_installed);
}

// Capability entries are told apart by publisher and class, and only a higher generation replaces
// one. Island entries are told apart by island id, and the first host keeps the island.
TEST(BehaviorFold, CapabilityAndIslandRules) {
  Fold cap(FoldKind::Capability);
  EXPECT_EQ(*cap.apply(envelope(cap_entry(), 5, 3)), ApplyOutcome::Inserted);
  EXPECT_EQ(*cap.apply(envelope(cap_entry(), 5, 3)), ApplyOutcome::Stale);
  EXPECT_EQ(*cap.apply(envelope(cap_entry(), 5, 2)), ApplyOutcome::Stale);
  EXPECT_EQ(*cap.apply(envelope(cap_entry(), 5, 4)), ApplyOutcome::Replaced);
  auto s = cap.stats();
  EXPECT_EQ(s.entries, 1u);
  EXPECT_EQ(s.inserted, 1u);
  EXPECT_EQ(s.replaced, 1u);
  // Both stale applies count as rejected, and applied counts them as well: 1 inserted + 1 replaced
  // + 2 stale = 4. The revision moves only for the two that changed something.
  EXPECT_EQ(s.rejected, 2u);
  EXPECT_EQ(s.applied, 4u);
  EXPECT_EQ(cap.revision(), 2u);
  // Another class of the same publisher is another entry.
  auto other_class = cap_entry();
  other_class.class_id = 9;
  // Generation 1 is accepted although class 0 or whatever the default is already stands at 4,
  // because generations are compared within one entry only.
  EXPECT_EQ(*cap.apply(envelope(other_class, 5, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(cap.len(), 2u);

  Fold island(FoldKind::Island);
  // Every record is for island 1, so all of them compete for one entry and differ only in host and
  // load.
  auto rec = [](uint64_t host, float load = 0.5f) { return IslandRecord{1, {}, host, {}, load, 0}; };
  EXPECT_EQ(*island.apply(envelope(rec(10), 10, 1)), ApplyOutcome::Inserted);
  EXPECT_EQ(*island.apply(envelope(rec(11), 11, 5)), ApplyOutcome::Stale);  // first host keeps it
  EXPECT_EQ(*island.apply(envelope(rec(10), 10, 1)), ApplyOutcome::Stale);
  EXPECT_EQ(*island.apply(envelope(rec(10), 10, 2)), ApplyOutcome::Replaced);
  EXPECT_EQ(*island.apply(envelope(rec(12), 10, 3)), ApplyOutcome::Stale);  // host is not the publisher
  // Generation 4 is newer than the stored 2 and the host is the publisher, so the load that is not
  // finite is the only thing that makes these two stale.
  EXPECT_EQ(*island.apply(envelope(rec(10, NAN), 10, 4)), ApplyOutcome::Stale);
  EXPECT_EQ(*island.apply(envelope(rec(10, INFINITY), 10, 4)), ApplyOutcome::Stale);
  // An empty fold has no entry to lose against, so this shows that the host must be the publisher
  // for a first insertion too.
  Fold fresh(FoldKind::Island);
  EXPECT_EQ(*fresh.apply(envelope(rec(12), 10, 1)), ApplyOutcome::Stale);
}

// Runs a table of ownership changes on one island. P over P is a publisher updating its own entry,
// which needs a generation above 5. P over Q is a takeover, where generations do not count (1
// replaces 5) and the stored state decides.
TEST(BehaviorFold, ResourceRules) {
  using S = ReservationState::Kind;
  const uint64_t P = 100, Q = 200;
  const ReservationState kFree{S::Free, 0, 0};
  auto reserved = [](uint64_t holder, uint64_t until) { return ReservationState{S::Reserved, holder, until}; };
  auto held = [](uint64_t holder) { return ReservationState{S::Held, holder, 0}; };
  auto clock = std::make_shared<ManualClock>(1'000'000'000, 5'000'000'000'000);  // wall 5,000,000,000 us
  // Reservation ends are wall-clock microseconds. An end of now_us + 1 still blocks another
  // publisher, while an end equal to now_us has already lapsed.
  const uint64_t now_us = 5'000'000'000;
  struct Row {
    const char* name;
    std::optional<std::pair<uint64_t, ReservationState>> existing;  // publisher, state (generation 5)
    uint64_t publisher, generation;
    ReservationState incoming;
    ApplyOutcome expected;
  };
  const Row rows[] = {
      {"no entry", std::nullopt, P, 1, kFree, ApplyOutcome::Inserted},
      {"own, not newer", std::pair{P, kFree}, P, 5, held(P), ApplyOutcome::Stale},
      {"own free over free", std::pair{P, kFree}, P, 6, kFree, ApplyOutcome::Stale},
      {"own free over reserved", std::pair{P, reserved(P, 1)}, P, 6, kFree, ApplyOutcome::Replaced},
      {"own free over held", std::pair{P, held(P)}, P, 6, kFree, ApplyOutcome::Replaced},
      {"own held by self", std::pair{P, kFree}, P, 6, held(P), ApplyOutcome::Replaced},
      {"own held by other", std::pair{P, kFree}, P, 6, held(Q), ApplyOutcome::Stale},
      {"own reserved for other", std::pair{P, kFree}, P, 6, reserved(Q, 1), ApplyOutcome::Stale},
      {"own reserved over held", std::pair{P, held(P)}, P, 6, reserved(P, 1), ApplyOutcome::Stale},
      {"own reserved over free", std::pair{P, kFree}, P, 6, reserved(P, 1), ApplyOutcome::Replaced},
      {"own reserved over reserved", std::pair{P, reserved(P, 1)}, P, 6, reserved(P, 2), ApplyOutcome::Replaced},
      {"other over free", std::pair{Q, kFree}, P, 1, held(Q), ApplyOutcome::Replaced},
      {"other over held", std::pair{Q, held(Q)}, P, 9, reserved(P, 1), ApplyOutcome::Stale},
      {"other over reserved before its end", std::pair{Q, reserved(Q, now_us + 1)}, P, 1, reserved(P, 1),
       ApplyOutcome::Stale},
      {"other over reserved at its end", std::pair{Q, reserved(Q, now_us)}, P, 1, reserved(P, 1),
       ApplyOutcome::Replaced},
      {"other over lapsed reservation, not reserving", std::pair{Q, reserved(Q, 1)}, P, 1, held(P),
       ApplyOutcome::Stale},
      {"other over lapsed reservation, reserving for another", std::pair{Q, reserved(Q, 1)}, P, 1, reserved(Q, 1),
       ApplyOutcome::Stale},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // Each row gets a fresh fold, so no row sees another's entry. The clock is shared but never
    // advanced, so now_us holds for all of them.
    Fold f(FoldKind::Resource, clock);
    if (r.existing) {
      ASSERT_EQ(*f.apply(envelope(ReservationRecord{1, r.existing->second}, r.existing->first, 5)),
                ApplyOutcome::Inserted);
    }
    EXPECT_EQ(*f.apply(envelope(ReservationRecord{1, r.incoming}, r.publisher, r.generation)), r.expected);
  }
  Fold f(FoldKind::Resource, clock);
  EXPECT_EQ(f.holder_of(1), std::nullopt);
  ASSERT_TRUE(f.apply(envelope(ReservationRecord{1, reserved(Q, 9)}, Q, 1)));
  // The reservation ended at 9 us, long before the clock's 5,000,000,000 us, yet Q is still
  // reported: holder_of answers from the stored state and does not look at the end.
  EXPECT_EQ(f.holder_of(1), Q);
  ASSERT_TRUE(f.apply(envelope(ReservationRecord{1, kFree}, Q, 2)));
  EXPECT_EQ(f.holder_of(1), std::nullopt);
  // A lookup is counted whether or not it finds a holder; two of these three found none.
  EXPECT_EQ(f.stats().lookups, 3u);
}

// Three entries with deadlines 0, 10 and 30 s after the start, swept just before, at and after
// those instants.
TEST(BehaviorFoldExpiry, TimesToLive) {
  auto clock = std::make_shared<ManualClock>();
  Fold f(FoldKind::Capability, clock);
  ASSERT_TRUE(f.apply(envelope(cap_entry(), 1, 1)));                  // 30 s
  ASSERT_TRUE(f.apply(envelope(cap_entry(), 2, 1, uint32_t{0})));     // gone at the next sweep
  ASSERT_TRUE(f.apply(envelope(cap_entry(), 3, 1, uint32_t{10})));    // exactly at 10 s
  std::weak_ptr<FoldCore> weak = f.core();
  // With a ttl of 0 the deadline is the current instant, so the entry goes without the clock
  // moving.
  EXPECT_EQ(sweep_expired(weak).removed, 1u);
  clock->advance_ns(10'000'000'000);
  EXPECT_EQ(sweep_expired(weak).removed, 1u);  // expires_at == now is removed
  const uint64_t rev = f.revision();
  EXPECT_EQ(sweep_expired(weak).removed, 0u);
  EXPECT_EQ(f.revision(), rev);  // nothing removed, no bump
  // 10 s plus 19,999,999,999 ns is one nanosecond short of the 30 s default, so nothing may go
  // yet; the single nanosecond added next makes it due.
  clock->advance_ns(19'999'999'999);
  EXPECT_EQ(sweep_expired(weak).removed, 0u);
  clock->advance_ns(1);
  EXPECT_EQ(sweep_expired(weak).removed, 1u);
  EXPECT_EQ(f.len(), 0u);
  // Assigning a new fold drops the old core, and the weak pointer taken from it can no longer be
  // locked.
  f = Fold(FoldKind::Capability);
  EXPECT_TRUE(sweep_expired(weak).fold_gone);

  // A deadline past the end of the clock saturates instead of wrapping into
  // the past.
  auto late = std::make_shared<ManualClock>(UINT64_MAX - 5'000'000'000);
  Fold g(FoldKind::Capability, late);
  ASSERT_TRUE(g.apply(envelope(cap_entry(), 4, 1, uint32_t{10})));
  g.read([](const FoldEntries& entries) { EXPECT_EQ(entries.begin()->second.expires_at_ns, UINT64_MAX); });
  // Now one second before the end of the clock. A deadline that had wrapped would be 4,999,999,999
  // ns and long past, so the sweep would have removed the entry.
  late->advance_ns(4'000'000'000);
  EXPECT_EQ(sweep_expired(g.core()).removed, 0u);
}

TEST(BehaviorFoldExpiry, ThreeThousandInOneTick) {
  auto clock = std::make_shared<ManualClock>();
  Fold f(FoldKind::Capability, clock);
  for (uint64_t p = 1; p <= 3000; ++p) {
    // Every entry carries hardware.gpu, so a single index query at the end can show whether any of
    // them was left behind.
    ASSERT_TRUE(f.apply(envelope(cap_entry({"t:" + std::to_string(p % 7), "hardware.gpu"}), p, 1, uint32_t{5})));
  }
  // One more that outlives the others but is replaced between a scan and
  // its removal: it must survive with its new expiry.
  ASSERT_TRUE(f.apply(envelope(cap_entry(), 5000, 1, uint32_t{5})));
  const uint64_t rev = f.revision();
  // One second past the 5 s deadlines. The replacement made during the sweep is stamped from this
  // instant and so expires at 11 s.
  clock->advance_ns(6'000'000'000);
  bool replaced = false;
  auto report = sweep_expired(f.core(), [&] {
    // The hook runs after each scan, but generation 2 can replace only once; a second try would be
    // stale and fail the assertion.
    if (!replaced) {
      replaced = true;
      ASSERT_EQ(*f.apply(envelope(cap_entry(), 5000, 2, uint32_t{5})), ApplyOutcome::Replaced);
    }
  });
  EXPECT_EQ(report.removed, 3000u);
  ASSERT_EQ(report.batches.size(), 3u);
  EXPECT_EQ(report.batches[0], 1024u);
  EXPECT_EQ(report.batches[1], 1024u);
  // 952 left, or 953 when the replaced entry was in the first batch.
  EXPECT_GE(report.batches[2], 952u);
  EXPECT_LE(report.batches[2], 953u);
  EXPECT_EQ(f.revision(), rev + 2);  // the replacement, then one bump for the sweep
  EXPECT_EQ(f.len(), 1u);
  auto s = f.stats();
  // Only entries really removed count as expired, so the one that was replaced in time is missing
  // from the total.
  EXPECT_EQ(s.expired, 3000u);
  EXPECT_EQ(s.entries, 1u);
  // The index forgot them all.
  f.read_indexed([](const FoldEntries& entries, const CapabilityIndex& index) {
    CapabilityIndexQuery q;
    q.required_tags = {"hardware.gpu"};
    // The surviving entry is tagged gpu-box, so an empty result is right even though the fold
    // still holds one entry.
    EXPECT_TRUE(index.query(entries, q).get().empty());
  });
}

TEST(BehaviorFoldExpiry, BatchesOfAnExactExpiry) {
  auto clock = std::make_shared<ManualClock>();
  Fold f(FoldKind::Island, clock);
  // Each island id is its own entry, so one publisher can insert all 3000 with the same
  // generation.
  for (uint64_t i = 1; i <= 3000; ++i) ASSERT_TRUE(f.apply(envelope(IslandRecord{i, {}, 7, {}, 0, 0}, 7, 1, 0u)));
  auto report = sweep_expired(f.core());
  EXPECT_EQ(report.batches, (std::vector<uint32_t>{1024, 1024, 952}));
  // 3000 insertions and a single bump for the sweep, although it took three batches.
  EXPECT_EQ(f.revision(), 3001u);
  EXPECT_EQ(f.stats().entries, 0u);
}

TEST(BehaviorFoldExpiry, TaskRunsOnTheRuntimeAndStops) {
  RuntimeOptions options;
  options.thread_name = "fold-expiry";
  options.worker_threads = 1;
  auto rt = Runtime::create(options);
  ASSERT_TRUE(rt);
  Fold f(FoldKind::Capability);
  ASSERT_TRUE(f.apply(envelope(cap_entry(), 1, 1, uint32_t{0})));
  {
    // The task lives in an inner scope so that its destructor stops it before the next entry is
    // applied.
    auto task = FoldExpiryTask::start(**rt, f);
    // The first sweep comes a period after the start; allow a loaded machine
    // plenty of time.
    for (int i = 0; i < 600 && f.len() != 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The loop above polls for at most 600 * 50 ms = 30 s, against a sweep period of 500 ms.
    EXPECT_EQ(f.len(), 0u);
  }
  // The stopped task touches nothing more.
  ASSERT_TRUE(f.apply(envelope(cap_entry(), 2, 1, uint32_t{0})));
  (*rt)->shutdown();
  // The entry's ttl of 0 has run out, but len still counts it: an expired entry stays until a
  // sweep takes it.
  EXPECT_EQ(f.len(), 1u);
}

}  // namespace
}  // namespace orv::behavior

namespace orv::behavior {
namespace {

TEST(BehaviorFold, RemovingAPublisherTakesOnlyItsEntriesAndWakesOnce) {
  Fold f(FoldKind::Capability);
  auto entry = [](uint64_t class_id, std::vector<std::string> tags) {
    CapabilityEntry e = cap_entry(std::move(tags));
    e.class_id = class_id;
    return e;
  };
  ASSERT_TRUE(f.apply(envelope(entry(1, {"hardware.gpu"}), 5, 1)));
  ASSERT_TRUE(f.apply(envelope(entry(2, {"hardware.gpu"}), 5, 1)));
  ASSERT_TRUE(f.apply(envelope(entry(1, {"hardware.gpu"}), 6, 1)));
  // Subscribed after the three insertions, so the wake-up checked below has to come from the
  // removal.
  auto watch = f.revision_watch().subscribe();
  const uint64_t rev = f.revision();
  EXPECT_EQ(f.remove_publisher(5), 2u);
  // Two entries went, but the revision moved once, so watchers wake once for the whole removal.
  EXPECT_EQ(f.revision(), rev + 1);
  EXPECT_TRUE(watch.try_receive());
  EXPECT_EQ(f.len(), 1u);
  EXPECT_EQ(f.stats().entries, 1u);
  f.read_indexed([](const FoldEntries& entries, const CapabilityIndex& index) {
    CapabilityIndexQuery q;
    q.required_tags = {"hardware.gpu"};
    // Publisher 6 has the same tag and must still be found: the removal takes only publisher 5's
    // keys out of the index.
    EXPECT_EQ(index.query(entries, q).get().size(), 1u);
  });
  // A publisher with nothing in the fold changes nothing.
  EXPECT_EQ(f.remove_publisher(5), 0u);
  EXPECT_EQ(f.remove_publisher(99), 0u);
  EXPECT_EQ(f.revision(), rev + 1);
}


// take_publisher removes a publisher's entries and hands them to the caller, and put_back restores
// them. An entry is left out if its key has been filled again or its deadline has passed in the
// meantime.
TEST(BehaviorFold, EntriesTakenFromAPublisherGoBackUnlessRepublishedOrExpired) {
  auto clock = std::make_shared<ManualClock>();
  Fold f(FoldKind::Capability, clock);
  auto entry = [](uint64_t class_id, std::string tag) {
    CapabilityEntry e = cap_entry({std::move(tag)});
    e.class_id = class_id;
    return e;
  };
  // Counts matches through the capability index rather than the entry map, so it shows that the
  // index follows when entries leave and return.
  auto found = [&](std::string tag) {
    return f.read_indexed([&](const FoldEntries& entries, const CapabilityIndex& index) {
      CapabilityIndexQuery q;
      q.required_tags = {std::move(tag)};
      return index.query(entries, q).get().size();
    });
  };
  ASSERT_TRUE(f.apply(envelope(entry(1, "hardware.gpu"), 5, 1)));                 // 30 s
  ASSERT_TRUE(f.apply(envelope(entry(2, "hardware.tpu"), 5, 1, uint32_t{10})));   // 10 s
  ASSERT_TRUE(f.apply(envelope(entry(3, "hardware.npu"), 5, 1)));
  auto taken = f.take_publisher(5);
  ASSERT_EQ(taken.size(), 3u);
  EXPECT_EQ(f.len(), 0u);
  EXPECT_EQ(found("hardware.gpu"), 0u);
  // Meanwhile the publisher published class 3 again, and class 2's lifetime ran out.
  ASSERT_TRUE(f.apply(envelope(entry(3, "hardware.fpga"), 5, 2)));
  // Exactly class 2's 10 s deadline. As in a sweep, a deadline equal to now counts as expired.
  clock->advance_ns(10'000'000'000);
  const uint64_t rev = f.revision();
  // Of the three taken, only class 1 goes back: class 2 has expired, and class 3 is now held by
  // the newer generation. The revision moves once.
  EXPECT_EQ(f.put_back(5, std::move(taken)), 1u);
  EXPECT_EQ(f.revision(), rev + 1);
  EXPECT_EQ(f.len(), 2u);
  EXPECT_EQ(f.stats().entries, 2u);
  EXPECT_EQ(found("hardware.gpu"), 1u);
  EXPECT_EQ(found("hardware.tpu"), 0u);
  // The old class 3 tag must stay gone while the new one is found, so put_back has overwritten
  // neither the entry nor its index keys.
  EXPECT_EQ(found("hardware.npu"), 0u);
  EXPECT_EQ(found("hardware.fpga"), 1u);
  // What went back is the publisher's again: a removal takes it.
  EXPECT_EQ(f.remove_publisher(5), 2u);
}

}  // namespace
}  // namespace orv::behavior
