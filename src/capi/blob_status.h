// Status codes of the blob exports.
#pragma once

#include <cstdint>

#include "blob/blob_error.h"

namespace orv::capi {

inline constexpr int32_t kBlobDecode = -110;
inline constexpr int32_t kBlobIdTaken = -111;
inline constexpr int32_t kBlobNoAdapter = -112;
inline constexpr int32_t kBlobNotFound = -113;
inline constexpr int32_t kBlobHashMismatch = -114;
inline constexpr int32_t kBlobBackend = -115;
inline constexpr int32_t kBlobScheme = -116;
inline constexpr int32_t kBlobInternal = -117;
inline constexpr int32_t kBlobNotConfigured = -118;
inline constexpr int32_t kBlobNotRegistered = -119;
inline constexpr int32_t kBlobUnauthorized = -120;

// The code of a blob-store error's kind; its text is not passed on.
int32_t blob_error_to_status(const blob::BlobError& e) noexcept;

}  // namespace orv::capi
