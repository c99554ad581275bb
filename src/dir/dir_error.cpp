/*
 * Builds the directory transfer errors: each function sets the kind, composes the display text and
 * stores the cause in the field belonging to that kind. Text from outside, such as paths and
 * names, goes through the quoting function at the end, so control characters and broken UTF-8
 * cannot reach a message raw.
 */
#include "dir/dir_error.h"

#include <unicode/utf8.h>

#include <cerrno>

namespace orv::dir {

DirTransferError blob_error(blob::BlobError e) {
  DirTransferError out;
  out.kind = DirErrorKind::Blob;
  // The text is composed before the move below, which may empty the source.
  out.message = "dir transfer blob: " + e.message;
  out.blob = std::move(e);
  return out;
}

DirTransferError io_error(fio::IoError e) {
  DirTransferError out;
  out.kind = DirErrorKind::Io;
  out.message = "dir transfer io: " + e.to_string();
  out.io = std::move(e);
  return out;
}

DirTransferError io_errno(int code) { return io_error(fio::IoError::os(code)); }

DirTransferError unsafe_path(std::string_view text) {
  DirTransferError out;
  out.kind = DirErrorKind::UnsafePath;
  out.payload = std::string(text);
  out.message = "dir transfer: unsafe manifest path " + quote_path_text(text);
  return out;
}

DirTransferError bad_manifest(std::string reason) {
  DirTransferError out;
  out.kind = DirErrorKind::BadManifest;
  out.message = "dir transfer: bad manifest: " + reason;
  out.payload = std::move(reason);
  return out;
}

DirTransferError not_utf8(std::string_view what, std::string_view bytes) {
  DirTransferError out;
  out.kind = DirErrorKind::Io;
  out.message = "dir transfer io: " + std::string(what) + " " + quote_path_text(bytes);
  // Callers can test for EILSEQ here, as the message does not carry the system's own text.
  out.io = fio::IoError::os(EILSEQ);
  return out;
}

std::string quote_path_text(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  auto hex = [&](uint8_t b) {
    out += "\\x";
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xF]);
  };
  const auto* bytes = reinterpret_cast<const uint8_t*>(text.data());
  const auto len = static_cast<int64_t>(text.size());
  for (int64_t i = 0; i < len;) {
    const int64_t start = i;
    UChar32 cp = 0;
    // Moves i past one character or one ill-formed sequence, and makes cp negative for the latter.
    U8_NEXT(bytes, i, len, cp);
    if (cp < 0) {
      for (int64_t k = start; k < i; ++k) hex(bytes[k]);
      continue;
    }
    // Well-formed multi-byte characters are copied unchanged.
    if (i - start > 1) {
      out.append(text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
      continue;
    }
    const char c = text[static_cast<size_t>(start)];
    // Unsigned, so the range test below holds whether or not char is signed. A newline becomes
    // \x0a.
    auto b = static_cast<uint8_t>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (b < 0x20 || b == 0x7F) {
      hex(b);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

}  // namespace orv::dir
