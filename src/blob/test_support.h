// Helpers shared by the blob tests: deterministic data, independent hash
// vectors from b3sum, and running the reference tools.
#pragma once

#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "blob/blob_error.h"
#include "common/hash.h"
#include "common/hex.h"
#include "support/temp_dir.h"

namespace orv::blob::testing {

// SHA-256 of the counter 0, 1, 2, ... (u64 little-endian), concatenated.
inline std::vector<uint8_t> sha256_counter_data(size_t n) {
  std::vector<uint8_t> out;
  out.reserve(n + 32);
  for (uint64_t i = 0; out.size() < n; ++i) {
    uint8_t le[8];
    for (int b = 0; b < 8; ++b) le[b] = static_cast<uint8_t>(i >> (8 * b));
    auto d = hash::sha256({le, 8});
    out.insert(out.end(), d.begin(), d.end());
  }
  out.resize(n);
  return out;
}

inline std::vector<uint8_t> random_bytes(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::vector<uint8_t> out(n);
  for (size_t i = 0; i < n; i += 8) {
    uint64_t v = rng();
    for (size_t b = 0; b < 8 && i + b < n; ++b) out[i + b] = static_cast<uint8_t>(v >> (8 * b));
  }
  return out;
}

// Standard output of a shell command; the test fails when it exits non-zero.
inline std::string run(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int status = ::pclose(p);
  EXPECT_EQ(status, 0) << command;
  return out;
}

inline void write_file(const std::filesystem::path& path, std::span<const uint8_t> data) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

// The BLAKE3 hashes b3sum gives for each file, in order.
inline std::vector<Hash> b3sum_files(const std::vector<std::filesystem::path>& files) {
  std::vector<Hash> out;
  if (files.empty()) return out;
  std::string cmd = "b3sum --no-names";
  for (const auto& f : files) cmd += " '" + f.string() + "'";
  std::string text = run(cmd);
  size_t pos = 0;
  while (pos + 64 <= text.size()) {
    Hash h{};
    EXPECT_TRUE(hex::decode_into(std::string_view(text).substr(pos, 64), h).has_value());
    out.push_back(h);
    pos = text.find('\n', pos);
    if (pos == std::string::npos) break;
    ++pos;
  }
  EXPECT_EQ(out.size(), files.size());
  return out;
}

// b3sum of byte strings, through files in `dir`.
inline std::vector<Hash> b3sum_all(const std::filesystem::path& dir, const std::vector<std::vector<uint8_t>>& items) {
  std::vector<std::filesystem::path> files;
  for (size_t i = 0; i < items.size(); ++i) {
    files.push_back(dir / ("item" + std::to_string(i)));
    write_file(files.back(), items[i]);
  }
  auto out = b3sum_files(files);
  for (const auto& f : files) std::filesystem::remove(f);
  return out;
}

// 32 bytes of `fill`.
inline Hash filled_hash(uint8_t fill) {
  Hash out;
  out.fill(fill);
  return out;
}

inline Hash hash_of_hex(std::string_view text) {
  Hash h{};
  EXPECT_TRUE(hex::decode_into(text, h).has_value());
  return h;
}

}  // namespace orv::blob::testing
