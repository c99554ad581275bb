// One stripe of an erasure-coded blob: k data chunks then m parity chunks
// (Reed-Solomon), or one or more data chunks alone (the replicated trailing
// stripe). RsStriper groups data chunks into stripes and computes parity.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "blob/blob_error.h"
#include "blob/encoding.h"
#include "blob/reed_solomon.h"
#include "common/codec.h"

namespace orv::blob {

// A chunk of a stripe or a tree leaf. `parity` holds the parity shard's
// number within its stripe; nothing for a data chunk.
struct TreeChunk {
  Hash hash{};
  uint32_t size = 0;
  std::optional<uint8_t> parity;

  bool is_data() const noexcept { return !parity.has_value(); }
  void encode(codec::Writer& w) const;
  static codec::CodecResult<TreeChunk> decode(codec::Reader& r);
  friend bool operator==(const TreeChunk&, const TreeChunk&) = default;
};

struct StripeBlock {
  Encoding encoding;
  std::vector<TreeChunk> chunks;

  // Shape checks; Decode errors.
  Result<void, BlobError> validate() const;
  // Sum of the data chunks' sizes (saturating).
  uint64_t data_size() const noexcept;
  void encode(codec::Writer& w) const;
  static codec::CodecResult<StripeBlock> decode(codec::Reader& r);
  friend bool operator==(const StripeBlock&, const StripeBlock&) = default;
};

// The stripe as decoded from a standalone byte string (fuzzing, tools):
// decode then validate.
Result<StripeBlock, BlobError> decode_stripe_block(std::span<const uint8_t> bytes);

struct ClosedStripe {
  StripeBlock block;
  std::vector<std::vector<uint8_t>> parity;  // m shards in parity order; none for a replicated stripe
};

// Groups data chunks into stripes of k, in push order. Belongs to one store.
// The parity of a closed stripe goes back to the striper once stored, and
// with the padded copies of short chunks it is the buffers of the next
// stripe: a store holds at most k + m of them besides its open chunks.
class RsStriper {
 public:
  static Result<RsStriper, BlobError> create(uint8_t k, uint8_t m);
  explicit RsStriper(std::shared_ptr<const RsEncoder> encoder)
      : encoder_(std::move(encoder)), buffers_(size_t{encoder_->k()} + encoder_->m()) {}

  // Nothing while fewer than k chunks are open; the closed stripe on the
  // k-th push. A parity descriptor is refused and changes nothing.
  Result<std::optional<ClosedStripe>, BlobError> push_chunk(std::shared_ptr<const std::vector<uint8_t>> bytes,
                                                          TreeChunk descriptor);
  // The trailing short stripe as Replicated, if any chunk is open.
  std::optional<ClosedStripe> finish();
  // Takes back the parity of a stripe this striper closed, once stored.
  void recycle(std::vector<std::vector<uint8_t>>&& parity);

  uint64_t open_bytes() const noexcept { return open_bytes_; }
  uint64_t stripes_closed() const noexcept { return closed_; }
  size_t open_chunks() const noexcept { return open_.size(); }

 private:
  std::shared_ptr<const RsEncoder> encoder_;
  RsBuffers buffers_;
  std::vector<std::pair<std::shared_ptr<const std::vector<uint8_t>>, TreeChunk>> open_;
  uint64_t open_bytes_ = 0;
  uint64_t closed_ = 0;
};

uint64_t saturating_add(uint64_t a, uint64_t b) noexcept;

}  // namespace orv::blob
