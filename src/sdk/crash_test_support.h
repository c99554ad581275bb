// Writers of the device registry killed at random moments: what a writer
// child does after each upsert, the parent's kill and the acknowledgements it
// reads back, and the check that every acknowledged change is on disk.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "sdk/device_registry.h"

namespace orv::sdk::testing {

inline EntityId device_key(uint32_t k) {
  EntityId id;
  std::memcpy(id.bytes.data(), &k, sizeof k);
  return id;
}

// Writes "<op><id>\n" to `fd`; a child that cannot report exits.
inline void ack_line(int fd, char op, uint32_t id) {
  char line[16];
  const int n = std::snprintf(line, sizeof line, "%c%u\n", op, id);
  if (::write(fd, line, size_t(n)) != n) ::_exit(3);
}

// After upserting device k: every third k revokes k-1 ('r'), every third from
// `first_forget` on forgets k-2, announced first ('?') since a kill between
// the forget and its acknowledgement may leave the device either way ('f').
inline void revoke_and_forget(const std::filesystem::path& reg, uint32_t k, uint32_t first_forget, int fd) {
  if (k % 3 == 1) {
    if (!DeviceRegistry::revoke(reg, device_key(k - 1), k)) ::_exit(1);
    ack_line(fd, 'r', k - 1);
  }
  if (k % 3 == 2 && k >= first_forget) {
    ack_line(fd, '?', k - 2);
    if (!DeviceRegistry::forget(reg, device_key(k - 2))) ::_exit(1);
    ack_line(fd, 'f', k - 2);
  }
}

// The kill comes at a random moment inside a window that follows the
// writer's pace: widened when rounds end before a second acknowledgement (a
// sanitizer, a loaded machine), narrowed when many calls fit in.
struct KillWindow {
  uint32_t us = 8000;
  void adapt(size_t lines_seen) {
    if (lines_seen <= 1) us = std::min<uint32_t>(us * 2, 400'000);
    if (lines_seen > 12) us = std::max<uint32_t>(us / 2, 1000);
  }
};

// Once the writer has reported its first byte (so the kill lands in its work,
// not its start-up), kills it after a random spin and returns all it wrote.
inline std::string kill_and_collect(pid_t pid, int fd, std::mt19937& rng, KillWindow& window) {
  char first = 0;
  EXPECT_EQ(::read(fd, &first, 1), 1);
  std::this_thread::sleep_for(std::chrono::microseconds(rng() % window.us));
  ::kill(pid, SIGKILL);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFSIGNALED(status)) << "writer failed on its own: " << status;
  std::string acks(1, first);
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) acks.append(buf, static_cast<size_t>(n));
  ::close(fd);
  window.adapt(size_t(std::count(acks.begin(), acks.end(), '\n')));
  return acks;
}

// What the writers acknowledged of the registry, over all rounds.
struct RegistryAcks {
  std::set<uint32_t> upserted, revoked, forgotten, maybe_forgotten;

  // Takes one registry acknowledgement; false for any other kind of line.
  bool take(char op, uint32_t id) {
    switch (op) {
      case 'u': upserted.insert(id); return true;
      case 'r': revoked.insert(id); return true;
      case 'f': forgotten.insert(id); return true;
      case '?': maybe_forgotten.insert(id); return true;
      default: return false;
    }
  }

  // Every acknowledged change is in the registry as it reads now.
  void expect_held(const std::filesystem::path& reg, int round) const {
    auto loaded = DeviceRegistry::load(reg);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error().message;
    for (uint32_t id : upserted) {
      auto it = loaded->find(device_key(id));
      if (forgotten.contains(id)) {
        EXPECT_TRUE(it == loaded->end()) << id;
        continue;
      }
      if (it == loaded->end() && maybe_forgotten.contains(id)) continue;
      ASSERT_TRUE(it != loaded->end()) << "round " << round << " lost device " << id;
      if (revoked.contains(id)) {
        EXPECT_TRUE(it->second.revoked_at.has_value()) << id;
      }
    }
  }
};

}  // namespace orv::sdk::testing
