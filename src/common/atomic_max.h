// Raising an atomic to at least a value, for counters and marks that only
// ever grow while several threads report into them.
#pragma once

#include <atomic>
#include <type_traits>

namespace orv {

// Leaves `a` at max(a, v); a racing larger value stays.
template <class T>
void raise_to(std::atomic<T>& a, std::type_identity_t<T> v, std::memory_order success = std::memory_order_seq_cst,
              std::memory_order failure = std::memory_order_seq_cst) noexcept {
  T cur = a.load(failure);
  while (cur < v && !a.compare_exchange_weak(cur, v, success, failure)) {
  }
}

}  // namespace orv
