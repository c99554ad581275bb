// Capability tags: the short texts in which a node describes what it offers
// ("hardware.cpu_cores=8", "software.model.0.id=llama-3", "gpu-box",
// "scope:subnet-local").
//
// A tag is kept as the text it was parsed from plus the positions of its
// parts. Parsing is a function of the text and rendering gives the text back
// byte for byte, so two tags are equal exactly when their texts are, and the
// rendered form costs nothing. Every Tag is made by parsing; there is no way
// to build one from fields that would not read back.
#pragma once

#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace orv::behavior {

// The namespace of a namespaced tag; the values order axes wherever tags sort.
enum class TagAxis : uint8_t { Hardware = 0, Software = 1, Devices = 2, Duzarirad = 3 };

inline constexpr std::string_view kTagAxisNames[] = {"hardware", "software", "devices", "duzarirad"};

inline std::string_view axis_name(TagAxis axis) { return kTagAxisNames[static_cast<uint8_t>(axis)]; }
// The axis whose text is exactly `text`.
std::optional<TagAxis> axis_from_name(std::string_view text);

// The prefixes only the system itself may emit. None is a prefix of another.
inline constexpr std::string_view kReservedPrefixes[] = {"causal:", "duzarirad:", "heat:", "scope:", "fork-of:"};

// The reserved prefix `text` starts with, if any.
std::optional<std::string_view> reserved_tag_prefix(std::string_view text);

enum class TagErrorKind : uint8_t { Empty, ReservedPrefix };
using TagError = AreaError<TagErrorKind>;

inline constexpr std::string_view kEmptyTagText = "capability tag must be non-empty";

// An axis and a key, as predicates and queries name a namespaced tag.
struct TagKey {
  TagAxis axis = TagAxis::Hardware;
  std::string key;
  friend bool operator==(const TagKey&, const TagKey&) = default;
};

class Tag;

// The parts of a tag text, read in place (the reading of Tag::parse, without
// copying): for hot paths that only look at a tag once.
struct TagParts;
TagParts read_tag(std::string_view text) noexcept;

class Tag {
 public:
  // Declared in this order; the order sorts tags.
  enum class Kind : uint8_t { Namespaced = 0, KeyValue = 1, Reserved = 2, Legacy = 3 };

  // Any non-empty text; reserved prefixes give Reserved tags. For tags the
  // system builds and tags read from peers or stored sets.
  static Result<Tag, TagError> parse(std::string text);
  // The entry point for host-supplied text: reserved prefixes are refused.
  static Result<Tag, TagError> from_str(std::string text);

  Kind kind() const noexcept { return kind_; }
  bool is_namespaced_or_kv() const noexcept { return kind_ == Kind::Namespaced || kind_ == Kind::KeyValue; }
  // Namespaced and KeyValue only.
  TagAxis axis() const noexcept { return axis_; }
  std::string_view key() const noexcept { return part(a_begin_, a_len_); }
  // KeyValue only (empty otherwise).
  std::string_view value() const noexcept { return part(b_begin_, b_len_); }
  bool uses_colon() const noexcept { return uses_colon_; }
  // Reserved only: the prefix as listed, and the rest.
  std::string_view prefix() const noexcept { return part(a_begin_, a_len_); }
  std::string_view body() const noexcept { return part(b_begin_, b_len_); }

  // The canonical text; equal to the text parsed.
  const std::string& render() const noexcept { return text_; }

  friend bool operator==(const Tag& a, const Tag& b) noexcept { return a.text_ == b.text_; }
  // Alternative first, then field by field (texts byte-wise, '=' before ':').
  friend std::strong_ordering operator<=>(const Tag& a, const Tag& b) noexcept;

 private:
  Tag() = default;
  std::string_view part(uint32_t begin, uint32_t len) const noexcept { return {text_.data() + begin, len}; }

  std::string text_;
  Kind kind_ = Kind::Legacy;
  TagAxis axis_ = TagAxis::Hardware;
  bool uses_colon_ = false;
  uint32_t a_begin_ = 0, a_len_ = 0;
  uint32_t b_begin_ = 0, b_len_ = 0;
};

struct TagParts {
  Tag::Kind kind = Tag::Kind::Legacy;
  TagAxis axis = TagAxis::Hardware;
  bool uses_colon = false;
  std::string_view first;   // key, reserved prefix, or the whole legacy text
  std::string_view second;  // value or reserved body
  bool is_namespaced_or_kv() const noexcept { return kind == Tag::Kind::Namespaced || kind == Tag::Kind::KeyValue; }
};

// Hash of a tag for the randomly keyed sets that hold tags.
struct TagHash {
  std::size_t operator()(const Tag& t) const noexcept;
};

// Two values drawn at random once per process, keying the hashes of the
// in-memory maps that hold what peers send, so that peers cannot aim their
// texts or keys at one bucket.
struct MapHashKey {
  uint64_t k0, k1;
};
const MapHashKey& map_hash_key();

// SipHash-1-3 of a text under map_hash_key().
uint64_t keyed_text_hash(std::string_view text) noexcept;

// Splits "axis.key" at the first '.': the axis when the part before it is
// exactly an axis name, and the rest.
std::optional<std::pair<TagAxis, std::string_view>> parse_tag_axis(std::string_view text);

}  // namespace orv::behavior
