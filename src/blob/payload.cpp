/*
 * Cuts a payload into hashed pieces, makes the reference that names them, and maps or checks bytes
 * against such a reference. check_payload_cap picks the shape by size and plan_ref turns the plan
 * into a BlobRef. A plan holds spans into the caller's payload, which must stay alive and
 * unchanged while the plan is in use. On the read side, byte_range_to_chunks and resolve_payload
 * walk a Manifest's chunk list.
 */
#include "blob/payload.h"

#include "blob/decimal.h"

namespace orv::blob {
namespace {
using detail::n;
}  // namespace

Result<PayloadPlan, BlobError> check_payload_cap(std::span<const uint8_t> payload) {
  if (payload.size() > kMaxBlobSizeBytes) {
    return fail(decode_error("payload size " + n(payload.size()) + " exceeds cap " + n(kMaxBlobSizeBytes)));
  }
  if (payload.size() <= kBlobChunkSizeBytes) return PayloadPlan(SmallPlan{hash::blake3(payload), payload});
  ChunkedPlan plan;
  plan.total = payload.size();
  // Rounds up: 4 MiB + 1 byte reserves two chunks.
  plan.chunks.reserve((payload.size() + kBlobChunkSizeBytes - 1) / kBlobChunkSizeBytes);
  for (uint64_t off = 0; off < payload.size(); off += kBlobChunkSizeBytes) {
    auto slice = payload.subspan(off, std::min<uint64_t>(kBlobChunkSizeBytes, payload.size() - off));
    plan.chunks.push_back(PlannedChunk{hash::blake3(slice), static_cast<uint32_t>(slice.size()), slice});
  }
  return PayloadPlan(std::move(plan));
}

Result<BlobRef, BlobError> plan_ref(const PayloadPlan& plan, std::string uri) {
  if (const auto* s = std::get_if<SmallPlan>(&plan)) {
    return BlobRef::manifest(StoredPiece{s->hash, s->bytes.size()}, std::move(uri));
  }
  std::vector<ChunkRef> chunks;
  for (const PlannedChunk& c : std::get<ChunkedPlan>(plan).chunks) chunks.push_back(ChunkRef{c.hash, c.size});
  return BlobRef::manifest(std::move(chunks), std::move(uri));
}

Result<std::vector<RangePiece>, BlobError> byte_range_to_chunks(const BlobRef& ref, uint64_t start, uint64_t end) {
  if (ref.as_small()) return fail(decode_error("byte_range_to_chunks called on a Small BlobRef"));
  if (ref.as_tree()) {
    return fail(decode_error("byte_range_to_chunks called on a Tree BlobRef — use the tree-walker path instead"));
  }
  const ManifestRef& m = *ref.as_manifest();
  if (end < start) return fail(decode_error("range start " + n(start) + " > end " + n(end)));
  if (end > m.total_size) return fail(decode_error("range end " + n(end) + " exceeds total_size " + n(m.total_size)));
  std::vector<RangePiece> out;
  // Returning here also keeps end - 1 below from wrapping when end is 0.
  if (start == end) return out;
  // Plain division finds the chunk because the chunks before the last are full size. For [4194303,
  // 4194305), first is 0 and last is 1.
  uint64_t first = start / kBlobChunkSizeBytes;
  uint64_t last = (end - 1) / kBlobChunkSizeBytes;
  for (uint64_t i = first; i <= last && i < m.chunks.size(); ++i) {
    uint64_t base = i * kBlobChunkSizeBytes;
    uint64_t s = i == first ? start - base : 0;
    // Piece offsets count from the chunk's own start. In that example chunk 0 gives 4194303 to
    // 4194304, and chunk 1 gives 0 to min(size, 1) = 1.
    uint64_t e = std::min<uint64_t>(m.chunks[i].size, end - base);
    out.push_back(RangePiece{i, static_cast<uint32_t>(s), static_cast<uint32_t>(e)});
  }
  return out;
}

Result<void, BlobError> resolve_payload(const BlobRef& ref, std::span<const uint8_t> fetched) {
  if (ref.as_small()) return {};
  if (ref.as_tree()) {
    return fail(backend(
        "resolve_payload: BlobRef::Tree cannot be resolved through a flat fetch — route through a tree-walking "
        "fetch_range so per-chunk verification runs along the descent"));
  }
  uint64_t offset = 0;
  for (const ChunkRef& c : ref.as_manifest()->chunks) {
    // The first test catches a wrapped sum. Both must come before subspan, which does not check
    // its bounds.
    if (offset + c.size < offset || offset + c.size > fetched.size()) {
      return fail(backend("manifest chunk layout overruns fetched buffer: offset " + n(offset) + " + size " +
                          n(c.size) + " > len " + n(fetched.size())));
    }
    Hash got = hash::blake3(fetched.subspan(offset, c.size));
    if (got != c.hash) return fail(hash_mismatch(c.hash, got));
    offset += c.size;
  }
  // The chunks may fit and still leave bytes at the end that no hash has covered.
  if (fetched.size() != offset) {
    return fail(backend("manifest reassembled length " + n(fetched.size()) + " != sum of chunk sizes " + n(offset)));
  }
  return {};
}

}  // namespace orv::blob
