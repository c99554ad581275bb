/*
 * Matches text without regard to case and converts list orders to and from their words. The
 * constructor lower-cases the needle and picks a path once; matches then either compares folded
 * bytes or lower-cases the whole haystack on each call.
 */
#include "db/matcher.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

namespace orv::db {

std::string unicode_lower(std::string_view text) {
  icu::UnicodeString u = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  // The root locale keeps results independent of the machine's language; Turkish rules would map
  // 'I' to a dotless i.
  u.toLower(icu::Locale::getRoot());
  std::string out;
  u.toUTF8String(out);
  return out;
}

namespace {

bool is_ascii(std::string_view s) {
  for (unsigned char c : s) {
    if (c >= 0x80) return false;
  }
  return true;
}

inline unsigned char fold(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

}  // namespace

ContentMatcher::ContentMatcher(std::string_view needle) {
  lowered_ = is_ascii(needle) ? std::string(needle) : unicode_lower(needle);
  // Tested again after lowering, because a non-ASCII needle can become ASCII: the Kelvin sign
  // lowers to 'k' and then takes the byte path.
  if (is_ascii(lowered_)) {
    for (auto& c : lowered_) c = static_cast<char>(fold(static_cast<unsigned char>(c)));
    ascii_ = true;
  } else {
    ascii_ = false;
  }
}

bool ContentMatcher::matches(std::string_view hay) const {
  // Also protects the read of p[0] below.
  if (lowered_.empty()) return true;
  if (!ascii_) return unicode_lower(hay).find(lowered_) != std::string::npos;
  size_t n = lowered_.size();
  if (hay.size() < n) return false;
  const auto* h = reinterpret_cast<const unsigned char*>(hay.data());
  const auto* p = reinterpret_cast<const unsigned char*>(lowered_.data());
  unsigned char first = p[0];
  for (size_t i = 0; i + n <= hay.size(); ++i) {
    if (fold(h[i]) != first) continue;
    size_t j = 1;
    while (j < n && fold(h[i + j]) == p[j]) ++j;
    if (j == n) return true;
  }
  return false;
}

std::optional<ListOrder> parse_order(std::string_view t) {
  if (t == "id_asc") return ListOrder::IdAsc;
  if (t == "id_desc") return ListOrder::IdDesc;
  if (t == "created_asc") return ListOrder::CreatedAsc;
  if (t == "created_desc") return ListOrder::CreatedDesc;
  if (t == "updated_asc") return ListOrder::UpdatedAsc;
  if (t == "updated_desc") return ListOrder::UpdatedDesc;
  return std::nullopt;
}

const char* order_text(ListOrder o) {
  // Indexed by enumerator value, so the order must follow ListOrder.
  static const char* const names[] = {"id_asc", "id_desc", "created_asc", "created_desc", "updated_asc", "updated_desc"};
  return names[static_cast<size_t>(o)];
}

}  // namespace orv::db
