// What the task and memory filters share: the case-insensitive substring
// matcher and the six list orders.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace orv::db {

// The needle lower-cased once with the full Unicode mapping. An ASCII needle
// is slid over the haystack's bytes with A-Z folded on both sides (so a
// non-ASCII letter that lower-cases to an ASCII one does not match it); any
// other needle is searched in the fully lower-cased haystack.
class ContentMatcher {
 public:
  explicit ContentMatcher(std::string_view needle);
  bool matches(std::string_view haystack) const;
  const std::string& lowered() const noexcept { return lowered_; }
  bool ascii() const noexcept { return ascii_; }

 private:
  std::string lowered_;
  bool ascii_ = true;
};

// The full Unicode lower-case mapping of UTF-8 text (invalid sequences are
// replaced as ICU converts them).
std::string unicode_lower(std::string_view text);

enum class ListOrder : uint8_t { IdAsc, IdDesc, CreatedAsc, CreatedDesc, UpdatedAsc, UpdatedDesc };

// "id_asc" ... "updated_desc"; exact words only.
std::optional<ListOrder> parse_order(std::string_view text);
const char* order_text(ListOrder order);

// Stable sort of records with `id`, `created_ns` and `updated_ns` reached
// through `get` (a record or a pointer to one).
template <class Vec, class Get>
void sort_by_order(Vec& v, ListOrder order, Get get);

}  // namespace orv::db

#include <algorithm>

namespace orv::db {

template <class Vec, class Get>
void sort_by_order(Vec& v, ListOrder order, Get get) {
  auto by = [&](auto key, bool asc) {
    std::stable_sort(v.begin(), v.end(), [&](const auto& a, const auto& b) {
      return asc ? key(get(a)) < key(get(b)) : key(get(b)) < key(get(a));
    });
  };
  switch (order) {
    case ListOrder::IdAsc:
      return by([](const auto& r) { return r.id; }, true);
    case ListOrder::IdDesc:
      return by([](const auto& r) { return r.id; }, false);
    case ListOrder::CreatedAsc:
      return by([](const auto& r) { return r.created_ns; }, true);
    case ListOrder::CreatedDesc:
      return by([](const auto& r) { return r.created_ns; }, false);
    case ListOrder::UpdatedAsc:
      return by([](const auto& r) { return r.updated_ns; }, true);
    case ListOrder::UpdatedDesc:
      return by([](const auto& r) { return r.updated_ns; }, false);
  }
}

}  // namespace orv::db
