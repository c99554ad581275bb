/*
 * Makes, stores and reloads the producer nonce, and hands out the sequence bases that buses count
 * from. A nonce is a hash over a 64-byte buffer of clocks, ids and an address, with random numbers
 * added when it goes into a file. Loading falls back to creation only when the path does not
 * exist; any other trouble comes back as an error text. The process nonce, the claim counter and
 * the table of last bases live as long as the process and may be used from several threads.
 */
#include "bus/producer_nonce.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_map>
#include <sys/syscall.h>
#include <unistd.h>
#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>

#include "common/fs.h"
#include "common/hash.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::bus {
namespace {

constexpr size_t kFileLen = 9;
constexpr uint8_t kVersion = 0x01;
// Only a file of the right size is read; the cap holds if it grows meanwhile.
constexpr size_t kReadCap = 4096;

uint64_t wall_ns() {
  auto d = std::chrono::system_clock::now().time_since_epoch();
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(d).count();
  // A clock set before 1970 gives 0 here, not a huge unsigned number.
  return ns > 0 ? static_cast<uint64_t>(ns) : 0;
}

uint64_t thread_id_hash() {
  uint8_t b[8];
  le::put64(b, static_cast<uint64_t>(::syscall(SYS_gettid)));
  return hash::xxh3_64(hash::Bytes(b, 8));
}

// Bytes 0-31 of the mixing input: wall time, pid, a stack address, thread.
void fill_common(uint8_t* buf) {
  // Only the address of this variable is used, never its value.
  int local = 0;
  le::put64(buf + 0, wall_ns());
  le::put64(buf + 8, static_cast<uint64_t>(::getpid()));
  le::put64(buf + 16, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(&local)));
  le::put64(buf + 24, thread_id_hash());
}

// A textual rendering of the monotonic clock, zero-padded to `n` bytes.
void fill_monotonic_text(uint8_t* out, size_t n) {
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  std::string text = std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) + "ns";
  // Zeroing comes first because the callers' buffers start uninitialised and all of their bytes
  // are hashed. With n = 16, "1234567ns" takes 9 bytes and leaves 7 zeros; a longer text is cut at
  // n.
  std::memset(out, 0, n);
  std::memcpy(out, text.data(), std::min(n, text.size()));
}

// 0 and 1 both become 1: a nonce is never 0.
uint64_t finish(const uint8_t* buf) {
  uint64_t h = hash::xxh3_64(hash::Bytes(buf, 64));
  return h <= 1 ? 1 : h;
}

// Fills the 64 bytes without a gap: 0-31 common, 32-47 monotonic text, 48-63 two random numbers.
// finish() reads all 64, so a change to one part must keep the total.
uint64_t mix_fresh_nonce() {
  constexpr const char* kFatal = "FATAL: operating system random source failed while mixing the producer nonce";
  uint8_t buf[64];
  fill_common(buf);
  fill_monotonic_text(buf + 32, 16);
  le::put64(buf + 48, random::u64(kFatal));
  le::put64(buf + 56, random::u64(kFatal));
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
  uint8_t bytes[kFileLen];
  bytes[0] = kVersion;
  le::put64(bytes + 1, nonce);
  // Written under a name no other writer picks, then renamed over the
  // target: a reader never sees a partial file.
  const std::string tmp_name = path.filename().string() + "." + std::to_string(::getpid()) + "." +
                               std::to_string(thread_id_hash()) + "." + std::to_string(wall_ns()) + "." +
                               std::to_string(nonce) + ".tmp";
  // The temporary file sits beside the target because rename() cannot move a file across file
  // systems.
  const std::filesystem::path tmp = path.parent_path() / tmp_name;
  ::unlink(tmp.c_str());
  const auto os_text = [](int err) { return std::string(std::strerror(err)); };
  // O_EXCL makes the open fail if the name exists again after the unlink, even as a symbolic link,
  // so nothing already there is written through.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0644);
  if (fd < 0) return fail(os_text(errno));
  fs::File file(fd, tmp);
  if (auto w = file.write_all(std::span<const uint8_t>(bytes, kFileLen)); !w) return fail(w.error().message);
  // Contents are flushed before the rename, so that after a crash the final name does not stand
  // for data that never reached the disk.
  if (::fsync(file.fd()) != 0) return fail(os_text(errno));
  if (auto c = file.close(); !c) return fail(c.error().message);
  // A failure up to here leaves the temporary file where it is.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(os_text(errno));
  return nonce;
}

