// Stores the crash test's blobs through a file-system adapter, 64 at a time,
// until done or killed:  fs_crash_child ROOT SEED
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "blob/fs_adapter.h"
#include "common/async.h"
#include "fs_crash_data.h"

namespace {

using namespace orv::blob;

asio::awaitable<void> worker(std::shared_ptr<FileSystemAdapter> adapter, std::atomic<uint64_t>* next, uint64_t seed) {
  // The shared counter gives each index to one worker. A worker stops at its first index of 2000
  // or more, so 64 workers that run to the end leave the counter at 2064.
  for (uint64_t i; (i = next->fetch_add(1)) < crash::kBlobs;) {
    auto data = crash::blob(seed, i);
    auto ref = BlobRef::small("file:crash/" + std::to_string(i), orv::hash::blake3(data), data.size());
    auto stored = co_await adapter->store(ref, data);
    if (!stored) {
      std::fprintf(stderr, "store %llu: %s\n", static_cast<unsigned long long>(i), stored.error().message.c_str());
      // Ends the whole process, even while other workers are in the middle of a store.
      std::exit(2);
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 64;
  uint64_t seed = std::strtoull(argv[2], nullptr, 10);
  auto rt = orv::Runtime::create();
  if (!rt) return 3;
  auto adapter = std::make_shared<FileSystemAdapter>("crash", argv[1]);
  std::atomic<uint64_t> next{0};
  std::vector<orv::JoinHandle> workers;
  for (int w = 0; w < 64; ++w) workers.push_back(orv::spawn(**rt, worker(adapter, &next, seed)));
  // Workers hold a raw pointer to next on this stack frame, so main must join them all before it
  // returns.
  for (auto& h : workers) (void)h.join_blocking();
  return 0;
}
