// CAIP-2 chain ids and CAIP-19 asset ids, and which chains move real value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::payments {

struct CaipError {
  enum class Kind : uint8_t { Caip2, Caip19 };
  Kind kind = Kind::Caip2;
  std::string_view reason;
  std::string input;

  std::string to_string() const;
  bool operator==(const CaipError&) const = default;
};

// A validated CAIP-2 chain id: the whole text and the position of its ':'.
struct Caip2Id {
  std::string text;
  std::size_t colon = 0;
  std::string_view name_space() const { return std::string_view(text).substr(0, colon); }
  std::string_view reference() const { return std::string_view(text).substr(colon + 1); }
  bool operator==(const Caip2Id&) const = default;
};

Result<Caip2Id, CaipError> parse_caip2(std::string_view text);

struct AssetId {
  std::string text;
  Caip2Id chain;
  std::size_t ns_begin = 0, ns_end = 0, ref_begin = 0, ref_end = 0;
  std::optional<std::size_t> token_begin;

  std::string_view asset_namespace() const { return std::string_view(text).substr(ns_begin, ns_end - ns_begin); }
  std::string_view asset_reference() const { return std::string_view(text).substr(ref_begin, ref_end - ref_begin); }
  std::optional<std::string_view> token_id() const {
    if (!token_begin) return std::nullopt;
    return std::string_view(text).substr(*token_begin);
  }
};

Result<AssetId, CaipError> parse_caip19(std::string_view text);

// False for the mock namespace and the listed eip155 test networks.
bool caip2_is_production(const Caip2Id& chain);

// The text before the first ':' (the whole text without one).
std::string_view network_namespace(std::string_view network);

}  // namespace orv::payments
