// Validated channel and service names: 1 to 255 bytes of a-z, 0-9, '-',
// '.', '/' and '_', with no leading, trailing or doubled '/' and no segment
// "." or "..", carrying their XXH3-64 hash (seed 0) so maps, tokens and wire
// messages key on the hash without rehashing.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::wire {

inline constexpr size_t kMaxChannelNameLen = 255;

enum class ChannelNameErrorKind { Empty, TooLong, InvalidCharacter, InvalidFormat, AlreadyExists };

struct ChannelNameError {
  ChannelNameErrorKind kind = ChannelNameErrorKind::Empty;
  size_t length = 0;          // TooLong
  char32_t character = 0;     // InvalidCharacter
  std::string text;           // InvalidFormat: the reason; AlreadyExists: the name

  static ChannelNameError empty() { return {ChannelNameErrorKind::Empty, 0, 0, {}}; }
  static ChannelNameError too_long(size_t n) { return {ChannelNameErrorKind::TooLong, n, 0, {}}; }
  static ChannelNameError invalid_character(char32_t c) { return {ChannelNameErrorKind::InvalidCharacter, 0, c, {}}; }
  static ChannelNameError invalid_format(std::string reason) {
    return {ChannelNameErrorKind::InvalidFormat, 0, 0, std::move(reason)};
  }
  static ChannelNameError already_exists(std::string name) {
    return {ChannelNameErrorKind::AlreadyExists, 0, 0, std::move(name)};
  }

  std::string to_string() const;
  bool operator==(const ChannelNameError&) const = default;
};

class ChannelName {
 public:
  // Checks the rules in order; the first that fails decides the error.
  static Result<std::shared_ptr<const std::string>, ChannelNameError> validate(std::string_view text);
  // Validates and builds.
  static Result<ChannelName, ChannelNameError> parse(std::string_view text);
  // Builds without validating: for names already validated or formed by the system itself.
  explicit ChannelName(std::shared_ptr<const std::string> name);
  explicit ChannelName(std::string_view name) : ChannelName(std::make_shared<const std::string>(name)) {}

  std::string_view str() const noexcept { return *name_; }
  const std::shared_ptr<const std::string>& shared() const noexcept { return name_; }
  size_t size() const noexcept { return name_->size(); }
  uint64_t hash() const noexcept { return hash_; }

  bool operator==(const ChannelName& o) const noexcept { return hash_ == o.hash_ && *name_ == *o.name_; }

 private:
  std::shared_ptr<const std::string> name_;
  uint64_t hash_;
};

// XXH3-64 with seed 0 of the name's bytes.
uint64_t channel_hash(std::string_view name) noexcept;

}  // namespace orv::wire

template <>
struct std::hash<orv::wire::ChannelName> {
  size_t operator()(const orv::wire::ChannelName& n) const noexcept { return size_t(n.hash()); }
};
