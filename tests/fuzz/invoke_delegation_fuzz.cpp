// Presents arbitrary chain bytes and signature envelopes to the invocation
// check, and arbitrary revocation files to its floor refresh: every call
// ends in a verdict, never a crash; nothing unsigned is ever accepted.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "fuzz_target.h"
#include "identity/invoke_delegation.h"

using namespace orv::identity;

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
  // The refresh reports unreadable files on standard error; keep the log readable.
  static const bool quiet = std::freopen("/dev/null", "w", stderr) != nullptr;
  (void)quiet;
  auto r = verifier.verify("svc", envelope, chain, envelope);
  // The root is all zeros: no real key signs for it.
  if (r) std::abort();
  return 0;
}
