// Helpers shared by the event log's tests: a manager on a test runtime and a
// temporary directory, and small byte and file helpers.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/hex.h"
#include "redex/manager.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

namespace orv::redex::testing {

inline std::span<const uint8_t> b(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string text(std::span<const uint8_t> v) { return std::string(v.begin(), v.end()); }
inline std::vector<uint8_t> unhex(std::string_view h) { return *hex::decode(h); }

// The value of a result that must have succeeded; otherwise the test fails
// with the error's text (never a dereference of an error).
template <class T>
T ok(Result<T, RedexError> r) {
  if (!r) throw std::runtime_error("unexpected error: " + r.error().to_string());
  return std::move(*r);
}

inline wire::ChannelName name(std::string_view n) { return *wire::ChannelName::parse(n); }

inline std::vector<uint8_t> read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
inline void write_bytes(const std::filesystem::path& p, std::span<const uint8_t> data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}
inline uint64_t size_of(const std::filesystem::path& p) { return std::filesystem::file_size(p); }

inline std::vector<Bytes> batch(std::initializer_list<std::string_view> items) {
  std::vector<Bytes> out;
  for (auto s : items) out.push_back(Bytes::copy_of(s));
  return out;
}

inline std::vector<uint64_t> seqs(const std::vector<RedexEvent>& events) {
  std::vector<uint64_t> out;
  for (const auto& e : events) out.push_back(e.seq());
  return out;
}

inline std::vector<uint64_t> range(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t i = from; i < to; ++i) out.push_back(i);
  return out;
}

// A manager rooted in a temporary directory with its tasks on a test runtime.
struct Env {
  orv::testing::TempDir dir;
  orv::testing::TestRuntime rt{2, "redex-test"};
  std::shared_ptr<Clock> clock;

  std::unique_ptr<Redex> manager(bool with_dir = true, bool with_tasks = true) {
    RedexOptions o;
    if (with_dir) o.persistent_dir = dir.path();
    o.clock = clock;
    if (with_tasks) o.runtime = [this]() -> Runtime& { return rt.runtime(); };
    return std::make_unique<Redex>(std::move(o));
  }
  std::filesystem::path gen_dir(std::string_view channel, uint32_t gen = 1) const {
    return channel_dir(dir.path(), channel) / generation_dir_name(gen);
  }
};

inline RedexFileConfig persistent(FsyncPolicy policy = FsyncNever{}) {
  RedexFileConfig c;
  c.persistent = true;
  c.fsync_policy = policy;
  return c;
}

}  // namespace orv::redex::testing
