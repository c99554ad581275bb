// Decodes arbitrary bytes as both transfer frames. Whatever decodes must
// encode back to bytes that decode the same; refusals are texts, never a
// crash. The first byte picks the frame.
#include <cstdint>
#include <cstdlib>

#include "fuzz_target.h"
#include "transfer/blob_transfer_frames.h"

ORV_FUZZ_TARGET(blob_transfer_frames_fuzz, data, size) {
  using namespace orv::transfer;
  std::span<const uint8_t> in(data, size);
  if (auto hash = decode_transfer_request(in)) {
    if (decode_transfer_request(encode_transfer_request(*hash)) != hash) std::abort();
  }
  if (auto header = decode_transfer_header(in)) {
    auto again = decode_transfer_header(encode_transfer_header(*header));
    if (!again || *again != *header) std::abort();
  } else if (header.error().empty()) {
    std::abort();
  }
  return 0;
}
