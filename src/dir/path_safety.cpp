#include "dir/path_safety.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>

#include "common/codec.h"

namespace orv::dir {

namespace {

bool is_sep(char c, PathSyntax syntax) { return c == '/' || (syntax == PathSyntax::Windows && c == '\\'); }

// The system's path calls end a name at the first NUL byte: "a\0/../x" would
// be checked as three components and used as "a". Nothing else cuts or
// reinterprets a POSIX path.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Length of a Windows prefix at the front of `p`, 0 when there is none:
// "C:", "\\server\share", "\\?\anything" and "\\.\device" (up to the next
// separator after the first name following the introducer).
size_t windows_prefix_len(std::string_view p) {
  if (p.size() >= 2 && ascii_letter(p[0]) && p[1] == ':') return 2;
  if (p.size() < 2 || !is_sep(p[0], PathSyntax::Windows) || !is_sep(p[1], PathSyntax::Windows)) return 0;
  auto next_sep = [&](size_t from) {
    while (from < p.size() && !is_sep(p[from], PathSyntax::Windows)) ++from;
    return from;
  };
  if (p.size() >= 3 && (p[2] == '?' || p[2] == '.') && (p.size() == 3 || is_sep(p[3], PathSyntax::Windows))) {
    if (p.size() == 3) return 3;
    // "\\?\C:" keeps the drive; otherwise one name follows.
    return next_sep(4);
  }
  // "\\server\share": the server name, a separator, the share name.
  size_t server_end = next_sep(2);
  if (server_end == 2) return 0;  // "\\\x" is a root followed by empty segments
  if (server_end == p.size()) return server_end;
  return next_sep(server_end + 1);
}

}  // namespace

std::vector<PathComponent> path_components(std::string_view path, PathSyntax syntax) {
  std::vector<PathComponent> out;
  size_t pos = 0;
  if (syntax == PathSyntax::Windows) {
    size_t n = windows_prefix_len(path);
    if (n > 0) {
      out.push_back({ComponentKind::Prefix, path.substr(0, n)});
      pos = n;
    }
  }
  bool has_root = false;
  if (pos < path.size() && is_sep(path[pos], syntax)) {
    out.push_back({ComponentKind::Root, path.substr(pos, 1)});
    has_root = true;
    ++pos;
  }
  bool first = true;
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !is_sep(path[end], syntax)) ++end;
    std::string_view seg = path.substr(pos, end - pos);
    if (seg.empty()) {
      // Repeated or trailing separators yield nothing.
    } else if (seg == ".") {
      if (first && !has_root) out.push_back({ComponentKind::CurDir, seg});
    } else if (seg == "..") {
      out.push_back({ComponentKind::ParentDir, seg});
    } else {
      out.push_back({ComponentKind::Normal, seg});
    }
    if (!seg.empty()) first = false;
    if (end == path.size()) break;
    pos = end + 1;
  }
  return out;
}

bool is_absolute_path(std::string_view path, PathSyntax syntax) {
  auto comps = path_components(path, syntax);
  bool prefix = !comps.empty() && comps[0].kind == ComponentKind::Prefix;
  bool root = false;
  for (const auto& c : comps) {
    if (c.kind == ComponentKind::Root) root = true;
    if (c.kind != ComponentKind::Prefix && c.kind != ComponentKind::Root) break;
  }
  return syntax == PathSyntax::Windows ? (prefix && root) : root;
}

std::string lossy_utf8(std::string_view bytes) {
  if (codec::valid_utf8(bytes)) return std::string(bytes);
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(bytes.data(), static_cast<int32_t>(bytes.size())));
  std::string out;
  u.toUTF8String(out);
  return out;
}

std::string normalize_component(std::string_view name) {
  // fromUTF8 turns each ill-formed sequence into U+FFFD.
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size())));
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
  std::string out;
  if (U_FAILURE(status)) orv::bug("ICU NFD data missing");
  icu::UnicodeString norm = nfd->normalize(u, status);
  if (U_FAILURE(status)) orv::bug("ICU NFD normalize failed");
  norm.toUTF8String(out);
  return out;
}

Result<std::filesystem::path, DirTransferError> safe_join_manifest_path(const std::filesystem::path& root,
                                                                        std::string_view rel, PathSyntax syntax) {
  if (rel.empty() || has_nul(rel)) return orv::fail(unsafe_path(rel));
  std::filesystem::path out = root;
  for (const auto& c : path_components(rel, syntax)) {
    if (c.kind != ComponentKind::Normal) return orv::fail(unsafe_path(rel));
    out /= std::string(c.text);
  }
  return out;
}

std::optional<std::vector<std::string>> normalized_components(std::string_view path, PathSyntax syntax) {
  if (has_nul(path)) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& c : path_components(path, syntax)) {
    switch (c.kind) {
      case ComponentKind::CurDir:
        break;
      case ComponentKind::Normal:
        out.push_back(normalize_component(c.text));
        break;
      default:
        return std::nullopt;
    }
  }
  return out;
}

Result<void, DirTransferError> check_symlink_entry(std::string_view link_path, std::string_view target,
                                                   const LinkSet& links, PathSyntax syntax) {
  if (has_nul(target) || is_absolute_path(target, syntax)) return orv::fail(unsafe_path(target));
  auto own = normalized_components(link_path, syntax);
  if (!own) return orv::fail(unsafe_path(link_path));
  std::vector<std::string> base = std::move(*own);
  if (!base.empty()) base.pop_back();
  // No link may sit below another link: writing it would go through that one.
  std::vector<std::string> prefix;
  for (const auto& name : base) {
    prefix.push_back(name);
    if (links.contains(prefix)) return orv::fail(unsafe_path(link_path));
  }
  auto comps = path_components(target, syntax);
  std::vector<std::string> resolved = std::move(base);
  for (size_t i = 0; i < comps.size(); ++i) {
    switch (comps[i].kind) {
      case ComponentKind::CurDir:
        break;
      case ComponentKind::ParentDir:
        if (resolved.empty()) return orv::fail(unsafe_path(target));
        resolved.pop_back();
        break;
      case ComponentKind::Normal:
        resolved.push_back(normalize_component(comps[i].text));
        // Naming another link last is a chain inside the tree; passing
        // through one could lead anywhere.
        if (i + 1 < comps.size() && links.contains(resolved)) return orv::fail(unsafe_path(target));
        break;
      case ComponentKind::Prefix:
      case ComponentKind::Root:
        return orv::fail(unsafe_path(target));
    }
  }
  return {};
}

}  // namespace orv::dir
