// The error of storing and fetching directory trees. Its display text is a
// fixed prefix per kind followed by the payload's own text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "blob/blob_error.h"
#include "common/error.h"
#include "common/file_io.h"

namespace orv::dir {

enum class DirErrorKind : uint8_t {
  Blob,         // "dir transfer blob: {}"
  Io,           // "dir transfer io: {}"
  UnsafePath,   // "dir transfer: unsafe manifest path \"...\""
  BadManifest,  // "dir transfer: bad manifest: {}"
};

struct DirTransferError : AreaError<DirErrorKind> {
  // Blob: the blob store's error. Io: the system's error. UnsafePath: the
  // refused manifest text as written. BadManifest: the reason.
  std::optional<blob::BlobError> blob;
  std::optional<fio::IoError> io;
  std::string payload;

  bool is(DirErrorKind k) const noexcept { return kind == k; }
};

DirTransferError blob_error(blob::BlobError e);
DirTransferError io_error(fio::IoError e);
DirTransferError io_errno(int code);
DirTransferError unsafe_path(std::string_view text);
DirTransferError bad_manifest(std::string reason);
// A name or link target in a stored tree that is not UTF-8: an Io error
// with EILSEQ whose text is `what` and the quoted bytes. A manifest holds
// text, and turning such names into U+FFFD would make different names one.
DirTransferError not_utf8(std::string_view what, std::string_view bytes);

// `text` in double quotes with '"' and '\' escaped by a backslash and every
// byte below 0x20, 0x7F and every byte of an ill-formed UTF-8 sequence
// written as \xNN (two lower-case hex digits).
std::string quote_path_text(std::string_view text);

}  // namespace orv::dir
