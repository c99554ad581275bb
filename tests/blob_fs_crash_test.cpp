// A process storing blobs through the file-system adapter is killed with
// SIGKILL at a random moment: afterwards every blob file under the root is
// complete (its BLAKE3, from b3sum, is its name), temporary files of the dead
// process are swept by the next adapter, and every reference either resolves
// verified or is not found.
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <random>
#include <thread>

#include "blob/dispatch.h"
#include "blob/fs_adapter.h"
#include "blob/fs_crash_data.h"
#include "common/async.h"
#include "common/hex.h"
#include "support/temp_dir.h"
#include "support/test_runtime.h"

extern char** environ;

namespace orv::blob {
namespace {

namespace fs = std::filesystem;

std::vector<Hash> b3sum(const std::vector<fs::path>& files) {
  std::vector<Hash> out;
  for (size_t at = 0; at < files.size(); at += 200) {
    std::string cmd = "b3sum --no-names";
    for (size_t i = at; i < std::min(files.size(), at + 200); ++i) cmd += " '" + files[i].string() + "'";
    FILE* p = ::popen(cmd.c_str(), "r");
    char line[128];
    while (std::fgets(line, sizeof line, p) != nullptr) {
      Hash h{};
      EXPECT_TRUE(hex::decode_into(std::string_view(line, 64), h));
      out.push_back(h);
    }
    EXPECT_EQ(::pclose(p), 0);
  }
  return out;
}

TEST(FsAdapterCrash, KilledStoresLeaveOnlyCompleteBlobs) {
  constexpr uint64_t kSeed = 31;
  std::vector<BlobRef> refs;
  for (uint64_t i = 0; i < crash::kBlobs; ++i) {
    auto data = crash::blob(kSeed, i);
    refs.push_back(BlobRef::small("file:crash/" + std::to_string(i), hash::blake3(data), data.size()));
  }
  orv::testing::TestRuntime rt{2};
  std::mt19937 rng(std::random_device{}());
  size_t runs_with_blobs = 0;
  for (int run = 0; run < 20; ++run) {
    orv::testing::TempDir dir;
    fs::path root = dir / "root";
    std::string seed = std::to_string(kSeed);
    char* argv[] = {const_cast<char*>(ORV_FS_CRASH_CHILD), const_cast<char*>(root.c_str()), seed.data(), nullptr};
    pid_t child = 0;
    ASSERT_EQ(::posix_spawn(&child, ORV_FS_CRASH_CHILD, nullptr, nullptr, argv, environ), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution<int>(50, 1500)(rng)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);

    // Only shard directories and, in them, blob files named by their hash
    // (or temporary files of the store in progress).
    std::vector<fs::path> blobs;
    if (fs::exists(root)) {
      for (const auto& shard : fs::directory_iterator(root)) {
        std::string s = shard.path().filename();
        ASSERT_TRUE(shard.is_directory() && s.size() == 2) << shard.path();
        for (const auto& f : fs::directory_iterator(shard.path())) {
          std::string name = f.path().filename();
          if (name.ends_with(".tmp")) continue;
          ASSERT_EQ(name.size(), 64u) << f.path();
          ASSERT_EQ(name.substr(0, 2), s);
          blobs.push_back(f.path());
        }
      }
    }
    auto sums = b3sum(blobs);
    ASSERT_EQ(sums.size(), blobs.size());
    for (size_t i = 0; i < blobs.size(); ++i) EXPECT_EQ(hash_hex(sums[i]), blobs[i].filename().string());
    runs_with_blobs += !blobs.empty();

    // A new adapter over the root: every reference resolves verified or is
    // not found, and the dead process's temporary files are gone.
    auto adapter = std::make_shared<FileSystemAdapter>("reopened", root);
    size_t found = 0;
    for (const BlobRef& ref : refs) {
      auto r = rt.block_on(adapter->fetch(ref));
      if (!r) {
        ASSERT_EQ(r.error().kind, BlobErrorKind::NotFound) << r.error().message;
        continue;
      }
      ASSERT_TRUE(ref.verify(*r));
      ++found;
    }
    EXPECT_EQ(found, blobs.size());
    if (fs::exists(root)) {
      for (const auto& f : fs::recursive_directory_iterator(root)) {
        EXPECT_FALSE(f.path().filename().string().ends_with(".tmp")) << f.path();
      }
    }
  }
  EXPECT_GT(runs_with_blobs, 0u);
}

}  // namespace
}  // namespace orv::blob
