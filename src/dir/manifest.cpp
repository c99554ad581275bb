#include "dir/manifest.h"

#include <algorithm>
#include <optional>

#include "common/codec.h"
#include "common/json.h"

namespace orv::dir {

std::vector<uint8_t> DirManifest::encode() const {
  std::vector<uint8_t> out;
  codec::Writer w(out);
  w.u8(version);
  w.u64(entries.size());
  for (const auto& e : entries) {
    w.str(e.path);
    w.u32(static_cast<uint32_t>(e.kind.index()));
    if (const auto* f = std::get_if<FileEntry>(&e.kind)) {
      w.u32(f->mode);
      w.bytes(f->blob);
    } else if (const auto* d = std::get_if<DirEntry>(&e.kind)) {
      w.u32(d->mode);
    } else {
      w.str(std::get<SymlinkEntry>(e.kind).target);
    }
  }
  // Writing into a growable buffer cannot fail; a failure is a broken
  // invariant, not bad input.
  if (!w.status()) orv::bug("dir manifest encode: " + w.status().error().message);
  return out;
}

namespace {

DirTransferError decode_failure(const codec::CodecError& e) { return bad_manifest("decode: " + e.message); }

// A path or link target is handed to the system's path calls, which end it at
// its first NUL byte: two entries could become one file, or a checked target
// another. No writer produces one (names and targets read from a file system
// cannot hold it).
std::optional<DirTransferError> nul_refusal(const DirManifestEntry& e) {
  if (e.path.find('\0') != std::string::npos) return bad_manifest("decode: NUL byte in entry path " + quote_path_text(e.path));
  if (const auto* l = std::get_if<SymlinkEntry>(&e.kind); l && l->target.find('\0') != std::string::npos)
    return bad_manifest("decode: NUL byte in link target " + quote_path_text(l->target));
  return std::nullopt;
}

Result<DirManifestEntry, codec::CodecError> read_entry(codec::Reader& r) {
  DirManifestEntry e;
  auto path = r.str();
  if (!path) return orv::fail(path.error());
  e.path = std::move(*path);
  auto idx = r.variant_index(3);
  if (!idx) return orv::fail(idx.error());
  switch (*idx) {
    case 0: {
      FileEntry f;
      auto mode = r.u32();
      if (!mode) return orv::fail(mode.error());
      auto blob = r.bytes();
      if (!blob) return orv::fail(blob.error());
      f.mode = *mode;
      f.blob = std::move(*blob);
      e.kind = std::move(f);
      break;
    }
    case 1: {
      auto mode = r.u32();
      if (!mode) return orv::fail(mode.error());
      e.kind = DirEntry{*mode};
      break;
    }
    default: {
      auto target = r.str();
      if (!target) return orv::fail(target.error());
      e.kind = SymlinkEntry{std::move(*target)};
      break;
    }
  }
  return e;
}

}  // namespace

Result<DirManifest, DirTransferError> DirManifest::decode(std::span<const uint8_t> bytes) {
  codec::Reader r(bytes);
  DirManifest m;
  auto version = r.u8();
  if (!version) return orv::fail(decode_failure(version.error()));
  m.version = *version;
  auto count = r.length();
  if (!count) return orv::fail(decode_failure(count.error()));
  // Every entry takes at least three bytes, so a count the input cannot hold
  // is refused before anything is reserved for it.
  if (*count > r.remaining() / 3) return orv::fail(decode_failure(codec::make_error(codec::CodecErrorKind::kEndOfInput)));
  m.entries.reserve(static_cast<size_t>(*count));
  for (uint64_t i = 0; i < *count; ++i) {
    auto e = read_entry(r);
    if (!e) return orv::fail(decode_failure(e.error()));
    if (auto refused = nul_refusal(*e)) return orv::fail(std::move(*refused));
    m.entries.push_back(std::move(*e));
  }
  return m;
}

Result<DirManifest, DirTransferError> DirManifest::decode_supported(std::span<const uint8_t> bytes) {
  auto m = decode(bytes);
  if (m && m->version != kManifestVersion)
    return orv::fail(bad_manifest("unsupported manifest version " + std::to_string(m->version)));
  return m;
}

std::string DirManifest::to_json() const {
  std::string out;
  json::Writer w(out);
  w.begin_object().key("version").value(version).key("entries").begin_array();
  for (const auto& e : entries) {
    w.begin_object().key("path").value(e.path).key("kind").begin_object();
    if (const auto* f = std::get_if<FileEntry>(&e.kind)) {
      w.key("File").begin_object().key("mode").value(f->mode).key("blob").begin_array();
      for (uint8_t b : f->blob) w.value(b);
      w.end_array().end_object();
    } else if (const auto* d = std::get_if<DirEntry>(&e.kind)) {
      w.key("Dir").begin_object().key("mode").value(d->mode).end_object();
    } else {
      w.key("Symlink").begin_object().key("target").value(std::get<SymlinkEntry>(e.kind).target).end_object();
    }
    w.end_object().end_object();
  }
  w.end_array().end_object();
  return out;
}

void sort_entries(std::vector<DirManifestEntry>& entries) {
  // std::string compares as unsigned bytes through char_traits<char>::compare
  // (memcmp), so "a" < "a.txt" < "a/b".
  std::stable_sort(entries.begin(), entries.end(),
                   [](const DirManifestEntry& a, const DirManifestEntry& b) { return a.path < b.path; });
}

}  // namespace orv::dir
