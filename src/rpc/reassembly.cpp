#include "rpc/reassembly.h"

#include <algorithm>
#include <cstring>

namespace orv::rpc {
namespace {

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
    if (n > cap_ || cur > cap_ - n) return false;
    if (used_.compare_exchange_weak(cur, cur + n, std::memory_order_acq_rel, std::memory_order_acquire)) return true;
  }
}

Assembly::Assembly(std::shared_ptr<ReassemblyBudget> budget, uint32_t total)
    : buffer(total, 0),
      received((total + kFragmentPiece - 1) / kFragmentPiece, 0),
      remaining(received.size()),
      budget_(std::move(budget)),
      total_(total) {}

Assembly::~Assembly() { budget_->release(total_); }

AcceptOutcome accept_fragment(AssemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget, RpcResponse response) {
  if (!has_fragment_header(response)) {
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
  size_t expected = std::min<size_t>(env->total, start + kFragmentPiece) - start;
  if (body.size() != expected) return error(kInvalidLength);
  if (!slot) {
    if (!budget->try_reserve(env->total)) return error(kBudgetExhausted);
    slot = std::make_unique<Assembly>(budget, env->total);
  } else if (slot->total() != env->total) {
    return error(kInconsistentTotal);
  }
  Assembly& a = *slot;
  if (a.received[env->index]) {
    if (std::memcmp(a.buffer.data() + start, body.data(), expected) == 0) return AcceptOutcome{};
    return error(kContradictoryDuplicate);
  }
  std::memcpy(a.buffer.data() + start, body.data(), expected);
  a.received[env->index] = 1;
  if (--a.remaining > 0) return AcceptOutcome{};
  std::vector<uint8_t> bytes = std::move(a.buffer);
  slot.reset();
  size_t total = bytes.size();
  auto rebuilt = RpcResponse::decode_owned(std::move(bytes));
  if (!rebuilt) return error(kMalformedAssembled);
  if (rebuilt->encoded_size() != total) return error(kTrailingAssembled);
  if (has_fragment_header(*rebuilt)) return error(kNestedEnvelope);
  return complete(std::move(*rebuilt));
}

}  // namespace orv::rpc
