// A stream of byte pieces, each item a piece or a BlobError; the end of the
// stream ends the blob. Used by the streaming store operations and fetches.
#pragma once

#include <asio/awaitable.hpp>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>
#include <vector>

#include "blob/blob_error.h"

namespace orv::blob {

using StreamItem = Result<std::vector<uint8_t>, BlobError>;

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // The next item, or nothing at the end; not polled again after the end.
  virtual asio::awaitable<std::optional<StreamItem>> next() = 0;
  // Items still to come: a lower bound and, when known, an upper bound.
  virtual std::pair<size_t, std::optional<size_t>> size_hint() const { return {0, std::nullopt}; }
};

// A stream of items fixed in advance; a whole buffer as one piece is
// ItemsStream::one(bytes) (moved, not copied).
class ItemsStream final : public ByteStream {
 public:
  explicit ItemsStream(std::deque<StreamItem> items) : items_(std::move(items)) {}
  static ItemsStream one(std::vector<uint8_t> bytes) {
    std::deque<StreamItem> items;
    items.emplace_back(std::move(bytes));
    return ItemsStream(std::move(items));
  }
  asio::awaitable<std::optional<StreamItem>> next() override;
  std::pair<size_t, std::optional<size_t>> size_hint() const override { return {items_.size(), items_.size()}; }

 private:
  std::deque<StreamItem> items_;
};

}  // namespace orv::blob
