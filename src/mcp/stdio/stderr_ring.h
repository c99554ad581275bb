// The last bytes a server wrote on its standard error. The server may write
// without end; only the tail is kept, for error texts and diagnostics.
// Thread-safe: written by the drain task, read by anyone.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

namespace orv::mcp {

class StderrRing {
 public:
  explicit StderrRing(std::size_t capacity) : cap_(capacity == 0 ? 1 : capacity) {}

  void append(std::string_view bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    total_ += bytes.size();
    if (bytes.size() >= cap_) {
      tail_.assign(bytes.substr(bytes.size() - cap_));
      return;
    }
    tail_.append(bytes);
    // Trim in batches, so a stream of small writes costs no copy per write.
    if (tail_.size() > 2 * cap_) tail_.erase(0, tail_.size() - cap_);
  }
  // At most `capacity` bytes: the end of what was written.
  std::string tail() const {
    std::lock_guard<std::mutex> lock(mu_);
    if (tail_.size() <= cap_) return tail_;
    return tail_.substr(tail_.size() - cap_);
  }
  // Every byte written so far, kept or not.
  std::size_t total() const {
    std::lock_guard<std::mutex> lock(mu_);
    return total_;
  }
  std::size_t capacity() const { return cap_; }

 private:
  mutable std::mutex mu_;
  std::string tail_;
  std::size_t cap_;
  std::size_t total_ = 0;
};

}  // namespace orv::mcp
