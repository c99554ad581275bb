/*
 * Cuts a byte stream into chunks, either of one fixed size or where a rolling hash of the content
 * meets a mask. CdcParams checks the limits, picks two masks and finds one cut in a run of bytes;
 * CdcChunker buffers the input for it. Both cutters are driven alike: call next() with the same
 * span until it returns nothing, go on to the next piece, and at the end call flush() until it
 * returns nothing. Changing the gear table or the masks would split the same data differently.
 */
#include "blob/chunking.h"

#include <cmath>
#include <openssl/evp.h>

#include "blob/decimal.h"

namespace orv::blob {
namespace {

using detail::n;

std::array<uint64_t, 256> make_gear() {
  std::array<uint64_t, 256> gear{};
  for (unsigned i = 0; i < 256; ++i) {
    uint8_t input[64];
    std::fill(std::begin(input), std::end(input), static_cast<uint8_t>(i));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(input, sizeof input, digest, &len, EVP_md5(), nullptr) != 1 || len != 16) {
      bug("MD5 unavailable for the FastCDC gear table");
    }
    uint64_t v = 0;
    for (int b = 0; b < 8; ++b) v = (v << 8) | digest[b];
    gear[i] = v;
  }
  return gear;
}

struct GearTables {
  std::array<uint64_t, 256> gear = make_gear();
  // Reads gear through this, so gear must stay declared first.
  std::array<uint64_t, 256> gear_ls = [this] {
    std::array<uint64_t, 256> ls{};
    for (size_t i = 0; i < 256; ++i) ls[i] = gear[i] << 1;
    return ls;
  }();
};

const GearTables& tables() {
  static const GearTables t;
  return t;
}

constexpr std::array<uint64_t, 26> kMasks = {
    0,                   // padding
    0,                   // padding
    0,                   // padding
    0,                   // padding
    0,                   // padding
    0x0000000001804110,  // unused except for normalisation level 3
    0x0000000001803110,  // 64 B
    0x0000000018035100,  // 128 B
    0x0000001800035300,  // 256 B
    0x0000019000353000,  // 512 B
    0x0000590003530000,  // 1 KiB
    0x0000d90003530000,  // 2 KiB
    0x0000d90103530000,  // 4 KiB
    0x0000d90303530000,  // 8 KiB
    0x0000d90313530000,  // 16 KiB
    0x0000d90f03530000,  // 32 KiB
    0x0000d90303537000,  // 64 KiB
    0x0000d90703537000,  // 128 KiB
    0x0000d90707537000,  // 256 KiB
    0x0000d91707537000,  // 512 KiB
    0x0000d91747537000,  // 1 MiB
    0x0000d91767537000,  // 2 MiB
    0x0000d93767537000,  // 4 MiB
    0x0000d93777537000,  // 8 MiB
    0x0000d93777577000,  // 16 MiB
    0x0000db3777577000,  // unused except for normalisation level 3
};

}  // namespace

const std::array<uint64_t, 256>& fastcdc_gear() { return tables().gear; }
const std::array<uint64_t, 26>& fastcdc_masks() { return kMasks; }

Result<CdcParams, BlobError> CdcParams::create(uint32_t min, uint32_t avg, uint32_t max) {
  auto range = [](const char* what, uint32_t v, uint32_t lo, uint32_t hi) {
    return backend(std::string("CDC params: ") + what + " " + n(v) + " outside [" + n(lo) + ", " + n(hi) + "]");
  };
  if (min < 64 || min > 1048576) return fail(range("min", min, 64, 1048576));
  if (avg < 256 || avg > 4194304) return fail(range("avg", avg, 256, 4194304));
  if (max < 1024 || max > 16777216) return fail(range("max", max, 1024, 16777216));
  if (!(min < avg && avg < max)) {
    return fail(backend("CDC params: must hold min < avg < max; got min=" + n(min) + " avg=" + n(avg) +
                        " max=" + n(max)));
  }
  CdcParams p;
  p.min_ = min;
  p.avg_ = avg;
  p.max_ = max;
  // With avg 8192 bits is 13, so mask_s_ is entry 15 (15 bits set, cuts rarer) and mask_l_ entry
  // 11 (11 bits set, cuts likelier). The range check on avg keeps bits within 8 to 22, hence both
  // indexes within 6 to 24.
  auto bits = static_cast<size_t>(std::lround(std::log2(static_cast<double>(avg))));
  p.mask_s_ = kMasks[bits + 2];
  p.mask_l_ = kMasks[bits - 2];
  return p;
}

