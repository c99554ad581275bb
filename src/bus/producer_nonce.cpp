#include "bus/producer_nonce.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "common/hash.h"
#include "common/random.h"

namespace orv::bus {
namespace {

constexpr size_t kFileLen = 9;
constexpr uint8_t kVersion = 0x01;

std::string os_error_text(int err) { return std::string(std::strerror(err)) + " (os error " + std::to_string(err) + ")"; }

uint64_t wall_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint64_t thread_id_hash() {
  const uint64_t tid = static_cast<uint64_t>(::syscall(SYS_gettid));
  uint8_t b[8];
  for (int i = 0; i < 8; ++i) b[i] = static_cast<uint8_t>(tid >> (8 * i));
  return hash::xxh3_64(hash::Bytes(b, 8));
}

void put_le(uint8_t* out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Bytes 0-31 of the mixing input: wall time, pid, a stack address, thread.
void fill_common(uint8_t* buf) {
  int local = 0;
  put_le(buf + 0, wall_ns());
  put_le(buf + 8, static_cast<uint64_t>(::getpid()));
  put_le(buf + 16, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)));
  put_le(buf + 24, thread_id_hash());
}

// A textual rendering of the monotonic clock, zero-padded to `n` bytes.
void fill_monotonic_text(uint8_t* out, size_t n) {
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  std::string text = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) + "ns";
  std::memset(out, 0, n);
  std::memcpy(out, text.data(), std::min(n, text.size()));
}

uint64_t finish(const uint8_t* buf) {
  uint64_t h = hash::xxh3_64(hash::Bytes(buf, 64));
  return h <= 1 ? 1 : h;
}

uint64_t mix_fresh_nonce() {
  uint8_t buf[64];
  fill_common(buf);
  fill_monotonic_text(buf + 32, 16);
  put_le(buf + 48, random::u64("FATAL: operating system random source failed while mixing the producer nonce"));
  put_le(buf + 56, random::u64("FATAL: operating system random source failed while mixing the producer nonce"));
  return finish(buf);
}

std::string hex2(uint8_t b) {
  char s[3];
  std::snprintf(s, sizeof s, "%02x", b);
  return s;
}

}  // namespace

Result<uint64_t, std::string> create_producer_nonce_file(const std::filesystem::path& path) {
  const uint64_t nonce = mix_fresh_nonce();
  const std::string tmp_name = path.filename().string() + "." + std::to_string(::getpid()) + "." +
                               std::to_string(thread_id_hash()) + "." + std::to_string(wall_ns()) + "." +
                               std::to_string(nonce) + ".tmp";
  const std::filesystem::path tmp = path.parent_path() / tmp_name;
  ::unlink(tmp.c_str());

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return fail(os_error_text(errno));
  uint8_t bytes[kFileLen];
  bytes[0] = kVersion;
  put_le(bytes + 1, nonce);
  size_t off = 0;
  while (off < kFileLen) {
    ssize_t n = ::write(fd, bytes + off, kFileLen - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) {
    int e = errno;
    ::close(fd);
    return fail(os_error_text(e));
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_error_text(errno));
  // The directory entry too, so the rename survives a crash.
  std::filesystem::path dir = path.parent_path().empty() ? "." : path.parent_path();
  if (int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return nonce;
}

Result<uint64_t, std::string> load_or_create_producer_nonce(const std::filesystem::path& path) {
  // A state file: symbolic links and anything but a regular file are refused.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return create_producer_nonce_file(path);
    return fail(os_error_text(errno));
  }
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail("producer-nonce file at " + path.string() + " is not a regular file");
  }
  std::string content;
  char buf[64];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fail(os_error_text(e));
    }
    if (n == 0) break;
    content.append(buf, static_cast<size_t>(n));
    if (content.size() > kFileLen) break;  // already too long; no need to read a huge file
  }
  ::close(fd);
  if (content.size() != kFileLen) {
    // Report the real length even when reading stopped early.
    size_t len = content.size() > kFileLen ? static_cast<size_t>(st.st_size) : content.size();
    return fail("producer-nonce file at " + path.string() + " has length " + std::to_string(len) + " (expected " +
                std::to_string(kFileLen) + " for v1)");
  }
  const uint8_t version = static_cast<uint8_t>(content[0]);
  if (version != kVersion) {
    return fail("producer-nonce file at " + path.string() + " has unknown version byte 0x" + hex2(version) +
                " (expected 0x" + hex2(kVersion) + " for v1)");
  }
  uint64_t nonce = 0;
  for (int i = 0; i < 8; ++i) nonce |= static_cast<uint64_t>(static_cast<uint8_t>(content[1 + i])) << (8 * i);
  return nonce;
}

uint64_t process_producer_nonce() {
  static const uint64_t nonce = [] {
    uint8_t buf[64];
    fill_common(buf);
    fill_monotonic_text(buf + 32, 32);
    return finish(buf);
  }();
  return nonce;
}

}  // namespace orv::bus
