/*
 * Exercises the nonce file against a real temporary directory: reading, refusing, creating and
 * failing half way, and then the process-wide nonce. Files are written and read back as raw bytes
 * through the two helpers, so the format is checked independently of the code that produces it.
 * The sequence base functions are not called here.
 */
#include "bus/producer_nonce.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include "support/temp_dir.h"

namespace orv::bus {
namespace {

namespace stdfs = std::filesystem;

// Opening truncates, so each call replaces the whole content; the table of bad files relies on
// this to reuse one path.
void write_bytes(const stdfs::path& p, const std::string& bytes) {
  std::ofstream f(p, std::ios::binary);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_bytes(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(BusProducerNonce, ReadsLittleEndianAndDoesNotRewrite) {
  orv::testing::TempDir dir;
  const auto p = dir / "nonce";
  // The length is passed explicitly, as for the other binary literals here, because a plain C
  // string would end at the first zero byte. After the version byte, 08 comes first and is the
  // lowest byte, giving 0x0102030405060708.
  const std::string content("\x01\x08\x07\x06\x05\x04\x03\x02\x01", 9);
  write_bytes(p, content);
  struct stat before{};
  ASSERT_EQ(::stat(p.c_str(), &before), 0);
  auto n = load_or_create_producer_nonce(p);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 0x0102030405060708ULL);
  struct stat after{};
  ASSERT_EQ(::stat(p.c_str(), &after), 0);
  // A rewrite through a temporary file and rename would put another inode at the path, even with
  // equal content.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(read_bytes(p), content);
}

TEST(BusProducerNonce, ZeroNonceIsAcceptedUnchanged) {
  orv::testing::TempDir dir;
  write_bytes(dir / "n", std::string("\x01\0\0\0\0\0\0\0\0", 9));
  EXPECT_EQ(*load_or_create_producer_nonce(dir / "n"), 0u);
}

TEST(BusProducerNonce, BadFilesGiveTheirTexts) {
  orv::testing::TempDir dir;
  const auto p = dir / "nonce";
  struct Case {
    std::string bytes;
    std::string error;
  };
  // Lengths one below and one above 9 test the exact match. The 1 MiB file is larger than the read
  // cap, and its error must still name the full size. The last two have the right length, so they
  // get as far as the version check.
  const Case cases[] = {
      {std::string(8, '\x01'), "producer-nonce file at " + p.string() + " has length 8 (expected 9 for v1)"},
      {std::string(10, '\x01'), "producer-nonce file at " + p.string() + " has length 10 (expected 9 for v1)"},
      {std::string(), "producer-nonce file at " + p.string() + " has length 0 (expected 9 for v1)"},
      {std::string(1 << 20, '\x01'), "producer-nonce file at " + p.string() + " has length 1048576 (expected 9 for v1)"},
      {std::string("\x02") + std::string(8, '\0'),
       "producer-nonce file at " + p.string() + " has unknown version byte 0x02 (expected 0x01 for v1)"},
      {std::string("\xff") + std::string(8, '\0'),
       "producer-nonce file at " + p.string() + " has unknown version byte 0xff (expected 0x01 for v1)"},
  };
  for (const auto& c : cases) {
    write_bytes(p, c.bytes);
    auto n = load_or_create_producer_nonce(p);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error(), c.error);
    EXPECT_EQ(read_bytes(p), c.bytes);  // never rewritten
  }
}

TEST(BusProducerNonce, MissingFileIsCreatedAtomicallyAndReused) {
  orv::testing::TempDir dir;
  const auto p = dir / "nonce";
  auto first = load_or_create_producer_nonce(p);
  ASSERT_TRUE(first) << first.error();
  EXPECT_NE(*first, 0u);
  const std::string bytes = read_bytes(p);
  ASSERT_EQ(bytes.size(), 9u);
  EXPECT_EQ(bytes[0], '\x01');
  uint64_t stored = 0;
  // Decodes by hand, lowest byte first. The inner cast to uint8_t matters: a plain char of 0x80 or
  // more may be negative and would set all the higher bits.
  for (int i = 0; i < 8; ++i) stored |= static_cast<uint64_t>(static_cast<uint8_t>(bytes[1 + i])) << (8 * i);
  EXPECT_EQ(stored, *first);
  // Only the target remains: the temporary file was renamed over it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(dir.path()), stdfs::directory_iterator()), 1);
  // A second load must find the file and return its nonce; creating again would give a different
  // one.
  EXPECT_EQ(*load_or_create_producer_nonce(p), *first);
}

// The missing directory gives the same "does not exist" error as a missing file, so creation is
// tried, and the text comes from failing to open the temporary file.
TEST(BusProducerNonce, MissingDirectoryFails) {
  orv::testing::TempDir dir;
  auto n = load_or_create_producer_nonce(dir / "absent" / "nonce");
  ASSERT_FALSE(n);
  EXPECT_NE(n.error().find("No such file or directory"), std::string::npos) << n.error();
}

// The link is followed when opened, so the check for a regular file sees its target. The FIFO has
// no writer, and the test would hang here if the open waited for one.
TEST(BusProducerNonce, ASymlinkIsReadThroughAndAFifoIsRefusedWithoutWaiting) {
  orv::testing::TempDir dir;
  write_bytes(dir / "real", std::string("\x01\x01\0\0\0\0\0\0\0", 9));
  stdfs::create_symlink(dir / "real", dir / "link");
  auto n = load_or_create_producer_nonce(dir / "link");
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, 1u);
  // Read as a file, a FIFO would hold the construction until a writer came.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  auto f = load_or_create_producer_nonce(dir / "fifo");
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error(), "not a regular file");
}

TEST(BusProducerNonce, AFailedRenameLeavesTheTemporaryFileBehind) {
  orv::testing::TempDir dir;
  // A non-empty directory cannot be replaced by a file.
  stdfs::create_directory(dir / "nonce");
  write_bytes(dir / "nonce" / "x", "x");
  // Calls the creating function directly, since loading would stop at the directory and never
  // reach the rename.
  auto n = create_producer_nonce_file(dir / "nonce");
  ASSERT_FALSE(n);
  std::vector<std::string> names;
  for (const auto& e : stdfs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  ASSERT_EQ(names.size(), 2u);
  // Directory iteration has no fixed order, so the temporary file may be either entry.
  const std::string tmp = names[0] == "nonce" ? names[1] : names[0];
  // name.pid.thread.time.nonce.tmp
  EXPECT_TRUE(tmp.starts_with("nonce." + std::to_string(::getpid()) + ".")) << tmp;
  EXPECT_TRUE(tmp.ends_with(".tmp")) << tmp;
  // The five dots separate six fields; the count holds because "nonce" has no dot and the numbers
  // are plain decimals.
  EXPECT_EQ(std::count(tmp.begin(), tmp.end(), '.'), 5) << tmp;
  // All 9 bytes are there, since writing and closing come before the rename that fails.
  EXPECT_EQ(stdfs::file_size(dir / tmp), 9u);
}

// Two fresh computations would differ through their clock readings, so equality shows that the
// first value is kept.
TEST(BusProducerNonce, ProcessNonceIsStableAndNonZero) {
  const uint64_t a = process_producer_nonce();
  EXPECT_NE(a, 0u);
  EXPECT_EQ(process_producer_nonce(), a);
}

}  // namespace
}  // namespace orv::bus
