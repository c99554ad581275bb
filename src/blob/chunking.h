// How a tree store cuts a stream into chunks: fixed-size pieces, or
// content-defined cut points (FastCDC 2020, normalised level 2, two bytes
// per step) with parameters every node must share for chunks to deduplicate.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "blob/blob_error.h"

namespace orv::blob {

struct ChunkingStrategy {
  enum class Kind : uint8_t { Fixed, Cdc };
  Kind kind = Kind::Fixed;
  uint32_t size = 0;  // Fixed
  uint32_t min = 0, avg = 0, max = 0;  // Cdc

  static ChunkingStrategy fixed(uint32_t size) { return {Kind::Fixed, size, 0, 0, 0}; }
  static ChunkingStrategy cdc(uint32_t min, uint32_t avg, uint32_t max) { return {Kind::Cdc, 0, min, avg, max}; }
  static ChunkingStrategy production_cdc();
  friend bool operator==(const ChunkingStrategy&, const ChunkingStrategy&) = default;
};

inline constexpr uint32_t kProductionCdcMin = 1048576;
inline constexpr uint32_t kProductionCdcAvg = 4194304;
inline constexpr uint32_t kProductionCdcMax = 16777216;
inline ChunkingStrategy ChunkingStrategy::production_cdc() {
  return cdc(kProductionCdcMin, kProductionCdcAvg, kProductionCdcMax);
}

// The 256-entry GEAR table of the FastCDC 2020 reference description: entry
// i is the first 8 bytes, big-endian, of MD5 over 64 bytes of value i.
const std::array<uint64_t, 256>& fastcdc_gear();
// The reference normalisation masks, indices 0 to 25.
const std::array<uint64_t, 26>& fastcdc_masks();

// Validated content-defined parameters with their masks.
class CdcParams {
 public:
  // Checks, in order: min in [64, 1 MiB], avg in [256, 4 MiB], max in
  // [1 KiB, 16 MiB], min < avg < max. Failures are Backend errors.
  static Result<CdcParams, BlobError> create(uint32_t min, uint32_t avg, uint32_t max);

  uint32_t min() const noexcept { return min_; }
  uint32_t avg() const noexcept { return avg_; }
  uint32_t max() const noexcept { return max_; }
  uint64_t mask_s() const noexcept { return mask_s_; }
  uint64_t mask_l() const noexcept { return mask_l_; }

  // Length of the next chunk at the start of `data`.
  size_t cut_point(std::span<const uint8_t> data) const noexcept;

 private:
  uint32_t min_ = 0, avg_ = 0, max_ = 0;
  uint64_t mask_s_ = 0, mask_l_ = 0;
};

// A cutter releases chunks as stream pieces arrive; piece boundaries never
// move chunk boundaries. next() consumes bytes from `piece` (advancing it)
// and returns the next chunk it can release, or nothing once `piece` is used
// up without completing one. flush() releases what remains at the end.
class Cutter {
 public:
  virtual ~Cutter() = default;
  virtual std::optional<std::vector<uint8_t>> next(std::span<const uint8_t>& piece) = 0;
  virtual std::optional<std::vector<uint8_t>> flush() = 0;
};

// Chunks of exactly `size` bytes, the last 1 to `size`; at most `size`
// bytes are buffered.
class FixedCutter final : public Cutter {
 public:
  explicit FixedCutter(uint32_t size);
  std::optional<std::vector<uint8_t>> next(std::span<const uint8_t>& piece) override;
  std::optional<std::vector<uint8_t>> flush() override;

 private:
  uint32_t size_;
  std::vector<uint8_t> buf_;
};

// Content-defined chunks: the boundaries of cut_point applied repeatedly to
// the whole stream. A cut that reaches the end of the buffered bytes short
// of `max` waits for more; the buffer is rescanned only once it has grown by
// `min` bytes or reached `max`.
class CdcChunker final : public Cutter {
 public:
  static Result<CdcChunker, BlobError> create(uint32_t min, uint32_t avg, uint32_t max);
  explicit CdcChunker(CdcParams params);
  std::optional<std::vector<uint8_t>> next(std::span<const uint8_t>& piece) override;
  std::optional<std::vector<uint8_t>> flush() override;
  const CdcParams& params() const noexcept { return params_; }

 private:
  size_t buffered() const noexcept { return buf_.size() - head_; }
  std::vector<uint8_t> take_front(size_t n);

  CdcParams params_;
  std::vector<uint8_t> buf_;
  size_t head_ = 0;
  // Buffered length at the last inconclusive scan (0: none).
  size_t scan_mark_ = 0;
};

}  // namespace orv::blob
