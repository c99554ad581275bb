// The spacing of triggered pingwave broadcasts: the first trigger of a
// spacing broadcasts at once; later ones inside it fold into one delayed
// single-pass broadcast at its end.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>

namespace orv::mesh {

class PingwaveThrottle {
 public:
  struct Decision {
    enum class Kind : uint8_t { Nothing, Immediate, Delayed };
    Kind kind = Kind::Nothing;
    uint64_t delay_ns = 0;  // Delayed
  };
  Decision decide(uint64_t now_ns, uint64_t spacing_ns) {
    std::lock_guard lock(mu_);
    // A start later than now counts as no time elapsed.
    const uint64_t elapsed = last_sent_ && now_ns > *last_sent_ ? now_ns - *last_sent_ : 0;
    if (!last_sent_ || elapsed >= spacing_ns) {
      last_sent_ = now_ns;
      return {Decision::Kind::Immediate, 0};
    }
    if (pending_) return {};
    pending_ = true;
    return {Decision::Kind::Delayed, spacing_ns - elapsed};
  }
  // The delayed broadcast starts.
  void begin_delayed(uint64_t now_ns) {
    std::lock_guard lock(mu_);
    pending_ = false;
    last_sent_ = now_ns;
  }
  bool pending() const {
    std::lock_guard lock(mu_);
    return pending_;
  }

 private:
  mutable std::mutex mu_;
  std::optional<uint64_t> last_sent_;
  bool pending_ = false;
};

}  // namespace orv::mesh
