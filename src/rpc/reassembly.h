// Rebuilding a unary reply that arrived as fragments. Every assembly of a
// node charges its whole size to one shared byte budget, so many large
// replies at once cannot exhaust memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "rpc/response.h"

namespace orv::rpc {

inline constexpr uint64_t kReassemblyBudgetBytes = 8'388'608;

// Lock-free: reserve is a compare-and-swap, release a subtraction.
class ReassemblyBudget {
 public:
  explicit ReassemblyBudget(uint64_t cap = kReassemblyBudgetBytes) : cap_(cap) {}
  bool try_reserve(uint64_t n) noexcept;
  void release(uint64_t n) noexcept { used_.fetch_sub(n, std::memory_order_acq_rel); }
  uint64_t used() const noexcept { return used_.load(std::memory_order_acquire); }

 private:
  const uint64_t cap_;
  std::atomic<uint64_t> used_{0};
};

struct AcceptOutcome {
  enum class State { Pending, Complete, Error } state = State::Pending;
  RpcResponse response;     // Complete
  std::string_view reason;  // Error: one of the texts below
};

// One reply being rebuilt; gives its bytes back to the budget when it ends.
// Its buffer grows as pieces land and is never zeroed first. When the first
// piece to arrive is the first of the record and holds its whole head, and
// the record is exactly as long as that head says, only the body is kept:
// the rebuilt reply then takes the buffer as its body without moving it.
class Assembly {
 public:
  // `first_index` and `first_body`: the first piece to arrive, which
  // decides what is kept (put it next, as every piece).
  Assembly(std::shared_ptr<ReassemblyBudget> budget, uint32_t total, uint16_t first_index,
           std::span<const uint8_t> first_body);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  uint32_t total() const { return total_; }
  enum class Put : uint8_t { Stored, Same, Contradicts };
  // One piece of the record at `index`, of the length the envelope allows.
  Put put(uint16_t index, std::span<const uint8_t> body);
  bool whole() const { return remaining_ == 0; }
  // Once complete: the rebuilt reply, or why it is none.
  AcceptOutcome finish();

 private:
  std::shared_ptr<ReassemblyBudget> budget_;
  uint32_t total_;
  // Record bytes before the buffer's first byte: the head, when only the
  // body is kept (its status and headers are then in `head_`).
  size_t skip_ = 0;
  std::optional<RpcResponse> head_;
  std::vector<uint8_t> head_bytes_;
  std::vector<uint8_t> buffer_;
  std::vector<uint8_t> received_;
  size_t remaining_ = 0;
};

// The assembly field of one pending call; empty until a fragment arrives.
using AssemblySlot = std::unique_ptr<Assembly>;

// Takes one reply of a call that may receive fragments; changes `slot` in
// place. On Error the caller ends the call, which drops the assembly.
AcceptOutcome accept_fragment(AssemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget, RpcResponse response);
// The same for a reply known to be a fragment with a well-formed envelope,
// its body read in place (copied only into the assembly).
AcceptOutcome accept_fragment_piece(AssemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget,
                                    FragmentEnvelope envelope, std::span<const uint8_t> body);

}  // namespace orv::rpc
