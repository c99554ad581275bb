/*
 * Builds, checks and serialises erasure-coding stripes. RsStriper queues data chunks through
 * push_chunk until k are open, then pads them to one length, computes parity and returns a
 * ClosedStripe; finish hands out a short remainder without parity. Chunk payloads are held by
 * shared pointer, while padding and parity buffers circulate through buffers_, parity coming back
 * through recycle. StripeBlock::decode leaves the stripe's shape unchecked; validate checks it,
 * and decode_stripe_block does both.
 */
#include "blob/stripe.h"

#include "blob/decimal.h"

namespace orv::blob {
namespace {
using detail::n;
}  // namespace

// Unsigned addition wraps, so a sum below a means overflow: UINT64_MAX - 1 plus 3 wraps to 1 and
// yields UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) noexcept { return a + b < a ? UINT64_MAX : a + b; }

void TreeChunk::encode(codec::Writer& w) const {
  w.fixed(hash);
  w.u32(size);
  if (!parity) {
    // Variant 0 marks a data chunk and ends the record; variant 1 is followed by the parity
    // number. decode must read in this same order.
    w.variant_index(0);
  } else {
    w.variant_index(1);
    w.u8(*parity);
  }
}

codec::CodecResult<TreeChunk> TreeChunk::decode(codec::Reader& r) {
  auto h = r.array<32>();
  if (!h) return fail(h.error());
  auto s = r.u32();
  if (!s) return fail(s.error());
  auto role = r.variant_index(2);
  if (!role) return fail(role.error());
  TreeChunk c{*h, *s, std::nullopt};
  if (*role == 1) {
    auto idx = r.u8();
    if (!idx) return fail(idx.error());
    c.parity = *idx;
  }
  return c;
}

Result<void, BlobError> StripeBlock::validate() const {
  size_t data = 0, parity = 0;
  for (const TreeChunk& c : chunks) (c.is_data() ? data : parity)++;
  if (!encoding.reed_solomon) {
    if (parity != 0) {
      return fail(decode_error("StripeBlock(Replicated) has " + n(parity) + " parity chunks; expected 0"));
    }
    if (data == 0) return fail(decode_error("StripeBlock(Replicated) has no data chunks"));
    return {};
  }
  const size_t k = encoding.k, m = encoding.m;
  if (data != k || parity != m) {
    return fail(decode_error("StripeBlock(RS k=" + n(k) + ", m=" + n(m) + ") has " + n(data) + " data + " + n(parity) +
                             " parity; expected " + n(k) + " + " + n(m)));
  }
  // The counts already match here, so this finds misplaced chunks: with k=2 and m=1, the order
  // data, parity, data passes the counts and fails at position 1. Repair relies on the first k
  // positions being data.
  for (size_t i = 0; i < chunks.size(); ++i) {
    if (i < k && !chunks[i].is_data()) {
      return fail(decode_error("StripeBlock(RS): chunk at position " + n(i) + " should be Data, got Parity"));
    }
    if (i >= k && chunks[i].is_data()) {
      return fail(decode_error("StripeBlock(RS): chunk at position " + n(i) + " should be Parity, got Data"));
    }
  }
  return {};
}

// Parity is left out: data chunks of 1000 and 300 bytes with a 1000-byte parity chunk give 1300.
uint64_t StripeBlock::data_size() const noexcept {
  uint64_t sum = 0;
  for (const TreeChunk& c : chunks) {
    if (c.is_data()) sum = saturating_add(sum, c.size);
  }
  return sum;
}

void StripeBlock::encode(codec::Writer& w) const {
  encoding.encode(w);
  w.seq(chunks, [](codec::Writer& wr, const TreeChunk& c) { c.encode(wr); });
}

codec::CodecResult<StripeBlock> StripeBlock::decode(codec::Reader& r) {
  auto enc = Encoding::decode(r);
  if (!enc) return fail(enc.error());
  auto chunks = r.seq([](codec::Reader& rd) { return TreeChunk::decode(rd); });
  if (!chunks) return fail(chunks.error());
  return StripeBlock{*enc, std::move(*chunks)};
}

Result<StripeBlock, BlobError> decode_stripe_block(std::span<const uint8_t> bytes) {
  auto block = codec::decode<StripeBlock>(bytes);
  if (!block) return fail(decode_error("StripeBlock decode failed: " + block.error().message));
  if (auto v = block->validate(); !v) return fail(v.error());
  return std::move(*block);
}

Result<RsStriper, BlobError> RsStriper::create(uint8_t k, uint8_t m) {
  auto enc = RsEncoder::create(k, m);
  if (!enc) return fail(enc.error());
  return RsStriper(std::move(*enc));
}

Result<std::optional<ClosedStripe>, BlobError> RsStriper::push_chunk(
    std::shared_ptr<const std::vector<uint8_t>> bytes, TreeChunk descriptor) {
  if (!descriptor.is_data()) {
    return fail(backend(
        "RsStriper::push_chunk received a non-data chunk; striper only accepts Data role chunks (parity is computed "
        "internally)"));
  }
  const uint8_t k = encoder_->k(), m = encoder_->m();
  open_bytes_ = saturating_add(open_bytes_, descriptor.size);
  open_.emplace_back(std::move(bytes), descriptor);
  if (open_.size() < k) return std::optional<ClosedStripe>();

  auto chunks = std::move(open_);
  // A moved-from vector has unspecified contents, so clear makes it a known empty start for the
  // next stripe.
  open_.clear();
  open_bytes_ = 0;
  if (chunks.size() != k) {
    return fail(backend("RS striper: stripe close expected exactly " + n(k) + " data shards, got " + n(chunks.size())));
  }
  // Starts at 1 so that a stripe of empty chunks still gets one-byte shards; sizes 1000, 700 and 0
  // give 1000.
  size_t shard_len = 1;
  for (const auto& c : chunks) shard_len = std::max(shard_len, c.first->size());
  // Only short chunks are copied, to pad them for the code; chunks are stored
  // and hashed at their own size.
  std::vector<std::vector<uint8_t>> padded;
  padded.reserve(k);
  std::vector<std::span<const uint8_t>> shards;
  shards.reserve(k);
  for (const auto& c : chunks) {
    if (c.first->size() == shard_len) {
      shards.emplace_back(*c.first);
    } else {
      padded.push_back(buffers_.take(shard_len));
      auto& p = padded.back();
      std::copy(c.first->begin(), c.first->end(), p.begin());
      // The tail is zeroed because a reused buffer may hold old shard bytes. Repair pads surviving
      // chunks with zeros too, and the two must agree.
      std::fill(p.begin() + static_cast<ptrdiff_t>(c.first->size()), p.end(), uint8_t(0));
      shards.emplace_back(p);
    }
  }
  auto parity = rs_encode(*encoder_, shards, &buffers_);
  // Given back before parity is checked, so a failed encode returns them too.
  for (auto& p : padded) buffers_.give_back(std::move(p));
  if (!parity) return fail(parity.error());
  ClosedStripe closed;
  closed.block.encoding = Encoding::rs(k, m);
  for (const auto& c : chunks) closed.block.chunks.push_back(c.second);
  for (uint8_t i = 0; i < m; ++i) {
    // Parity is recorded at the padded length; repair takes its own padding length from these
    // sizes.
    closed.block.chunks.push_back(
        TreeChunk{hash::blake3((*parity)[i]), static_cast<uint32_t>(shard_len), std::optional<uint8_t>(i)});
  }
  if (auto v = closed.block.validate(); !v) return fail(v.error());
  closed.parity = std::move(*parity);
  closed_ = saturating_add(closed_, 1);
  return std::optional<ClosedStripe>(std::move(closed));
}

void RsStriper::recycle(std::vector<std::vector<uint8_t>>&& parity) {
  for (auto& p : parity) buffers_.give_back(std::move(p));
  parity.clear();
}

// With k=4, six pushes close one coded stripe and leave two chunks, which come out here as a
// replicated stripe with no parity. A second call returns nothing until more chunks are pushed.
std::optional<ClosedStripe> RsStriper::finish() {
  if (open_.empty()) return std::nullopt;
  ClosedStripe closed;
  closed.block.encoding = Encoding::replicated();
  for (auto& c : open_) closed.block.chunks.push_back(c.second);
  open_.clear();
  open_bytes_ = 0;
  closed_ = saturating_add(closed_, 1);
  return closed;
}

}  // namespace orv::blob
