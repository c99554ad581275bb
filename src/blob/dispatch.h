// Blob publish and resolve: content goes into a registered adapter and comes
// back as a small self-verifying event payload (an encoded Small reference);
// resolve turns any payload back into content, inline payloads as they are.
#pragma once

#include <asio/awaitable.hpp>
#include <memory>
#include <span>
#include <string>

#include "blob/blob_adapter.h"

namespace orv::blob {

// Scheme check, BLAKE3, store, then the encoded reference.
asio::awaitable<Result<Bytes, BlobError>> dispatch_blob_publish(std::shared_ptr<BlobAdapter> adapter, std::string uri,
                                                                std::span<const uint8_t> data);
// Decode (not a reference: a copy of the payload, no adapter call), scheme
// check, fetch, verify.
asio::awaitable<Result<Bytes, BlobError>> dispatch_blob_resolve(std::shared_ptr<BlobAdapter> adapter,
                                                                std::span<const uint8_t> payload);

}  // namespace orv::blob
