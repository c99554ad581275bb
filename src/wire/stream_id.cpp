/*
 * Equal labels give equal ids, from 2^49 to 2^49 + 2^48 - 1.
 */
#include "wire/stream_id.h"

#include "common/hash.h"

namespace orv::wire {

uint64_t stream_id_from_label(std::string_view label) noexcept {
  return kLabelStreamIdTag | (hash::xxh3_64(hash::as_bytes(label)) & kLabelStreamHashMask);
}

}  // namespace orv::wire
