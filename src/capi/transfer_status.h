// Status codes of the blob-transfer and directory exports, and the mapping
// of a blob-store error onto them.
#pragma once

#include <cstdint>
#include <string>

#include "blob/blob_error.h"

namespace orv::capi {

// Failures of blob transfers and directory calls become negative codes here, and a BlobError is
// mapped by its kind, with the message consulted for Backend alone. The mapping yields five of
// these codes; the others are not produced by it.
inline constexpr int32_t kTransferNotFound = -200;
inline constexpr int32_t kTransferHashMismatch = -201;
inline constexpr int32_t kTransferNoPeerServed = -202;
inline constexpr int32_t kTransferCancelled = -203;
inline constexpr int32_t kTransferNull = -204;
inline constexpr int32_t kTransferClosed = -205;
inline constexpr int32_t kTransferNoEngine = -206;
inline constexpr int32_t kTransferOther = -207;
inline constexpr int32_t kTransferInternal = -208;
inline constexpr int32_t kDirBadArgument = -209;
inline constexpr int32_t kDirBadManifest = -210;
inline constexpr int32_t kDirUnsafePath = -211;
inline constexpr int32_t kDirIo = -213;

inline int32_t transfer_status(const blob::BlobError& e) {
  switch (e.kind) {
    case blob::BlobErrorKind::HashMismatch:
      return kTransferHashMismatch;
    case blob::BlobErrorKind::NotFound:
      return kTransferNotFound;
    case blob::BlobErrorKind::Cancelled:
      return kTransferCancelled;
    case blob::BlobErrorKind::Backend:
      // The kind does not say whether the engine is absent, so the text decides: a message
      // containing "engine not installed" gives -206, "disk full" gives -207. Rewording that
      // message where it is raised would silently change the code.
      return e.message.find("engine not installed") != std::string::npos ? kTransferNoEngine : kTransferOther;
    default:
      return kTransferOther;
  }
}

}  // namespace orv::capi
