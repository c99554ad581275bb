/*
 * Turns transfer requests and headers into bytes and back, and draws stream ids from one shared
 * atomic counter. Decoders read front to back, stop at the first failed read and pass its message
 * on.
 */
#include "transfer/blob_transfer_frames.h"

#include <atomic>

#include "common/codec.h"

namespace orv::transfer {

namespace {
std::atomic<uint64_t> g_transfer_counter{1};
}

uint64_t next_transfer_stream_id() {
  // Relaxed order is enough: fetch_add alone gives concurrent callers distinct values, and no
  // other data is published through the counter.
  return transfer_stream_id(g_transfer_counter.fetch_add(1, std::memory_order_relaxed));
}

uint64_t next_transfer_stream_id(uint64_t local, uint64_t peer) {
  const uint64_t parity = local > peer ? 1 : 0;
  for (;;) {
    // The id keeps the counter's lowest bit, so at most the parity differs: with local 9, peer 5
    // and the counter at 4, 4 is discarded and 5 returned. Discarded values are not reused.
    const uint64_t id = next_transfer_stream_id();
    if ((id & 1) == parity) return id;
  }
}

std::vector<uint8_t> encode_transfer_request(const blob::Hash& hash) {
  std::vector<uint8_t> out;
  out.reserve(33);
  out.push_back(0);
  out.insert(out.end(), hash.begin(), hash.end());
  return out;
}

Result<blob::Hash, std::string> parse_transfer_request(std::span<const uint8_t> event) {
  codec::Reader r(event);
  // Read as a varint, so a padded zero such as 80 80 80 80 00 passes too.
  auto variant = r.u32();
  if (!variant) return fail(variant.error().message);
  if (*variant != 0) return fail(std::string(codec::kCustomReadText));
  blob::Hash hash{};
  if (auto got = r.fixed(hash); !got) return fail(got.error().message);
  return hash;
}

std::optional<blob::Hash> decode_transfer_request(std::span<const uint8_t> event) {
  auto parsed = parse_transfer_request(event);
  if (!parsed) return std::nullopt;
  return *parsed;
}

std::vector<uint8_t> encode_transfer_header(const TransferHeader& header) {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.u32(header.found ? 0 : 1);
  if (header.found) w.u64(header.total_len);
  return out;
}

Result<TransferHeader, std::string> decode_transfer_header(std::span<const uint8_t> event) {
  codec::Reader r(event);
  auto variant = r.u32();
  if (!variant) return fail(variant.error().message);
  // NotFound carries no length, so this returns before one is read.
  if (*variant == 1) return TransferHeader::not_found();
  if (*variant != 0) return fail(std::string(codec::kCustomReadText));
  auto len = r.u64();
  if (!len) return fail(len.error().message);
  // The length is not compared with kTransferChunkCap here; callers must do that before relying on
  // it.
  return TransferHeader::found_len(*len);
}

}  // namespace orv::transfer
