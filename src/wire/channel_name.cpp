/*
 * Decides whether text may serve as a channel name and words the reason when it may not. parse
 * runs validate, which yields either the first broken rule or a shared copy of the text, and the
 * constructor then hashes that same string.
 */
#include "wire/channel_name.h"

#include "common/hash.h"
#include "wire/utf8.h"

namespace orv::wire {

namespace {
bool allowed(char32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '/' || c == '_';
}

// A segment as a quoted, escaped string literal.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}
}  // namespace

std::string ChannelNameError::to_string() const {
  switch (kind) {
    case ChannelNameErrorKind::Empty:
      return "channel name is empty";
    case ChannelNameErrorKind::TooLong:
      return "channel name too long (" + std::to_string(length) + " > " + std::to_string(kMaxChannelNameLen) + ")";
    case ChannelNameErrorKind::InvalidCharacter: {
      std::string out = "invalid character '";
      utf8::append(out, character);
      return out + "' in channel name";
    }
    case ChannelNameErrorKind::InvalidFormat:
      return "invalid channel name format: " + text;
    case ChannelNameErrorKind::AlreadyExists:
      return "channel '" + text + "' already exists";
  }
  // Reached only if kind holds a value outside the enumerators.
  return {};
}

uint64_t channel_hash(std::string_view name) noexcept { return hash::xxh3_64(hash::as_bytes(name), 0); }

// The order shows in the result: 300 uppercase letters report the length, not the case. The empty
// check must also stay first, because front() and back() need at least one character.
Result<std::shared_ptr<const std::string>, ChannelNameError> ChannelName::validate(std::string_view text) {
  if (text.empty()) return fail(ChannelNameError::empty());
  if (text.size() > kMaxChannelNameLen) return fail(ChannelNameError::too_long(text.size()));
  if (text.front() == '/' || text.back() == '/')
    return fail(ChannelNameError::invalid_format("must not start or end with '/'"));
  if (text.find("//") != std::string_view::npos) return fail(ChannelNameError::invalid_format("must not contain '//'"));
  for (size_t pos = 0; pos < text.size();) {
    char32_t c = utf8::next(text, pos);
    // Tested before allowed(), which would also refuse these letters but with the less specific
    // invalid-character error.
    if (c >= 'A' && c <= 'Z') {
      std::string reason = "uppercase character '";
      reason += char(c);
      reason += "' not allowed \xE2\x80\x94 channel names are lowercase only";
      return fail(ChannelNameError::invalid_format(std::move(reason)));
    }
    if (!allowed(c)) return fail(ChannelNameError::invalid_character(c));
  }
  size_t start = 0;
  // Walks the segments between slashes: "a/../b" gives "a" from 0, then ".." from 2, and fails
  // there. Whole segments are compared, so "a..b" and "..." pass. The last segment has no slash
  // after it and ends the loop.
  while (start <= text.size()) {
    size_t slash = text.find('/', start);
    std::string_view seg = text.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    if (seg == "." || seg == "..")
      return fail(ChannelNameError::invalid_format("segment " + quoted(seg) + " is reserved"));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return std::make_shared<const std::string>(text);
}

Result<ChannelName, ChannelNameError> ChannelName::parse(std::string_view text) {
  auto v = validate(text);
  if (!v) return fail(v.error());
  return ChannelName(std::move(*v));
}

// hash_ reads name_, not the parameter, which has been moved from by then. This relies on name_
// being declared before hash_ in the class; the pointer must not be null.
ChannelName::ChannelName(std::shared_ptr<const std::string> name) : name_(std::move(name)), hash_(channel_hash(*name_)) {}

}  // namespace orv::wire
