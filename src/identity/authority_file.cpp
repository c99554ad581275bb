#include "identity/authority_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>

#include "common/random.h"
#include "identity/authority_dir.h"

namespace orv::identity {
namespace {

namespace fs = std::filesystem;

struct RefusalTexts {
  std::string_view symlink;
  std::string_view non_regular;
};
constexpr RefusalTexts kFileTexts{"refusing symlink: authority files must be regular files",
                                  "refusing non-regular file: authority files must be regular files"};
constexpr RefusalTexts kInodeTexts{"refusing symlink: inodes must be regular files",
                                   "refusing non-regular file: inodes must be regular files"};

Result<FileHandle, IoError> open_checked(const fs::path& path, int flags, const RefusalTexts& texts,
                                         bool report_lstat_error) {
  struct stat lst;
  if (::lstat(path.c_str(), &lst) != 0) {
    if (report_lstat_error) return fail(IoError::from_errno(errno));
  } else if (S_ISLNK(lst.st_mode)) {
    return fail(IoError::refusal(texts.symlink));
  }
  // O_NONBLOCK keeps a FIFO planted at the name from blocking the open; it
  // is refused below as non-regular, and regular files ignore the flag.
  FileHandle fd(::open(path.c_str(), flags | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) {
    int e = errno;
    if (e == ELOOP) return fail(IoError::refusal(texts.symlink));
    return fail(IoError::from_errno(e));
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return fail(IoError::from_errno(errno));
  if (!S_ISREG(st.st_mode)) return fail(IoError::refusal(texts.non_regular));
  int fl = ::fcntl(fd.get(), F_GETFL);
  if (fl >= 0) ::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

std::atomic<uint64_t> g_temp_counter{0};
std::mutex g_queued_mu;
std::deque<uint64_t> g_queued_random;

std::optional<uint64_t> queued_random() {
  std::lock_guard lock(g_queued_mu);
  if (g_queued_random.empty()) return std::nullopt;
  uint64_t v = g_queued_random.front();
  g_queued_random.pop_front();
  return v;
}

// The 16 hex digits of a temporary name; an errno when the source fails.
Result<std::string, int> temp_random_hex() {
  uint64_t v = 0;
  if (auto q = queued_random()) {
    v = *q;
  } else {
    uint8_t b[8];
    if (int e = random::try_fill(b); e != 0) return fail(e);
    for (uint8_t x : b) v = (v << 8) | x;
  }
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(v));
  return std::string(buf);
}

Result<fs::path, std::string> temp_name(const fs::path& target) {
  auto hex = temp_random_hex();
  if (!hex) return fail("temp-name entropy unavailable: " + IoError::from_errno(hex.error()).message);
  uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return fs::path(target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter) + "." + *hex);
}

WriteOutcome not_published(std::string message) { return {WriteOutcomeKind::NotPublished, std::move(message)}; }

bool write_all(int fd, std::span<const uint8_t> bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      if (n == 0) errno = EIO;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

}  // namespace

EnrollmentStorageError::EnrollmentStorageError(EnrollmentStorageErrorKind k) {
  kind = k;
  switch (k) {
    case EnrollmentStorageErrorKind::SecurityValidation:
      message = "enrollment storage security validation failed";
      break;
    case EnrollmentStorageErrorKind::DirectoryExists:
      message = "enrollment storage directory already exists";
      break;
    case EnrollmentStorageErrorKind::AlreadyOwned:
      message = "enrollment storage is already owned";
      break;
    case EnrollmentStorageErrorKind::Io:
      message = "enrollment storage I/O: ";
      break;
    case EnrollmentStorageErrorKind::SnapshotTooLarge:
      message = "enrollment snapshot exceeds its size limit";
      break;
    case EnrollmentStorageErrorKind::DurabilityUncertain:
      message = "enrollment storage durability uncertain; close and reopen before use";
      break;
  }
}

EnrollmentStorageError EnrollmentStorageError::from_io(IoError io) {
  EnrollmentStorageError e(EnrollmentStorageErrorKind::Io);
  e.message += io.message;
  e.io = std::move(io);
  return e;
}

Result<FileHandle, IoError> open_authority_file(const fs::path& path) {
  return open_checked(path, O_RDONLY, kFileTexts, true);
}

Result<std::vector<uint8_t>, IoError> read_authority_file(const fs::path& path) {
  auto fd = open_authority_file(path);
  if (!fd) return fail(fd.error());
  return read_bounded(fd->get(), SIZE_MAX);
}

Result<FileHandle, IoError> open_authority_inode(const fs::path& path, int flags) {
  return open_checked(path, flags, kInodeTexts, false);
}

Result<FileHandle, EnrollmentStorageError> open_validated_inode(const fs::path& path) {
  using K = EnrollmentStorageErrorKind;
  auto fd = open_authority_inode(path, O_RDONLY);
  if (!fd) {
    if (fd.error().invalid_input) return fail(EnrollmentStorageError(K::SecurityValidation));
    struct stat lst;
    if (::lstat(path.c_str(), &lst) == 0 && (S_ISDIR(lst.st_mode) || S_ISLNK(lst.st_mode))) {
      return fail(EnrollmentStorageError(K::SecurityValidation));
    }
    return fail(EnrollmentStorageError::from_io(fd.error()));
  }
  if (!verify_audience_key_handle(fd->get(), path)) return fail(EnrollmentStorageError(K::SecurityValidation));
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return fail(EnrollmentStorageError::from_io(IoError::from_errno(errno)));
  if (st.st_nlink != 1) return fail(EnrollmentStorageError(K::SecurityValidation));
  return std::move(*fd);
}

Result<std::vector<uint8_t>, IoError> read_bounded(int fd, size_t limit) {
  std::vector<uint8_t> out;
  size_t chunk = 32;  // a small probe first: most authority files are tiny
  while (out.size() < limit) {
    size_t want = std::min(chunk, limit - out.size());
    size_t old = out.size();
    out.resize(old + want);
    ssize_t n = ::read(fd, out.data() + old, want);
    if (n < 0) {
      int e = errno;
      out.resize(old);
      if (e == EINTR) continue;
      return fail(IoError::from_errno(e));
    }
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    if (chunk < (size_t(1) << 20)) chunk *= 2;
  }
  return out;
}

WriteOutcome write_file_atomically(const fs::path& path, std::span<const uint8_t> bytes) {
  if (path.has_filename() && path.filename() != "." && path.filename() != ".." && !path.parent_path().empty()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return not_published(IoError::from_errno(ec.value()).message);
  }
  FileHandle fd;
  fs::path tmp;
  for (int attempt = 0; attempt < 4 && !fd; ++attempt) {
    auto name = temp_name(path);
    if (!name) return not_published(name.error());
    tmp = std::move(*name);
    fd = FileHandle(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno != EEXIST) return not_published(IoError::from_errno(errno).message);
  }
  if (!fd) return not_published("could not create a fresh temp file after 4 attempts");

  auto discard = [&](int e) {
    fd.reset();
    ::unlink(tmp.c_str());
    return not_published(IoError::from_errno(e).message);
  };
  if (!write_all(fd.get(), bytes)) return discard(errno);
  if (::fsync(fd.get()) != 0) return discard(errno);
  // A failed close still releases the descriptor: never close it twice.
  if (::close(fd.release()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return not_published(IoError::from_errno(e).message);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return not_published(IoError::from_errno(e).message);
  }
  fs::path dir = path.parent_path().empty() ? fs::path(".") : path.parent_path();
  FileHandle d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!d || ::fsync(d.get()) != 0) return {WriteOutcomeKind::PublishedUnproven, IoError::from_errno(errno).message};
  return {WriteOutcomeKind::Published, {}};
}

uint64_t next_temp_name_counter() noexcept { return g_temp_counter.load(std::memory_order_relaxed); }

namespace testing {
void queue_temp_name_random(uint64_t value) {
  std::lock_guard lock(g_queued_mu);
  g_queued_random.push_back(value);
}
}  // namespace testing

}  // namespace orv::identity
