// The poll filter: equality tests on an event's JSON payload, combined with
// "$and", "$or" and "$not". A filter document is read once per poll, compiled
// (paths split, segment numbers parsed) and then tested against every event
// read. Payloads that are not one JSON document never match.
//
// Document forms (tried in this order; members not named are ignored, a
// named member that appears twice makes the form not fit):
//   {"$and": [f, ...]}   every child matches (none: false)
//   {"$or": [f, ...]}    some child matches (none: false)
//   {"$not": f}          the child does not match
//   {"$eq": {"path": "a.b", "value": v}}
//   {"path": "a.b", "value": v}
// Path segments are split at '.'; on an object a segment is a member name,
// on an array a decimal index. Values compare with their number classes
// (1, 1.0 and -5 are three classes), objects as maps.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace orv::json {
class Value;
}

namespace orv::bus {

inline constexpr const char* kFilterNoVariant = "data did not match any variant of untagged enum Filter";

class CompiledFilter;

class Filter {
 public:
  enum class Form : uint8_t { And, Or, Not, EqWrapped, Eq };

  // Reads a parsed document; fails with kFilterNoVariant. Repeated names are
  // only seen in a document parsed with DuplicateKeys::KeepAll.
  static Result<Filter, std::string> from_json(const json::Value& doc);
  // Parses JSON text (the JSON reader's message on a syntax fault), then as
  // from_json.
  static Result<Filter, std::string> parse(std::string_view text);

  Form form() const noexcept;
  CompiledFilter compile() const;

  struct Node;

 private:
  explicit Filter(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

class CompiledFilter {
 public:
  bool evaluate(const json::Value& payload) const;
  // Parses the payload (nesting limit 128) and evaluates; false when it is
  // not one JSON document.
  bool matches_payload(std::span<const uint8_t> payload) const;

  struct Node;

 private:
  friend class Filter;
  explicit CompiledFilter(std::shared_ptr<const Node> root) : root_(std::move(root)) {}
  std::shared_ptr<const Node> root_;
};

}  // namespace orv::bus