Result<uint64_t, std::string> load_or_create_producer_nonce(const std::filesystem::path& path) {
  // Opened without blocking and judged on the open handle: a FIFO or a
  // device at the path would otherwise hold the bus's construction for ever.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) {
    const int err = errno;
    // Creation is tied to this one error. A file that exists but cannot be opened, for want of
    // permission say, is reported and not replaced by a new nonce.
    if (err == ENOENT) return create_producer_nonce_file(path);
    return fail(std::string(std::strerror(err)));
  }
  fs::File file(fd, path);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(std::string(std::strerror(errno)));
  if (S_ISDIR(st.st_mode)) return fail(std::string(std::strerror(EISDIR)));
  if (!S_ISREG(st.st_mode)) return fail(std::string("not a regular file"));
  const size_t len = static_cast<size_t>(st.st_size);
  Result<std::vector<uint8_t>, fs::FsError> content = std::vector<uint8_t>{};
  if (len == kFileLen) {
    content = file.read_all(kReadCap);
    if (!content) return fail(content.error().message);
  }
  // The size from fstat may be out of date once the file is read, so the length is judged again on
  // the bytes obtained. A file of another size is reported by its fstat size, without reading it.
  const size_t got = len == kFileLen ? content->size() : len;
  if (got != kFileLen) {
    return fail("producer-nonce file at " + path.string() + " has length " + std::to_string(got) + " (expected " +
                std::to_string(kFileLen) + " for v1)");
  }
  // content holds bytes only once the length check above has passed, so this index must stay below
  // it.
  const uint8_t version = (*content)[0];
  if (version != kVersion) {
    return fail("producer-nonce file at " + path.string() + " has unknown version byte 0x" + hex2(version) +
                " (expected 0x" + hex2(kVersion) + " for v1)");
  }
  return le::u64(content->data() + 1);
}

uint64_t process_producer_nonce() {
  // The language runs this initialiser once, and threads arriving meanwhile wait for it. The
  // monotonic text fills all of bytes 32-63 here, so no random source is asked.
  static const uint64_t nonce = [] {
    uint8_t buf[64];
    fill_common(buf);
    fill_monotonic_text(buf + 32, 32);
    return finish(buf);
  }();
  return nonce;
}

namespace {
constexpr uint64_t kProcessRanges = uint64_t{1} << (64 - kBusSequenceShift);
std::atomic<uint64_t> g_process_claims{0};
}  // namespace

uint64_t claim_process_sequence_base() {
  // The atomic add gives each caller its own n. Relaxed order is enough, as no other data is
  // published through the counter. For example, n = 1 gives 2^44, and n = 2^20 gives 0 again.
  const uint64_t n = g_process_claims.fetch_add(1, std::memory_order_relaxed);
  return (n % kProcessRanges) << kBusSequenceShift;
}

uint64_t process_sequence_claims() noexcept { return g_process_claims.load(std::memory_order_relaxed); }

// Takes the later of the clock and the last base plus the gap. If the last base was B and the
// clock reads B + 5, the result is B + 2^40; once the clock has passed that point, the clock
// itself is used. The lock covers both lookup and update, so two threads with one nonce cannot get
// the same base.
Result<uint64_t, std::string> claim_file_sequence_base(uint64_t nonce) {
  static std::mutex mu;
  static std::unordered_map<uint64_t, uint64_t> last_base;  // under mu
  std::lock_guard<std::mutex> g(mu);
  uint64_t base = wall_ns();
  auto it = last_base.find(nonce);
  if (it != last_base.end()) {
    // The sum would wrap here, so the base is set to the maximum, which the check below turns into
    // the error.
    if (it->second > UINT64_MAX - kFileSequenceGap) base = UINT64_MAX;
    else base = std::max(base, it->second + kFileSequenceGap);
  }
  if (base > UINT64_MAX - kFileSequenceGap) {
    char hex[17];
    std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(nonce));
    return fail(std::string("producer sequence space used up for nonce ") + hex +
                ": too many buses of this process used it; give the bus a new producer-nonce file");
  }
  // Recorded only on success: a failed claim leaves the earlier base in place, and later claims
  // for that nonce fail too.
  last_base[nonce] = base;
  return base;
}

}  // namespace orv::bus
