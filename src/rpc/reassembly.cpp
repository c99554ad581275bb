/*
 * Rebuilds one reply from its pieces while a shared byte count stays within a cap. Whole replies
 * and fragments enter through accept_fragment; fragments go on to accept_fragment_piece, which
 * checks them, reserves the record's size, creates the assembly on the first piece, and finishes
 * it once no piece is missing. Assembly relies on those checks and does not repeat them. Nothing
 * here locks a slot, so its owner must take replies for one call in turn.
 */
#include "rpc/reassembly.h"

#include <algorithm>
#include <cstring>

namespace orv::rpc {
namespace {

// An outcome carries only a view of its reason, so these texts need static storage.
constexpr std::string_view kInvalidEnvelope = "invalid fragment envelope";
constexpr std::string_view kBoundsExceeded = "fragment bounds exceeded";
constexpr std::string_view kInvalidLength = "invalid fragment length";
constexpr std::string_view kBudgetExhausted = "aggregate reassembly budget exhausted";
constexpr std::string_view kInconsistentTotal = "inconsistent fragment total";
constexpr std::string_view kContradictoryDuplicate = "contradictory duplicate fragment";
constexpr std::string_view kMalformedAssembled = "malformed assembled response";
constexpr std::string_view kTrailingAssembled = "trailing assembled response bytes";
constexpr std::string_view kNestedEnvelope = "nested fragment envelope";
constexpr std::string_view kUnfragmentedInterrupted = "unfragmented success interrupted fragments";

AcceptOutcome error(std::string_view reason) { return AcceptOutcome{AcceptOutcome::State::Error, {}, reason}; }
AcceptOutcome complete(RpcResponse r) { return AcceptOutcome{AcceptOutcome::State::Complete, std::move(r), {}}; }

}  // namespace

bool ReassemblyBudget::try_reserve(uint64_t n) noexcept {
  uint64_t cur = used_.load(std::memory_order_acquire);
  for (;;) {
    // Subtracting from the cap avoids an overflowing sum, and testing n first keeps the
    // subtraction from wrapping. With a cap of 100 and 70 in use, 30 still fits and 31 does not.
    if (n > cap_ || cur > cap_ - n) return false;
    if (used_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
}

// The caller must already have reserved total, because the destructor gives that amount back. The
// first piece is only inspected here; put must still store it.
Assembly::Assembly(std::shared_ptr<ReassemblyBudget> budget, uint32_t total, uint16_t first_index,
                   std::span<const uint8_t> first_body)
    : budget_(std::move(budget)),
      total_(total),
      received_((total + kFragmentPiece - 1) / kFragmentPiece, 0),
      remaining_(received_.size()) {
  if (first_index == 0) {
    RpcResponse head;
    auto at = decode_response_head(first_body, head);
    // For example, a 40-byte head announcing 4960 body bytes matches a total of 5000, so skip_
    // becomes 40. On a mismatch skip_ stays 0 and finish decodes the whole record.
    if (at && at->first + at->second == total) {
      skip_ = at->first;
      head_.emplace(std::move(head));
      head_bytes_.assign(first_body.begin(), first_body.begin() + ptrdiff_t(skip_));
    }
  }
  buffer_.reserve(total - skip_);
}

Assembly::~Assembly() { budget_->release(total_); }

Assembly::Put Assembly::put(uint16_t index, std::span<const uint8_t> body) {
  size_t start = size_t{index} * kFragmentPiece;
  if (start < skip_) {
    // Only the first piece holds head bytes (the head lies within it).
    const auto head = body.first(skip_ - start);
    // The buffer lacks the head, so a repeated first piece is checked against the saved copy.
    if (received_[index] && !std::equal(head.begin(), head.end(), head_bytes_.begin() + ptrdiff_t(start)))
      return Put::Contradicts;
    body = body.subspan(head.size());
    start = skip_;
  }
  const size_t at = start - skip_;
  if (received_[index]) {
    return std::memcmp(buffer_.data() + at, body.data(), body.size()) == 0 ? Put::Same : Put::Contradicts;
  }
  // Pieces are whole and apart, and the buffer ends where one does: a piece
  // lands past its end (a gap before it is zeroed then) or inside a gap.
  if (at >= buffer_.size()) {
    // If piece 2 comes first, two pieces' worth of zeros go before it, and pieces 0 and 1 are
    // later copied over them; received_ tells real bytes from filler.
    buffer_.resize(at);
    buffer_.insert(buffer_.end(), body.begin(), body.end());
  } else {
    std::memcpy(buffer_.data() + at, body.data(), body.size());
  }
  received_[index] = 1;
  --remaining_;
  return Put::Stored;
}

AcceptOutcome Assembly::finish() {
  // The constructor already matched head and body length to the total, so this path needs no
  // decode or size check.
  if (head_) {
    RpcResponse r = std::move(*head_);
    r.body = std::move(buffer_);
    if (has_fragment_header(r)) return error(kNestedEnvelope);
    return complete(std::move(r));
  }
  auto rebuilt = RpcResponse::decode_owned(std::move(buffer_));
  if (!rebuilt) return error(kMalformedAssembled);
  if (rebuilt->encoded_size() != total_) return error(kTrailingAssembled);
  if (has_fragment_header(*rebuilt)) return error(kNestedEnvelope);
  return complete(std::move(*rebuilt));
}

AcceptOutcome accept_fragment(AssemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget, RpcResponse response) {
  if (!has_fragment_header(response)) {
    // A failure reply may cut an assembly short, but a plain success in the middle of one is an
    // error.
    if (!slot || response.status != status::kOk) {
      slot.reset();
      return complete(std::move(response));
    }
    return error(kUnfragmentedInterrupted);
  }
  auto env = fragment_envelope(response);
  if (!env) return error(kInvalidEnvelope);
  return accept_fragment_piece(slot, budget, *env, response.body);
}

AcceptOutcome accept_fragment_piece(AssemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget,
                                    FragmentEnvelope envelope, std::span<const uint8_t> body) {
  const FragmentEnvelope* env = &envelope;
  if (env->total == 0 || env->total > kMaxFragmentedRecord) return error(kBoundsExceeded);
  size_t count = (env->total + kFragmentPiece - 1) / kFragmentPiece;
  if (env->index >= count) return error(kBoundsExceeded);
  size_t start = size_t{env->index} * kFragmentPiece;
  // With piece size P and a total of 2P+1, count is 3 and the piece at index 2 must hold exactly 1
  // byte. The index check keeps start below the total, so the subtraction cannot wrap.
  size_t expected = std::min<size_t>(env->total, start + kFragmentPiece) - start;
  if (body.size() != expected) return error(kInvalidLength);
  if (!slot) {
    if (!budget->try_reserve(env->total)) return error(kBudgetExhausted);
    slot = std::make_unique<Assembly>(budget, env->total, env->index, body);
  } else if (slot->total() != env->total) {
    return error(kInconsistentTotal);
  }
  switch (slot->put(env->index, body)) {
    case Assembly::Put::Contradicts: return error(kContradictoryDuplicate);
    case Assembly::Put::Same: return AcceptOutcome{};
    case Assembly::Put::Stored: break;
  }
  if (!slot->whole()) return AcceptOutcome{};
  auto outcome = slot->finish();
  // The outcome already owns the rebuilt data, so the reservation can go back now.
  slot.reset();
  return outcome;
}

}  // namespace orv::rpc
