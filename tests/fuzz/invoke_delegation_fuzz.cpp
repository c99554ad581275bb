// Presents arbitrary chain bytes and signature envelopes to the invocation
// check, and arbitrary revocation files to its floor refresh: every call
// ends in a verdict, never a crash; nothing unsigned is ever accepted.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <vector>

#include "fuzz_target.h"
#include "identity/invoke_delegation.h"

using namespace orv::identity;

// The refresh reports an unreadable file on standard error, for nearly every
// input. -close_fd_mask=2 sends the target's standard error to /dev/null
// while libFuzzer's own lines (the runs count, a crash and its input) and the
// sanitizers' reports go on to the real one; put first, so that a mask given
// on the command line still wins.
ORV_FUZZ_INITIALIZE(invoke_delegation_fuzz, argc, argv) {
  static char quiet[] = "-close_fd_mask=2";
  static std::vector<char*> args;
  args.assign(*argv, *argv + *argc);
  args.insert(args.begin() + 1, quiet);
  args.push_back(nullptr);
  *argc = static_cast<int>(args.size()) - 1;
  *argv = args.data();
  return 0;
}

ORV_FUZZ_TARGET(invoke_delegation_fuzz, data, size) {
  if (size < 2) return 0;
  static const auto store = [] {
    auto p = std::filesystem::temp_directory_path() / ("orv-invoke-fuzz-" + std::to_string(::getpid()) + ".json");
    return p;
  }();
  // Byte 0: how much of the rest is the revocation file; byte 1: the chain's share.
  const size_t file_len = std::min<size_t>(data[0], size - 2);
  const uint8_t* rest = data + 2;
  {
    std::ofstream out(store, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(rest), static_cast<std::streamsize>(file_len));
  }
  ::chmod(store.c_str(), 0600);
  rest += file_len;
  size_t left = size - 2 - file_len;
  const size_t chain_len = std::min<size_t>(left, size_t(data[1]) * 8);
  std::span<const uint8_t> chain(rest, chain_len);
  std::span<const uint8_t> envelope(rest + chain_len, left - chain_len);
  static InvokeDelegationVerifier verifier([] {
    InvokeDelegationSettings s;
    s.revocation_store = store;
    return s;
  }());
  auto r = verifier.verify("svc", envelope, chain, envelope);
  // The root is all zeros: no real key signs for it.
  if (r) std::abort();
  return 0;
}
