// The frames of blob transfer and the ids of its streams.
//
// A requester asks with a TransferControl on subprotocol 0x1100; the holder
// answers on the stream the request named: a TransferHeader as the first
// event, then the chunk's bytes, at most 8,000 per event.
//
// The nonces of transfer stream ids come from one process-wide counter.
// A session's stream table holds one entry per id for both directions, and
// the peer's process numbers its own transfers from 1 too: a requester
// keeps to the nonces of its end of the session (odd when its node id is
// the greater, even otherwise), so its fetch never lands on a stream the
// peer opened for a fetch of its own.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "blob/blob_error.h"
#include "common/error.h"
#include "mesh/stream/transfer_stream.h"

namespace orv::transfer {

inline constexpr uint16_t kBlobTransfer = 0x1100;
inline constexpr uint64_t kTransferChunkCap = 16777216;
inline constexpr size_t kTransferDataEvent = 8000;
using mesh::is_transfer_stream_id;
using mesh::transfer_stream_id;
// A fresh id from the process-wide counter, which starts at 1.
uint64_t next_transfer_stream_id();
// A fresh id from the same counter for a transfer that `local` asks of
// `peer`: values of the other end's parity are passed over.
uint64_t next_transfer_stream_id(uint64_t local, uint64_t peer);

// Request: variant 0, then the 32-byte hash (33 bytes).
std::vector<uint8_t> encode_transfer_request(const blob::Hash& hash);
// The requested hash; nothing for another variant, an overlong index or a
// short hash. Bytes after the hash are ignored.
std::optional<blob::Hash> decode_transfer_request(std::span<const uint8_t> event);
// The same, with the decoder's error text on a refusal.
Result<blob::Hash, std::string> parse_transfer_request(std::span<const uint8_t> event);

struct TransferHeader {
  bool found = false;
  uint64_t total_len = 0;  // Found only
  static TransferHeader found_len(uint64_t n) { return {true, n}; }
  static TransferHeader not_found() { return {false, 0}; }
  friend bool operator==(const TransferHeader&, const TransferHeader&) = default;
};
// Found: 00 then the length as LEB128; NotFound: 01.
std::vector<uint8_t> encode_transfer_header(const TransferHeader& header);
// The decoder's error text on a refusal. Bytes after the header are ignored.
Result<TransferHeader, std::string> decode_transfer_header(std::span<const uint8_t> event);

}  // namespace orv::transfer
