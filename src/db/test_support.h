// Helpers of the model tests: a manager on a test runtime in a temporary
// directory, raw payload building and result unwrapping.
#pragma once

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "common/hex.h"
#include "db/adapter.h"
#include "redex/manager.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"
#include "wire/channel_name.h"

namespace orv::db::testing {

// Throws rather than asserts, so it can be used inside expressions, initialisers and functions
// that return a value; gtest turns the exception into a failure of the running test. A void result
// yields nothing.
template <class T, class E>
T ok(Result<T, E> r) {
  if (!r) throw std::runtime_error("unexpected error: " + r.error().to_string());
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

inline std::string hexs(std::span<const uint8_t> b) { return hex::encode(b); }
inline std::vector<uint8_t> unhex(std::string_view h) { return *hex::decode(h); }

// The runtime callback given to each manager captures this Env, so the Env must outlive its
// managers and stay where it is.
struct Env {
  orv::testing::TempDir dir;
  orv::testing::TestRuntime rt{2, "db-test"};

  // Managers made with a directory share the same one, which lets a test drop a manager and reopen
  // its channels from disk.
  std::unique_ptr<redex::Redex> manager(bool with_dir = true) {
    redex::RedexOptions o;
    if (with_dir) o.persistent_dir = dir.path();
    o.runtime = [this]() -> Runtime& { return rt.runtime(); };
    return std::make_unique<redex::Redex>(std::move(o));
  }
  Runtime& runtime() { return rt.runtime(); }
};

inline std::shared_ptr<redex::RedexFile> channel(redex::Redex& r, std::string_view name, bool persistent = false,
                                                 uint64_t tail_capacity = 1024) {
  redex::RedexFileConfig c;
  c.persistent = persistent;
  c.tail_capacity = tail_capacity;
  auto f = r.open_file(*wire::ChannelName::parse(name), c);
  if (!f) throw std::runtime_error(f.error().to_string());
  return *f;
}

// An event written by hand: envelope of `kind` with the current checksum.
inline std::vector<uint8_t> raw_event(uint8_t kind, uint64_t origin, uint64_t origin_seq,
                                      std::vector<uint8_t> body) {
  auto p = begin_event(kind, origin, origin_seq);
  // The body goes in before sealing, so the event is sealed in its final form.
  p.insert(p.end(), body.begin(), body.end());
  seal_event(p);
  return p;
}

// The deadline is absolute and starts to run when this is called.
inline std::chrono::steady_clock::time_point in_ms(int ms) {
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
}

}  // namespace orv::db::testing
