// Transfer streams: stream ids set aside for bulk transfers, whose frames the
// receive path hands to one installed sink instead of the usual delivery.
//
// Transfer stream ids have bit 61 set and bit 48 clear; the low 48 bits are
// the transfer's nonce.
#pragma once

#include <cstdint>
#include <vector>

#include "wire/shared_bytes.h"

namespace orv::mesh {

inline constexpr uint64_t kTransferStreamBit = 0x2000000000000000ULL;
inline constexpr uint64_t kTransferStreamMask = 0x2001000000000000ULL;
inline constexpr uint64_t kTransferNonceMask = 0xFFFFFFFFFFFFULL;

constexpr uint64_t transfer_stream_id(uint64_t nonce) { return (nonce & kTransferNonceMask) | kTransferStreamBit; }
constexpr bool is_transfer_stream_id(uint64_t stream_id) {
  return (stream_id & kTransferStreamMask) == kTransferStreamBit;
}

// Receives the frames of transfer streams, in stream order for reliable
// streams, with their sequence numbers. A frame without events is a hole the
// sender closed after giving that frame up. Called on the receive path under
// the stream's ordering lock: it must not block.
class TransferStreamSink {
 public:
  virtual ~TransferStreamSink() = default;
  virtual void on_frame(uint64_t peer, uint64_t stream_id, uint64_t sequence,
                        const std::vector<wire::SharedBytes>& events) = 0;
  // The peer's sender gave frames of the stream up: they will not come.
  virtual void on_reset(uint64_t peer, uint64_t stream_id) = 0;
};

}  // namespace orv::mesh
