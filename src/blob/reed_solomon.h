// Reed-Solomon erasure coding over GF(2^8) (polynomial 0x11D, generator 2)
// with the systematic Vandermonde matrix: V[r][c] = r^c for k + m rows and
// k columns, times the inverse of its top k x k block. Parity written by one
// node is used to rebuild on another, so the matrix is fixed by the format;
// only the arithmetic is ISA-L's.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "blob/blob_error.h"

namespace orv::blob {

// Shared between threads: the matrix never changes; the decode tables of
// recent loss patterns are kept under the encoder's own mutex.
class RsEncoder {
 public:
  // RsParams checks, then the matrix.
  static Result<std::shared_ptr<const RsEncoder>, BlobError> create(uint8_t k, uint8_t m);

  uint8_t k() const noexcept { return k_; }
  uint8_t m() const noexcept { return m_; }
  // Row-major (k + m) x k; the top k rows are the identity.
  const std::vector<uint8_t>& matrix() const noexcept { return matrix_; }

  // Parity of `shard_len` bytes per data shard into `parity` (m buffers of
  // shard_len bytes), no checks.
  void encode_raw(const uint8_t* const* data, uint8_t* const* parity, size_t shard_len) const noexcept;

  // ISA-L's expanded tables that rebuild the data shards `missing` from the
  // k shards `present` (stripe positions, ascending). Rebuilt stripes tend
  // to lose the same shards, so the tables of the last kDecodeCacheSize
  // patterns are kept; nothing when the rows do not invert.
  static constexpr size_t kDecodeCacheSize = 16;
  std::shared_ptr<const std::vector<uint8_t>> decode_tables(std::span<const size_t> present,
                                                            std::span<const size_t> missing) const;

 private:
  RsEncoder() = default;
  uint8_t k_ = 0, m_ = 0;
  std::vector<uint8_t> matrix_;
  std::vector<uint8_t> parity_tables_;  // ISA-L expanded tables of the parity rows
  struct DecodeEntry {
    std::vector<uint8_t> pattern;  // the present positions, 0xFF, the missing ones
    std::shared_ptr<const std::vector<uint8_t>> tables;
  };
  mutable std::mutex decode_mu_;
  mutable std::vector<DecodeEntry> decode_cache_;  // most recent last; under decode_mu_
};

// Buffers kept from one coding step for the next, so that stripe after
// stripe of one shape neither allocates nor faults in fresh memory. One
// owner at a time; it keeps at most `keep` buffers.
struct RsBuffers {
  explicit RsBuffers(size_t keep) : keep(keep) {}
  // A buffer of exactly `len` bytes: a spare one when there is any (its old
  // bytes left in place, for the coder to overwrite), else a new one.
  std::vector<uint8_t> take(size_t len);
  // Keeps `buffer` for a later take while fewer than `keep` are kept.
  void give_back(std::vector<uint8_t>&& buffer);

  size_t keep;
  std::vector<std::vector<uint8_t>> spare;
};

// Exactly k data shards of one non-zero length: the m parity shards, in
// buffers from `buffers` when given.
Result<std::vector<std::vector<uint8_t>>, BlobError> rs_encode(const RsEncoder& encoder,
                                                               std::span<const std::span<const uint8_t>> data,
                                                               RsBuffers* buffers = nullptr);

// k + m slots in stripe order, each a shard or empty; fills every empty data
// slot from any k present shards, in buffers from `buffers` when given.
// Empty parity slots stay empty.
Result<void, BlobError> rs_reconstruct_data(const RsEncoder& encoder,
                                            std::vector<std::optional<std::vector<uint8_t>>>& slots,
                                            RsBuffers* buffers = nullptr);

// The coders of one owner, built once per (k, m) and never removed. The
// matrix is built outside the lock.
class RsCoderTable {
 public:
  Result<std::shared_ptr<const RsEncoder>, BlobError> coder(uint8_t k, uint8_t m);

 private:
  std::mutex mu_;
  std::map<std::pair<uint8_t, uint8_t>, std::shared_ptr<const RsEncoder>> coders_;
};

}  // namespace orv::blob