size_t CdcParams::cut_point(std::span<const uint8_t> data) const noexcept {
  size_t remaining = data.size();
  if (remaining <= min_) return remaining;
  // Up to center the stricter mask applies, after it the looser one, which pulls chunk lengths
  // towards avg.
  size_t center = avg_;
  if (remaining > max_) {
    remaining = max_;
  } else if (remaining < center) {
    center = remaining;
  }
  const GearTables& t = tables();
  const uint8_t* p = data.data();
  const uint64_t ms = mask_s_, ml = mask_l_, ms_ls = mask_s_ << 1, ml_ls = mask_l_ << 1;
  uint64_t hash = 0;
  // The search starts near min without hashing the bytes before it, and each round takes two
  // bytes.
  size_t index = min_ / 2;
  for (; index < center / 2; ++index) {
    size_t pos = 2 * index;
    // Shifting by 2 and adding the doubled gear value gives twice the hash of a one-byte step, so
    // it is tested against the mask shifted by 1. Adding the second byte's gear value completes
    // the second step. The matching byte starts the next chunk: a match at pos 3000 gives length
    // 3000.
    hash = (hash << 2) + t.gear_ls[p[pos]];
    if ((hash & ms_ls) == 0) return pos;
    hash += t.gear[p[pos + 1]];
    if ((hash & ms) == 0) return pos + 1;
  }
  for (; index < remaining / 2; ++index) {
    size_t pos = 2 * index;
    hash = (hash << 2) + t.gear_ls[p[pos]];
    if ((hash & ml_ls) == 0) return pos;
    hash += t.gear[p[pos + 1]];
    if ((hash & ml) == 0) return pos + 1;
  }
  return remaining;
}

FixedCutter::FixedCutter(uint32_t size) : size_(size) {
  if (size == 0) bug("FixedCutter with size 0");
}

std::optional<std::vector<uint8_t>> FixedCutter::next(std::span<const uint8_t>& piece) {
  if (buf_.capacity() < size_) buf_.reserve(size_);
  // With size 4 and an empty buffer, a piece of 10 bytes gives 4 bytes, 4 bytes and then nothing,
  // and the last 2 wait in buf_.
  size_t take = std::min<size_t>(piece.size(), size_ - buf_.size());
  buf_.insert(buf_.end(), piece.begin(), piece.begin() + static_cast<ptrdiff_t>(take));
  piece = piece.subspan(take);
  if (buf_.size() < size_) return std::nullopt;
  std::vector<uint8_t> out;
  out.swap(buf_);
  return out;
}

std::optional<std::vector<uint8_t>> FixedCutter::flush() {
  if (buf_.empty()) return std::nullopt;
  std::vector<uint8_t> out;
  out.swap(buf_);
  return out;
}

Result<CdcChunker, BlobError> CdcChunker::create(uint32_t min, uint32_t avg, uint32_t max) {
  auto p = CdcParams::create(min, avg, max);
  if (!p) return fail(p.error());
  return CdcChunker(*p);
}

CdcChunker::CdcChunker(CdcParams params) : params_(params) { buf_.reserve(params_.max()); }

std::vector<uint8_t> CdcChunker::take_front(size_t len) {
  auto first = buf_.begin() + static_cast<ptrdiff_t>(head_);
  std::vector<uint8_t> out(first, first + static_cast<ptrdiff_t>(len));
  head_ += len;
  // Compact once the released prefix outweighs what is still buffered, so
  // the buffer stays near max without moving bytes on every chunk.
  if (head_ == buf_.size()) {
    buf_.clear();
    head_ = 0;
  } else if (head_ >= buf_.size() - head_) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<ptrdiff_t>(head_));
    head_ = 0;
  }
  return out;
}

std::optional<std::vector<uint8_t>> CdcChunker::next(std::span<const uint8_t>& piece) {
  if (!piece.empty()) {
    buf_.insert(buf_.end(), piece.begin(), piece.end());
    // The whole piece is now buffered; emptying the span keeps a repeated call from adding it
    // twice.
    piece = {};
  }
  size_t have = buffered();
  if (have == 0) return std::nullopt;
  // cut_point() starts over at the front each time, so after a scan without a cut the next waits
  // for min new bytes or a full max. With min 64, a larger max and a mark of 1000, that is 1064
  // bytes.
  if (scan_mark_ != 0 && have < scan_mark_ + params_.min() && have < params_.max()) return std::nullopt;
  size_t cut = params_.cut_point({buf_.data() + head_, have});
  // A cut equal to have means only that the data ran out, unless it is max, where the cut is
  // forced.
  if (cut < have || cut == params_.max()) {
    scan_mark_ = 0;
    return take_front(cut);
  }
  scan_mark_ = have;
  return std::nullopt;
}

std::optional<std::vector<uint8_t>> CdcChunker::flush() {
  size_t have = buffered();
  if (have == 0) return std::nullopt;
  scan_mark_ = 0;
  // Scans may have been put off, so the tail can still hold a cut and take more than one call to
  // empty.
  return take_front(params_.cut_point({buf_.data() + head_, have}));
}

}  // namespace orv::blob
