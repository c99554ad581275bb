// Where each quote record and redemption tombstone lies in the text of an
// engine state file, so that the payment gates read the one record they
// judge and rewrite it in place instead of parsing and writing the whole
// state for every redemption. The text stays exactly what encode_store
// would have written.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "payments/engine_state.h"
#include "payments/json_store.h"

namespace orv::payments {

class EngineStateIndex {
 public:
  // The index of a state text, checked whole as a state once: Corrupt when
  // it does not read. An empty text is the empty state.
  static Result<EngineStateIndex, StoreError> build(const std::filesystem::path& path, std::string text);

  const std::string& text() const { return text_; }
  std::optional<QuoteRecord> quote(std::string_view quote_id) const;
  std::optional<RedemptionTombstone> tombstone(std::string_view quote_id) const;
  // Replaces the record of a quote the index holds; the spans after it move.
  void replace_quote(std::string_view quote_id, const QuoteRecord& record);

 private:
  struct Span {
    std::size_t begin = 0, end = 0;
  };
  std::string text_;
  std::map<std::string, Span, std::less<>> quotes_;
  std::map<std::string, Span, std::less<>> tombstones_;
};

// Under the engine store's lock: the index of the file as it is now. The
// process keeps the last index of each path and builds a new one only when
// the file's bytes differ from the ones it indexed.
Result<std::shared_ptr<const EngineStateIndex>, StoreError> current_engine_index(const std::filesystem::path& path);
// Under the same lock: replaces the file with the index's text (all or
// nothing) and keeps the index as the file's current one.
Result<void, StoreError> save_engine_index(const std::filesystem::path& path,
                                           std::shared_ptr<const EngineStateIndex> index);

}  // namespace orv::payments
