/*
 * Checks how response fragments are put back together, and how the memory they reserve is charged
 * and released. The tests cut a reply with encode_response_fragments or build pieces by hand with
 * make_fragment, then feed them through accept_fragment into a slot that draws on a
 * ReassemblyBudget. The outcome is Pending while pieces are missing, Complete with a response, or
 * Error with a reason that is compared word for word. Hand-built pieces follow a 4096-byte cut: a
 * total of 8193 means pieces of 4096, 4096 and 1 bytes.
 */
#include "rpc/reassembly.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace orv::rpc {
namespace {

// The body runs 1, 14, 27 and so on; 13 is odd, so all 256 byte values occur before the pattern
// repeats.
RpcResponse reply_of(size_t n) {
  RpcResponse r;
  r.body.resize(n);
  for (size_t i = 0; i < n; ++i) r.body[i] = static_cast<uint8_t>(i * 13 + 1);
  return r;
}

// One assembly with a budget of its own, so used() shows only what this slot has reserved.
// Successive take calls meet in the same slot.
struct ReassemblyFixture {
  std::shared_ptr<ReassemblyBudget> budget = std::make_shared<ReassemblyBudget>();
  AssemblySlot slot;
  AcceptOutcome take(RpcResponse r) { return accept_fragment(slot, budget, std::move(r)); }
};

// An outcome that is no error gets a text matching no expected reason, so a wrong state shows up
// as a failed comparison.
std::string_view reason_of(const AcceptOutcome& o) {
  return o.state == AcceptOutcome::State::Error ? o.reason : std::string_view("not an error");
}

TEST(RpcReassembly, AnyOrderRebuildsAndFreesTheBudget) {
  // A head well inside the first piece, and one (two large header values)
  // that runs past it.
  RpcResponse small_head = reply_of(100'000);
  small_head.headers.push_back({"x", {1}});
  RpcResponse large_head = reply_of(30'000);
  // Two values of 3000 bytes make the head longer than 6000 bytes, past the 4096 that the first
  // piece holds.
  large_head.headers.push_back({"a", std::vector<uint8_t>(3000, 7)});
  large_head.headers.push_back({"b", std::vector<uint8_t>(3000, 9)});
  for (const RpcResponse& original : {small_head, large_head}) {
    const auto in_order = encode_response_fragments(original);
    // With only two pieces, three of the four orders below would be the same sequence.
    ASSERT_GT(in_order.size(), 2u);
    std::vector<std::vector<RpcResponse>> orders;
    orders.push_back(in_order);
    orders.emplace_back(in_order.rbegin(), in_order.rend());
    // The first piece first, the rest last to first: every later piece
    // lands inside a gap.
    orders.push_back({in_order.front()});
    // rend() - 1 stands at the first piece, which is already in the list; stopping there keeps it
    // from being sent twice.
    orders.back().insert(orders.back().end(), in_order.rbegin(), in_order.rend() - 1);
    // Every other piece, then the ones between.
    orders.emplace_back();
    // Five pieces, for example, arrive as 0, 2, 4, 1, 3.
    for (size_t start : {0, 1})
      for (size_t i = start; i < in_order.size(); i += 2) orders.back().push_back(in_order[i]);
    for (const auto& pieces : orders) {
      ReassemblyFixture f;
      for (size_t i = 0; i + 1 < pieces.size(); ++i) {
        EXPECT_EQ(f.take(pieces[i]).state, AcceptOutcome::State::Pending);
        // The whole encoded size is charged with the first piece to arrive, whichever it is, and
        // later pieces add nothing.
        EXPECT_EQ(f.budget->used(), original.encoded_size());
      }
      auto done = f.take(pieces.back());
      ASSERT_EQ(done.state, AcceptOutcome::State::Complete);
      EXPECT_EQ(done.response, original);
      EXPECT_EQ(f.budget->used(), 0u);
      EXPECT_FALSE(f.slot);
    }
  }
}

TEST(RpcReassembly, Duplicates) {
  // The encoded reply is a little over 10,000 bytes and so needs three pieces. Only two are sent,
  // which keeps the assembly open for the duplicates.
  RpcResponse original = reply_of(10'000);
  original.headers.push_back({"h", {1, 2, 3}});
  const auto pieces = encode_response_fragments(original);
  // A byte of the first piece's head, of its body, and of a later piece;
  // each with the first piece arriving first and last.
  struct Flip {
    size_t piece, byte;
  };
  for (Flip flip : {Flip{0, 2}, Flip{0, 40}, Flip{1, 5}}) {
    for (bool first_first : {true, false}) {
      ReassemblyFixture f;
      std::vector<size_t> order = {0, 1};
      if (!first_first) std::swap(order[0], order[1]);
      for (size_t i : order) EXPECT_EQ(f.take(pieces[i]).state, AcceptOutcome::State::Pending);
      // An exact repeat is tolerated and does not count as the missing piece.
      EXPECT_EQ(f.take(pieces[flip.piece]).state, AcceptOutcome::State::Pending);
      RpcResponse changed = pieces[flip.piece];
      // One flipped bit leaves the envelope and the length as they were, so only a comparison of
      // contents can tell the pieces apart.
      changed.body[flip.byte] ^= 1;
      EXPECT_EQ(reason_of(f.take(changed)), "contradictory duplicate fragment");
    }
  }
}

TEST(RpcReassembly, EnvelopeAndBoundsErrors) {
  auto frag = [](uint32_t total, uint16_t index, size_t len) {
    return make_fragment(FragmentEnvelope{total, index}, std::vector<uint8_t>(len, 0));
  };
  struct Case {
    RpcResponse r;
    std::string_view reason;
  };
  RpcResponse two_headers = frag(8193, 0, 4096);
  two_headers.headers.push_back({"a", {}});
  RpcResponse bad_status = frag(8193, 0, 4096);
  bad_status.status = status::kInternal;
  RpcResponse short_value = frag(8193, 0, 4096);
  short_value.headers[0].value.pop_back();
  // Three bad envelopes come first, then totals and indexes out of range, then wrong lengths. A
  // total of 4096 fits in one piece, so index 1 does not exist; 1,048,577 is one byte over 1 MiB.
  // With a total of 8193, index 2 must hold exactly 1 byte and index 0 exactly 4096.
  std::vector<Case> cases = {
      {two_headers, "invalid fragment envelope"},
      {bad_status, "invalid fragment envelope"},
      {short_value, "invalid fragment envelope"},
      {frag(0, 0, 0), "fragment bounds exceeded"},
      {frag(1'048'577, 0, 4096), "fragment bounds exceeded"},
      {frag(4096, 1, 0), "fragment bounds exceeded"},
      {frag(8193, 2, 2), "invalid fragment length"},
      {frag(8193, 0, 4095), "invalid fragment length"},
  };
  for (const Case& c : cases) {
    ReassemblyFixture f;
    EXPECT_EQ(reason_of(f.take(c.r)), c.reason);
    // A refused first fragment must leave no charge behind.
    EXPECT_EQ(f.budget->used(), 0u);
  }
  ReassemblyFixture f;
  EXPECT_EQ(f.take(frag(8193, 2, 1)).state, AcceptOutcome::State::Pending);
  // This piece would be valid by itself; it fails because the slot was opened with a total of
  // 8193.
  EXPECT_EQ(reason_of(f.take(frag(8194, 0, 4096))), "inconsistent fragment total");
}

TEST(RpcReassembly, BadlyBuiltWholes) {
  // Pieces that carry bytes no response record decodes from.
  std::vector<uint8_t> junk(5000, 0xFF);
  ReassemblyFixture f;
  // The 5000 bytes split into 4096 and 904. The junk is noticed only with the second piece, when
  // the whole can be decoded.
  f.take(make_fragment({5000, 0}, std::span<const uint8_t>(junk).first(4096)));
  EXPECT_EQ(reason_of(f.take(make_fragment({5000, 1}, std::span<const uint8_t>(junk).subspan(4096)))),
            "malformed assembled response");

  // A valid record followed by extra bytes inside `total`.
  std::vector<uint8_t> rec;
  // A body of 4200 bytes makes the record too long for one piece. The total counts the extra byte,
  // so both piece lengths are right and only the check after decoding can object.
  reply_of(4200).encode(rec);
  rec.push_back(0);
  ReassemblyFixture g;
  uint32_t total = static_cast<uint32_t>(rec.size());
  g.take(make_fragment({total, 0}, std::span<const uint8_t>(rec).first(4096)));
  EXPECT_EQ(reason_of(g.take(make_fragment({total, 1}, std::span<const uint8_t>(rec).subspan(4096)))),
            "trailing assembled response bytes");

  // A rebuilt reply that is itself a fragment.
  RpcResponse inner = make_fragment({9000, 0}, std::vector<uint8_t>(4200, 1));
  std::vector<uint8_t> nested;
  inner.encode(nested);
  ReassemblyFixture h;
  total = static_cast<uint32_t>(nested.size());
  h.take(make_fragment({total, 0}, std::span<const uint8_t>(nested).first(4096)));
  EXPECT_EQ(reason_of(h.take(make_fragment({total, 1}, std::span<const uint8_t>(nested).subspan(4096)))),
            "nested fragment envelope");
}

TEST(RpcReassembly, PlainRepliesAroundAnAssembly) {
  auto pieces = encode_response_fragments(reply_of(9000));
  ReassemblyFixture f;
  f.take(pieces[0]);
  // An error reply ends the call even in mid-assembly: it is handed over as it is, and the
  // half-built reply goes together with its charge.
  auto err = f.take(RpcResponse::make(status::kInternal, "boom"));
  ASSERT_EQ(err.state, AcceptOutcome::State::Complete);
  EXPECT_EQ(err.response.status, status::kInternal);
  EXPECT_EQ(f.budget->used(), 0u);

  ReassemblyFixture g;
  g.take(pieces[0]);
  EXPECT_EQ(reason_of(g.take(reply_of(3))), "unfragmented success interrupted fragments");

  ReassemblyFixture plain;
  auto done = plain.take(reply_of(3));
  EXPECT_EQ(done.state, AcceptOutcome::State::Complete);
}

TEST(RpcReassembly, NodeBudgetHoldsEightMebibytes) {
  auto budget = std::make_shared<ReassemblyBudget>();
  std::vector<AssemblySlot> slots(9);
  // Each slot receives just 4096 bytes but reserves its full 1 MiB total, so eight slots use up
  // 8,388,608 bytes and the ninth finds no room.
  auto first = make_fragment({1'048'576, 0}, std::vector<uint8_t>(4096, 0));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(accept_fragment(slots[i], budget, first).state, AcceptOutcome::State::Pending);
  EXPECT_EQ(budget->used(), 8u * 1'048'576);
  EXPECT_EQ(reason_of(accept_fragment(slots[8], budget, first)), "aggregate reassembly budget exhausted");
  // Dropping one slot returns its 1 MiB. The retry would still fail if the refusal above had left
  // a charge.
  slots[0].reset();
  EXPECT_EQ(accept_fragment(slots[8], budget, first).state, AcceptOutcome::State::Pending);
}

}  // namespace
}  // namespace orv::rpc
