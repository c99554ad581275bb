// Test-only control of the file layer's seam (file_io.h): make the N-th call
// of a kind fail with a chosen error number, or watch every call (a crash
// test kills its own process at a chosen call). Production code never
// includes this header; with nothing armed a call costs one atomic load.
#pragma once

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "common/file_io.h"

namespace orv::fio::testing {

struct Fault {
  Op op;
  // Only calls whose path ends with this text count ("" counts every call);
  // for a rename, the target path is matched.
  std::string path_suffix;
  // The first matching call that fails: 1 is the next one.
  uint64_t nth = 1;
  int error = EIO;
  // Also fail every matching call after the N-th.
  bool sticky = false;
};

// Adds a fault; several may be armed at once.
void arm(Fault fault);
// Called before every call with its kind and path (also one an armed fault
// fails); a non-zero result makes the call fail with that error number.
// Replaces an earlier watcher.
void watch(std::function<int(Op, const std::filesystem::path&)> watcher);
// Removes every fault and the watcher.
void disarm_all();

// Disarms on destruction, so a failing test leaves no fault behind.
struct ScopedFaults {
  ScopedFaults() { disarm_all(); }
  ~ScopedFaults() { disarm_all(); }
  ScopedFaults(const ScopedFaults&) = delete;
  ScopedFaults& operator=(const ScopedFaults&) = delete;
};

}  // namespace orv::fio::testing
