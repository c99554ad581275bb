// How many handshake datagrams may reach Noise: per window at most 256 in
// all; per source 5 ordinary admissions, beyond them burst admissions from a
// shared allowance of 32. The last 32 of the 256 are kept for sources the
// table has not seen (or has forgotten after two idle windows): sources that
// keep sending cannot use them, so a flood from many repeating sources cannot
// shut a new peer out, while the Diffie-Hellman work of a window stays
// within 256.
//
// Thread-safe: one mutex, held for one question.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/clock.h"
#include "common/socket_addr.h"
#include "wire/addr_hash.h"

namespace orv::mesh {

struct HandshakeBudgetLimits {
  uint64_t window_ns = 1'000'000'000;
  size_t table_limit = 4096;
  uint32_t endpoint_allowance = 5;
  uint32_t burst_limit = 32;
  uint32_t total_limit = 256;
  uint32_t new_source_reserve = 32;  // of total_limit
};

enum class Admission : uint8_t { Ordinary, Burst, Refused };

class HandshakePacingBudget {
 public:
  explicit HandshakePacingBudget(std::shared_ptr<const Clock> clock, HandshakeBudgetLimits limits = {});

  Admission admit(const SocketAddr& source);
  bool allow(const SocketAddr& source) { return admit(source) != Admission::Refused; }

  size_t tracked() const;

 private:
  struct Entry {
    uint32_t count = 0;
    uint64_t start_ns = 0;
  };
  const HandshakeBudgetLimits limits_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  uint64_t table_start_;
  uint64_t count_start_;
  uint32_t admissions_ = 0;
  uint32_t bursts_ = 0;
  std::unordered_map<SocketAddr, Entry, wire::KeyedAddrHash> table_;
};

}  // namespace orv::mesh
