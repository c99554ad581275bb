/*
 * Classifies tag texts, and orders and hashes the tags made from them. read_tag does the
 * classification on views; Tag::parse turns those views into offsets within the string the tag
 * keeps, and Tag::from_str turns away reserved prefixes before calling it. Ordering works on the
 * parts while hashing takes the whole text.
 */
#include "behavior/tag.h"

#include "common/hash.h"
#include "common/json.h"
#include "common/random.h"

namespace orv::behavior {

std::optional<TagAxis> axis_from_name(std::string_view text) {
  for (uint8_t i = 0; i < 4; ++i) {
    if (text == kTagAxisNames[i]) return static_cast<TagAxis>(i);
  }
  return std::nullopt;
}

std::optional<std::string_view> reserved_tag_prefix(std::string_view text) {
  for (std::string_view p : kReservedPrefixes) {
    if (text.starts_with(p)) return p;
  }
  return std::nullopt;
}

// Reserved prefixes are tested before axes: "duzarirad:a" is Reserved, while "duzarirad.a" is
// Namespaced. The returned views are valid only as long as the text is.
TagParts read_tag(std::string_view s) noexcept {
  TagParts p;
  if (auto prefix = reserved_tag_prefix(s)) {
    p.kind = Tag::Kind::Reserved;
    p.first = s.substr(0, prefix->size());
    p.second = s.substr(prefix->size());
    return p;
  }
  const size_t dot = s.find('.');
  std::optional<TagAxis> axis;
  if (dot != std::string_view::npos) axis = axis_from_name(s.substr(0, dot));
  if (!axis) {
    p.kind = Tag::Kind::Legacy;
    p.first = s;
    return p;
  }
  p.axis = *axis;
  const std::string_view rest = s.substr(dot + 1);
  // The first separator ends the key and later ones stay in the value: "software.model.0.id=a:b"
  // gives key "model.0.id" and value "a:b".
  const size_t sep = rest.find_first_of("=:");
  if (sep == std::string_view::npos) {
    p.kind = Tag::Kind::Namespaced;
    p.first = rest;
  } else {
    p.kind = Tag::Kind::KeyValue;
    p.uses_colon = rest[sep] == ':';
    p.first = rest.substr(0, sep);
    p.second = rest.substr(sep + 1);
  }
  return p;
}

Result<Tag, TagError> Tag::parse(std::string text) {
  if (text.empty()) return fail(TagError(TagErrorKind::Empty, std::string(kEmptyTagText)));
  const TagParts p = read_tag(text);
  Tag t;
  t.kind_ = p.kind;
  t.axis_ = p.axis;
  t.uses_colon_ = p.uses_colon;
  // Positions are stored because views could dangle once the string moves, as short strings may
  // carry their characters inside the object. They must be taken before text is moved from below.
  auto offset = [&](std::string_view part) { return static_cast<uint32_t>(part.data() - text.data()); };
  t.a_begin_ = offset(p.first);
  t.a_len_ = static_cast<uint32_t>(p.first.size());
  // A kind without a second part leaves that view with a null data pointer, which cannot be
  // subtracted from, so an empty part is placed at the end of the first.
  t.b_begin_ = p.second.empty() ? t.a_begin_ + t.a_len_ : offset(p.second);
  t.b_len_ = static_cast<uint32_t>(p.second.size());
  t.text_ = std::move(text);
  return t;
}

Result<Tag, TagError> Tag::from_str(std::string text) {
  if (auto p = reserved_tag_prefix(text)) {
    std::string msg = "tag ";
    json::append_quoted(msg, text);
    msg += " starts with reserved prefix ";
    json::append_quoted(msg, *p);
    msg += "; user code cannot emit reserved-prefix tags";
    return fail(TagError(TagErrorKind::ReservedPrefix, std::move(msg)));
  }
  return parse(std::move(text));
}

std::strong_ordering operator<=>(const Tag& a, const Tag& b) noexcept {
  if (auto c = a.kind_ <=> b.kind_; c != 0) return c;
  switch (a.kind_) {
    case Tag::Kind::Namespaced:
    case Tag::Kind::KeyValue:
      if (auto c = a.axis_ <=> b.axis_; c != 0) return c;
      if (auto c = a.key() <=> b.key(); c != 0) return c;
      if (auto c = a.value() <=> b.value(); c != 0) return c;
      // Reached when only the separator can differ: "software.a=1" sorts before "software.a:1".
      return a.uses_colon_ <=> b.uses_colon_;
    case Tag::Kind::Reserved:
      if (auto c = a.prefix() <=> b.prefix(); c != 0) return c;
      return a.body() <=> b.body();
    case Tag::Kind::Legacy:
      break;
  }
  return a.text_ <=> b.text_;
}

const MapHashKey& map_hash_key() {
  // Initialised once, on the first call, even with several threads. Hashes differ between runs, so
  // they must not be stored or sent.
  static const MapHashKey key{random::u64(), random::u64()};
  return key;
}

uint64_t keyed_text_hash(std::string_view text) noexcept {
  const MapHashKey& k = map_hash_key();
  return hash::siphash13(k.k0, k.k1, hash::as_bytes(text));
}

std::size_t TagHash::operator()(const Tag& t) const noexcept { return keyed_text_hash(t.render()); }

// Unlike read_tag, this does not split at '=' or ':', so "software.a=1" gives "a=1" as the rest.
std::optional<std::pair<TagAxis, std::string_view>> parse_tag_axis(std::string_view text) {
  const size_t dot = text.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  auto axis = axis_from_name(text.substr(0, dot));
  if (!axis) return std::nullopt;
  return std::pair{*axis, text.substr(dot + 1)};
}

}  // namespace orv::behavior
