// Pure helpers that tie a payload to the flat reference forms: how a payload
// is cut and hashed, which chunks a byte range of a Manifest covers, and the
// check of a whole fetched buffer against a Manifest.
#pragma once

#include <cstdint>
#include <span>
#include <variant>
#include <vector>

#include "blob/blob_ref.h"

namespace orv::blob {

struct PlannedChunk {
  Hash hash{};
  uint32_t size = 0;
  std::span<const uint8_t> bytes;  // a slice of the caller's payload
};

struct SmallPlan {
  Hash hash{};
  std::span<const uint8_t> bytes;
};
struct ChunkedPlan {
  std::vector<PlannedChunk> chunks;
  uint64_t total = 0;
};
using PayloadPlan = std::variant<SmallPlan, ChunkedPlan>;

// Up to 4 MiB: Small; above: consecutive 4 MiB chunks. Over 16 GiB: Decode.
Result<PayloadPlan, BlobError> check_payload_cap(std::span<const uint8_t> payload);

// The reference a plan names under `uri`.
Result<BlobRef, BlobError> plan_ref(const PayloadPlan& plan, std::string uri);

struct RangePiece {
  uint64_t chunk_index = 0;
  uint32_t start = 0;
  uint32_t end = 0;
  friend bool operator==(const RangePiece&, const RangePiece&) = default;
};

// The chunk pieces of [start, end) of a Manifest blob.
Result<std::vector<RangePiece>, BlobError> byte_range_to_chunks(const BlobRef& ref, uint64_t start, uint64_t end);

// A whole fetched buffer against a Manifest's chunk list; Small passes
// unchecked (verify it with BlobRef::verify), Tree is refused.
Result<void, BlobError> resolve_payload(const BlobRef& ref, std::span<const uint8_t> fetched);

}  // namespace orv::blob
