/*
 * Hashes the replay tables' keys and sweeps out expired entries, recomputing from the survivors
 * all that is derived from them.
 */
#include "payments/quote_replay_guard.h"

#include <algorithm>

#include "common/hash.h"
#include "common/random.h"

namespace orv::payments {

namespace {
// One random SipHash key per process: the tables' layout must not be
// predictable by callers who choose nonces.
const std::array<uint64_t, 2>& process_key() {
  // Initialized once, on first use; a key that changed later would make stored entries unfindable.
  static const std::array<uint64_t, 2> key = {random::u64(), random::u64()};
  return key;
}
}  // namespace

std::size_t QuoteReplayGuard::KeyHash::operator()(const Key& k) const noexcept {
  // The caller part is always 32 bytes, so the boundary with the nonce is unambiguous.
  std::string buf(reinterpret_cast<const char*>(k.caller.data()), 32);
  buf += k.nonce;
  return hash::siphash13(process_key()[0], process_key()[1], hash::as_bytes(buf));
}

std::size_t QuoteReplayGuard::CallerHash::operator()(const identity::EntityId& id) const noexcept {
  return hash::siphash13(process_key()[0], process_key()[1], id.span());
}

QuoteReplayGuard::QuoteReplayGuard(uint64_t cap, uint64_t share, uint64_t initial_threshold)
    : capacity(cap), per_caller_share(share), sweep_threshold(initial_threshold) {}

void QuoteReplayGuard::sweep(uint64_t now_ns) {
  std::erase_if(entries, [&](const auto& e) { return e.second <= now_ns; });
  per_caller.clear();
  earliest_expiry = UINT64_MAX;
  for (const auto& [key, expiry] : entries) {
    ++per_caller[key.caller];
    earliest_expiry = std::min(earliest_expiry, expiry);
  }
  // With capacity 800 the step is 100: 300 survivors give a threshold of 400, while 750 give 800,
  // capped at capacity. Capacities up to 15 use a step of 1.
  uint64_t step = capacity > 15 ? capacity / 8 : 1;
  uint64_t remaining = entries.size();
  uint64_t sum = remaining > UINT64_MAX - step ? UINT64_MAX : remaining + step;
  sweep_threshold = std::min(capacity, sum);
}

}  // namespace orv::payments
