// Rebuilding a unary reply that arrived as fragments. Every assembly of a
// node charges its whole size to one shared byte budget, so many large
// replies at once cannot exhaust memory.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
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

// One reply being rebuilt; gives its bytes back to the budget when it ends.
class Assembly {
 public:
  Assembly(std::shared_ptr<ReassemblyBudget> budget, uint32_t total);
  ~Assembly();
  Assembly(const Assembly&) = delete;
  Assembly& operator=(const Assembly&) = delete;

  uint32_t total() const { return total_; }
  std::vector<uint8_t> buffer;
  std::vector<uint8_t> received;
  size_t remaining = 0;

 private:
  std::shared_ptr<ReassemblyBudget> budget_;
  uint32_t total_;
};

// The assembly field of one pending call; empty until a fragment arrives.
using AssemblySlot = std::unique_ptr<Assembly>;

struct AcceptOutcome {
  enum class State { Pending, Complete, Error } state = State::Pending;
  RpcResponse response;     // Complete
  std::string_view reason;  // Error: one of the texts below
};

// Takes one reply of a call that may receive fragments; changes `slot` in
// place. On Error the caller ends the call, which drops the assembly.
AcceptOutcome accept_fragment(AssemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget, RpcResponse response);
// The same for a reply known to be a fragment with a well-formed envelope,
// its body read in place (copied only into the assembly).
AcceptOutcome accept_fragment_piece(AssemblySlot& slot, const std::shared_ptr<ReassemblyBudget>& budget,
                                    FragmentEnvelope envelope, std::span<const uint8_t> body);

}  // namespace orv::rpc
