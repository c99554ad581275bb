#include "blob/byte_stream.h"

// GCC 12 pairs asio's coroutine-frame operator new (which may return a
// recycled block) with the global delete after inlining and warns about a
// mismatch that is not there.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::blob {

asio::awaitable<std::optional<StreamItem>> ItemsStream::next() {
  if (items_.empty()) co_return std::nullopt;
  StreamItem item = std::move(items_.front());
  items_.pop_front();
  co_return std::optional<StreamItem>(std::move(item));
}

}  // namespace orv::blob
