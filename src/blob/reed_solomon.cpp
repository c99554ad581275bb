/*
 * Builds the coding matrix for a (k, m) pair and uses ISA-L to compute parity shards and rebuild
 * lost data shards. RsEncoder::create prepares the matrix and the parity tables once; after that
 * the encoder changes only in its cache of decode tables, which a mutex guards. rs_encode and
 * rs_reconstruct_data check shapes and lengths, obtain output buffers and then run the same ISA-L
 * routine, with parity rows for the one and rows of an inverted matrix for the other. RsBuffers
 * recycles shard memory between calls, and RsCoderTable shares one encoder per pair.
 */
#include "blob/reed_solomon.h"

#include <isa-l/erasure_code.h>

#include <algorithm>
#include <cstdint>

#include "blob/decimal.h"
#include "blob/encoding.h"
#include "common/fresh_memory.h"

namespace orv::blob {
namespace {

using detail::n;

BlobError reconstruct_failed(const std::string& why) { return backend("RS reconstruct_data failed: " + why); }

// A shard buffer of `len` bytes for the coder to overwrite, brought in at
// once before it is zeroed and written (see fresh_memory.h).
std::vector<uint8_t> shard_buffer(size_t len) {
  // The order matters: reserve fixes the address, the prefault touches that memory, and resize
  // then zeroes it in place, since the capacity already suffices.
  std::vector<uint8_t> b;
  b.reserve(len);
  fresh_memory::prefault_for_writing(b.data(), len);
  b.resize(len);
  return b;
}

}  // namespace

// For k = 2, m = 1 the rows of V are [1 0], [1 1] and [1 2]. The top block is its own inverse, so
// the parity row becomes [1^2, 2] = [3 2], and the parity byte is 3*d0 ^ 2*d1 in GF(2^8).
Result<std::shared_ptr<const RsEncoder>, BlobError> RsEncoder::create(uint8_t k, uint8_t m) {
  if (auto v = validate_rs_params(k, m); !v) return fail(v.error());
  const size_t rows = size_t{k} + m;
  std::vector<uint8_t> vandermonde(rows * k);
  for (size_t r = 0; r < rows; ++r) {
    uint8_t power = 1;  // r^0, also for r = 0
    for (size_t c = 0; c < k; ++c) {
      vandermonde[r * k + c] = power;
      power = gf_mul(power, static_cast<uint8_t>(r));
    }
  }
  // A copy, because gf_invert_matrix uses its input as working space and the product below still
  // needs the whole of V.
  std::vector<uint8_t> top(vandermonde.begin(), vandermonde.begin() + static_cast<ptrdiff_t>(size_t{k} * k));
  std::vector<uint8_t> inverse(size_t{k} * k);
  if (gf_invert_matrix(top.data(), inverse.data(), k) != 0) {
    return fail(backend("RS encoder construction failed for (k=" + n(k) + ", m=" + n(m) + "): singular matrix"));
  }
  // The constructor is private, so make_shared cannot reach it.
  std::shared_ptr<RsEncoder> enc(new RsEncoder());
  enc->k_ = k;
  enc->m_ = m;
  enc->matrix_.assign(rows * k, 0);
  for (size_t r = 0; r < rows; ++r) {
    for (size_t c = 0; c < k; ++c) {
      uint8_t sum = 0;
      // Matrix product in the field, where addition is XOR.
      for (size_t j = 0; j < k; ++j) sum ^= gf_mul(vandermonde[r * k + j], inverse[j * k + c]);
      enc->matrix_[r * k + c] = sum;
    }
  }
  // ISA-L expands each coefficient to 32 bytes. The tables start at row k, as the identity rows
  // above merely repeat the data.
  enc->parity_tables_.resize(32 * size_t{k} * m);
  ec_init_tables(k, m, enc->matrix_.data() + size_t{k} * k, enc->parity_tables_.data());
  return std::shared_ptr<const RsEncoder>(std::move(enc));
}

// The length is narrowed to int, so it must not exceed INT32_MAX; rs_encode checks this
// beforehand.
void RsEncoder::encode_raw(const uint8_t* const* data, uint8_t* const* parity, size_t shard_len) const noexcept {
  // ISA-L takes non-const pointers but only reads the data shards.
  ec_encode_data(static_cast<int>(shard_len), k_, m_, const_cast<uint8_t*>(parity_tables_.data()),
                 const_cast<uint8_t**>(data), const_cast<uint8_t**>(parity));
}

std::shared_ptr<const std::vector<uint8_t>> RsEncoder::decode_tables(std::span<const size_t> present,
                                                                     std::span<const size_t> missing) const {
  // The key for the cache. Positions run up to k + m - 1, at most 254, so 0xFF cannot be mistaken
  // for one.
  std::vector<uint8_t> pattern;
  pattern.reserve(present.size() + 1 + missing.size());
  for (size_t p : present) pattern.push_back(static_cast<uint8_t>(p));
  pattern.push_back(0xFF);
  for (size_t d : missing) pattern.push_back(static_cast<uint8_t>(d));
  {
    std::lock_guard<std::mutex> lock(decode_mu_);
    // Searched from the most recent end, where a repeated pattern is found first.
    for (size_t i = decode_cache_.size(); i-- > 0;) {
      if (decode_cache_[i].pattern != pattern) continue;
      // The shared pointer keeps the tables alive for this caller even if another thread evicts
      // the entry.
      auto tables = decode_cache_[i].tables;
      // Moves the hit to the back and keeps the others in order: A B C with a hit on A becomes B C
      // A.
      std::rotate(decode_cache_.begin() + static_cast<ptrdiff_t>(i), decode_cache_.begin() + static_cast<ptrdiff_t>(i) + 1,
                  decode_cache_.end());
      return tables;
    }
  }
  // The present rows of the matrix, inverted, give the data from them.
  const size_t k = k_;
  // The inversion runs without the lock, so other threads can use the cache meanwhile. Row d of
  // the inverse gives data shard d as a combination of the present shards, which is why the
  // positions in missing must be below k.
  std::vector<uint8_t> sub(k * k), inv(k * k);
  for (size_t r = 0; r < k; ++r) {
    std::copy_n(matrix_.begin() + static_cast<ptrdiff_t>(present[r] * k), k, sub.begin() + static_cast<ptrdiff_t>(r * k));
  }
  if (gf_invert_matrix(sub.data(), inv.data(), static_cast<int>(k)) != 0) return nullptr;
  std::vector<uint8_t> rows(missing.size() * k);
  for (size_t i = 0; i < missing.size(); ++i) {
    std::copy_n(inv.begin() + static_cast<ptrdiff_t>(missing[i] * k), k, rows.begin() + static_cast<ptrdiff_t>(i * k));
  }
  auto tables = std::make_shared<std::vector<uint8_t>>(32 * k * missing.size());
  ec_init_tables(static_cast<int>(k), static_cast<int>(missing.size()), rows.data(), tables->data());
  // Two threads may have built the same pattern at once. Both entries then hold equal tables, and
  // a lookup finds the later one.
  std::lock_guard<std::mutex> lock(decode_mu_);
  // The front entry is the one unused for longest.
  if (decode_cache_.size() == kDecodeCacheSize) decode_cache_.erase(decode_cache_.begin());
  decode_cache_.push_back(DecodeEntry{std::move(pattern), tables});
  return tables;
}

std::vector<uint8_t> RsBuffers::take(size_t len) {
  if (spare.empty()) return shard_buffer(len);
  std::vector<uint8_t> b = std::move(spare.back());
  spare.pop_back();
  b.resize(len);
  return b;
}

void RsBuffers::give_back(std::vector<uint8_t>&& buffer) {
  // A buffer that is not kept is not moved from and stays with the caller. Vectors without storage
  // are turned away, as reusing them would save nothing.
  if (spare.size() < keep && buffer.capacity() > 0) spare.push_back(std::move(buffer));
}

Result<std::vector<std::vector<uint8_t>>, BlobError> rs_encode(const RsEncoder& encoder,
                                                               std::span<const std::span<const uint8_t>> data,
                                                               RsBuffers* buffers) {
  if (data.size() != encoder.k()) {
    return fail(backend("RS encode: expected " + n(encoder.k()) + " data shards, got " + n(data.size())));
  }
  if (data.empty() || data[0].empty()) return fail(backend("RS encode: data shards must be non-empty"));
  const size_t len = data[0].size();
  for (const auto& s : data) {
    if (s.size() != len) {
      return fail(backend(
          "RS encode: all data shards must be the same length (caller is responsible for zero-padding short chunks)"));
    }
  }
  // ISA-L takes the length as an int.
  if (len > static_cast<size_t>(INT32_MAX)) return fail(backend("RS encode_sep failed: shard too long"));
  std::vector<std::vector<uint8_t>> parity;
  parity.reserve(encoder.m());
  for (size_t i = 0; i < encoder.m(); ++i) parity.push_back(buffers ? buffers->take(len) : shard_buffer(len));
  std::vector<const uint8_t*> in(data.size());
  std::vector<uint8_t*> out(parity.size());
  for (size_t i = 0; i < data.size(); ++i) in[i] = data[i].data();
  for (size_t i = 0; i < parity.size(); ++i) out[i] = parity[i].data();
  encoder.encode_raw(in.data(), out.data(), len);
  return parity;
}

Result<void, BlobError> rs_reconstruct_data(const RsEncoder& encoder,
                                            std::vector<std::optional<std::vector<uint8_t>>>& slots,
                                            RsBuffers* buffers) {
  const size_t k = encoder.k(), m = encoder.m(), total = k + m;
  if (slots.size() != total) {
    return fail(backend("RS reconstruct_data: expected " + n(total) + " shard slots (k=" + n(k) + " + m=" + n(m) +
                        "), got " + n(slots.size())));
  }
  // present takes the first k shards found, data before parity. With k = 4, m = 2 and shard 2
  // lost, present is 0, 1, 3, 4 and missing is 2.
  std::vector<size_t> present, missing;
  for (size_t i = 0; i < total; ++i) {
    if (slots[i]) {
      if (present.size() < k) present.push_back(i);
    } else if (i < k) {
      missing.push_back(i);
    }
  }
  // Counted separately because present stops growing at k, while the message reports the true
  // number. Past this check present holds exactly k positions, so present[0] exists.
  size_t count = 0;
  for (const auto& s : slots) count += s.has_value();
  if (count < k) {
    return fail(reconstruct_failed("too few shards present: " + n(count) + " of " + n(total) + ", need " + n(k)));
  }
  size_t len = slots[present[0]]->size();
  // Covers surplus parity shards too, though they take no part in the rebuild.
  for (const auto& s : slots) {
    if (s && s->size() != len) return fail(reconstruct_failed("shards of unequal length"));
  }
  if (missing.empty()) return {};
  // Zero-length shards need no arithmetic; the lost ones become empty vectors.
  if (len == 0) {
    for (size_t d : missing) slots[d].emplace();
    return {};
  }
  if (len > static_cast<size_t>(INT32_MAX)) return fail(reconstruct_failed("shard too long"));
  auto tables = encoder.decode_tables(present, missing);
  if (!tables) return fail(reconstruct_failed("decode matrix is singular"));
  std::vector<uint8_t*> in(k), out(missing.size());
  // The inputs must follow the order of present, since the table columns were built in that order.
  for (size_t r = 0; r < k; ++r) in[r] = slots[present[r]]->data();
  for (size_t i = 0; i < missing.size(); ++i) {
    if (buffers) {
      slots[missing[i]].emplace(buffers->take(len));
    } else {
      slots[missing[i]].emplace(shard_buffer(len));
    }
    out[i] = slots[missing[i]]->data();
  }
  ec_encode_data(static_cast<int>(len), static_cast<int>(k), static_cast<int>(missing.size()),
                 const_cast<uint8_t*>(tables->data()), in.data(), out.data());
  return {};
}

Result<std::shared_ptr<const RsEncoder>, BlobError> RsCoderTable::coder(uint8_t k, uint8_t m) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = coders_.find({k, m});
    if (it != coders_.end()) return it->second;
  }
  // Two threads may both build a missing coder. emplace keeps the one stored first, and both
  // callers get that one. A failed build is not stored.
  auto built = RsEncoder::create(k, m);
  if (!built) return fail(built.error());
  std::lock_guard<std::mutex> lock(mu_);
  auto [it, inserted] = coders_.emplace(std::make_pair(k, m), std::move(*built));
  return it->second;
}

}  // namespace orv::blob
