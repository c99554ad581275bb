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

// Immutable once built; shared read-only between threads.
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

 private:
  RsEncoder() = default;
  uint8_t k_ = 0, m_ = 0;
  std::vector<uint8_t> matrix_;
  std::vector<uint8_t> parity_tables_;  // ISA-L expanded tables of the parity rows
};

// Exactly k data shards of one non-zero length: the m parity shards.
Result<std::vector<std::vector<uint8_t>>, BlobError> rs_encode(const RsEncoder& encoder,
                                                               std::span<const std::span<const uint8_t>> data);

// k + m slots in stripe order, each a shard or empty; fills every empty data
// slot from any k present shards. Empty parity slots stay empty.
Result<void, BlobError> rs_reconstruct_data(const RsEncoder& encoder,
                                            std::vector<std::optional<std::vector<uint8_t>>>& slots);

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
