// A pacing budget for handshake datagrams: each source gets a small free
// allowance per window, sources over it share a small overflow allowance,
// and a global ceiling bounds the work of one window. Part of the ceiling
// may be kept for sources the table has not seen (or has forgotten after two
// idle windows), so that sources that keep sending cannot use all of it. The
// table of sources is bounded and hashed with random keys. Thread-safe (one
// internal mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "common/clock.h"
#include "common/socket_addr.h"
#include "wire/addr_hash.h"

namespace orv::wire {

struct HandshakePacerConfig {
  uint64_t window_ns = 1'000'000'000;
  size_t table_capacity = 4096;
  uint32_t per_source = 5;
  uint32_t overflow = 32;
  uint32_t global_ceiling = 256;
  uint32_t new_source_reserve = 0;  // of global_ceiling
};

// Burst: over the source's own allowance, drawn from the shared overflow.
enum class HandshakeAdmission : uint8_t { Ordinary, Burst, Refused };

class HandshakePacer {
 public:
  using Config = HandshakePacerConfig;

  explicit HandshakePacer(Config config = {}, std::shared_ptr<const Clock> clock = nullptr);

  // Whether one handshake datagram from `source` may be processed, and
  // which allowance it drew on.
  HandshakeAdmission admit(const SocketAddr& source);
  bool allow(const SocketAddr& source) { return admit(source) != HandshakeAdmission::Refused; }

  uint64_t prune_generation() const;
  size_t table_size() const;

 private:
  struct Entry {
    uint32_t count = 0;
    uint64_t start_ns = 0;
  };
  const Config cfg_;
  std::shared_ptr<const Clock> clock_;
  mutable std::mutex mu_;
  uint64_t table_start_;
  uint64_t count_start_;
  uint32_t global_ = 0;
  uint32_t overflow_ = 0;
  uint64_t generation_ = 0;
  std::unordered_map<SocketAddr, Entry, KeyedAddrHash> table_;
};

}  // namespace orv::wire
