/*
 * Finds single quote and tombstone records inside the text of an engine state file by byte offset,
 * so that one can be decoded or overwritten without touching the rest. current_engine_index reads
 * the file and hands out the process's shared index while the text is equal, else builds another.
 * To change a quote, a caller copies that index, edits the copy with replace_quote and passes it
 * to save_engine_index, which writes the file before publishing the copy. The mutex guards just
 * the map of indexes, so the span from read to save depends on the caller holding the store's
 * lock.
 */
#include "payments/engine_index.h"

#include <mutex>

#include "common/json.h"
#include "common/json_record.h"

namespace orv::payments {

namespace {

std::mutex g_mu;
std::map<std::filesystem::path, std::shared_ptr<const EngineStateIndex>> g_current;

}  // namespace

Result<EngineStateIndex, StoreError> EngineStateIndex::build(const std::filesystem::path& path, std::string text) {
  EngineStateIndex index;
  if (text.empty()) return index;
  // The typed result is dropped: it proves that the records decode, while the second parse
  // supplies the positions EngineState does not carry.
  auto typed = json::read<EngineState>(text);
  if (!typed) return fail(StoreError::corrupt(path, typed.error().to_string()));
  auto tree = json::parse(text);
  if (!tree) return fail(StoreError::corrupt(path, tree.error().to_string()));
  auto spans_of = [&](std::string_view member, std::map<std::string, Span, std::less<>>& out) {
    const json::Value* map = tree->find(member);
    if (map == nullptr || !map->is_object()) return;
    for (const json::Member& m : *map->as_object()) {
      out[m.key] = Span{m.value.span().begin, m.value.span().end};
    }
  };
  spans_of("quotes", index.quotes_);
  spans_of("redemptions", index.tombstones_);
  // Spans are offsets, not pointers, so they stay right when the text is moved here or the whole
  // index is copied.
  index.text_ = std::move(text);
  return index;
}

std::optional<QuoteRecord> EngineStateIndex::quote(std::string_view quote_id) const {
  auto it = quotes_.find(quote_id);
  if (it == quotes_.end()) return std::nullopt;
  auto r = json::read<QuoteRecord>(std::string_view(text_).substr(it->second.begin, it->second.end - it->second.begin));
  if (!r) return std::nullopt;
  return std::move(*r);
}

std::optional<RedemptionTombstone> EngineStateIndex::tombstone(std::string_view quote_id) const {
  auto it = tombstones_.find(quote_id);
  if (it == tombstones_.end()) return std::nullopt;
  auto r = json::read<RedemptionTombstone>(
      std::string_view(text_).substr(it->second.begin, it->second.end - it->second.begin));
  if (!r) return std::nullopt;
  return std::move(*r);
}

void EngineStateIndex::replace_quote(std::string_view quote_id, const QuoteRecord& record) {
  auto it = quotes_.find(quote_id);
  if (it == quotes_.end()) return;
  const Span old = it->second;
  const std::string encoded = encode_quote_record(record);
  text_.replace(old.begin, old.end - old.begin, encoded);
  // The delta is signed because a record can shrink. If the old span is 100 to 150 and the new
  // record has 60 bytes, delta is 10, this span ends at 160, and one at 151 to 200 moves to 161 to
  // 211 minus 1, that is 210.
  const std::ptrdiff_t delta =
      static_cast<std::ptrdiff_t>(encoded.size()) - static_cast<std::ptrdiff_t>(old.end - old.begin);
  it->second.end = old.begin + encoded.size();
  auto shift = [&](std::map<std::string, Span, std::less<>>& spans) {
    for (auto& [k, s] : spans) {
      // Skips the edited record too, whose begin is unchanged and whose end is already set.
      if (s.begin <= old.begin) continue;
      s.begin = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.begin) + delta);
      s.end = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(s.end) + delta);
    }
  };
  shift(quotes_);
  shift(tombstones_);
}

Result<std::shared_ptr<const EngineStateIndex>, StoreError> current_engine_index(const std::filesystem::path& path) {
  auto bytes = read_store_bytes(path);
  if (!bytes) return fail(std::move(bytes.error()));
  std::string text = *bytes ? std::move(**bytes) : std::string();
  {
    std::lock_guard lock(g_mu);
    auto it = g_current.find(path);
    if (it != g_current.end() && it->second->text() == text) return it->second;
  }
  // Built outside the mutex so that a long parse does not hold up lookups of other paths.
  auto built = EngineStateIndex::build(path, std::move(text));
  if (!built) return fail(std::move(built.error()));
  auto index = std::make_shared<const EngineStateIndex>(std::move(*built));
  std::lock_guard lock(g_mu);
  g_current[path] = index;
  return index;
}

Result<void, StoreError> save_engine_index(const std::filesystem::path& path,
                                           std::shared_ptr<const EngineStateIndex> index) {
  if (auto saved = save_store_bytes(path, index->text()); !saved) {
    // What the file holds now is unknown to this index: build afresh next.
    std::lock_guard lock(g_mu);
    g_current.erase(path);
    return saved;
  }
  std::lock_guard lock(g_mu);
  // Later lookups of the same bytes return this very object, so the caller must stop editing it
  // once it is passed in.
  g_current[path] = std::move(index);
  return {};
}

}  // namespace orv::payments
