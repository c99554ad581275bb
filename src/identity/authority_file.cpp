/*
 * Opens, reads and replaces files for the authority directory, turning what it finds into typed
 * errors. Every open goes through open_checked, which gives a refused link or non-regular file its
 * fixed wording, and the whole-file readers all end in read_bounded. Writes take a name from
 * temp_name, fill that file, and rename it over the target, so the order of write, sync, close,
 * rename and directory sync must stay as it is. The name counter and the queue of preset random
 * values are shared by the whole process.
 */
#include "identity/authority_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <mutex>
#include <optional>

#include "common/secret.h"
#include "common/random.h"
#include "identity/authority_dir.h"

namespace orv::identity {
namespace {

namespace stdfs = std::filesystem;
using fs::FsError;
using fs::FsErrorKind;

struct RefusalTexts {
  std::string_view symlink;
  std::string_view non_regular;
};
constexpr RefusalTexts kFileTexts{"refusing symlink: authority files must be regular files",
                                  "refusing non-regular file: authority files must be regular files"};
constexpr RefusalTexts kInodeTexts{"refusing symlink: inodes must be regular files",
                                   "refusing non-regular file: inodes must be regular files"};

// Rewrites the message for the two refusal kinds only and keeps the kind, so is_refusal still
// recognises the result. Any other failure, such as NotFound, passes through with its own text.
Result<fs::File, FsError> open_checked(const stdfs::path& path, int flags, const RefusalTexts& texts) {
  auto file = fs::open_regular(path, flags);
  if (file) return file;
  switch (file.error().kind) {
    case FsErrorKind::IsSymlink: return fail(FsError(FsErrorKind::IsSymlink, std::string(texts.symlink)));
    case FsErrorKind::NotRegular: return fail(FsError(FsErrorKind::NotRegular, std::string(texts.non_regular)));
    default: return file;
  }
}

// Advances once for each name built, including names that turn out to be taken.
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

// A fresh temporary name beside the target, or the reason there is none.
Result<stdfs::path, std::string> temp_name(const stdfs::path& target) {
  uint64_t random = 0;
  // Queued values are used up before any entropy is drawn, which lets a test predict the name.
  if (auto q = queued_random()) {
    random = *q;
  } else {
    uint8_t b[8];
    if (int e = random::try_fill(b); e != 0) {
      return fail(std::string("temp-name entropy unavailable: ") + std::strerror(e));
    }
    // The first byte ends up highest: bytes 01 02 03 04 05 06 07 08 give 0x0102030405060708.
    for (uint8_t x : b) random = (random << 8) | x;
  }
  // Sixteen digits and the terminating NUL; the zero padding keeps the width fixed.
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(random));
  // Relaxed order is enough: the add is atomic, so two threads never get the same number, and no
  // other data depends on it.
  uint64_t counter = g_temp_counter.fetch_add(1, std::memory_order_relaxed);
  return stdfs::path(target.string() + ".tmp." + std::to_string(::getpid()) + "." + std::to_string(counter) + "." +
                     hex);
}

WriteOutcome not_published(std::string message) { return {WriteOutcomeKind::NotPublished, std::move(message)}; }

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
      // Ends in a colon and space because from_io appends the cause.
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

EnrollmentStorageError EnrollmentStorageError::from_io(FsError io) {
  EnrollmentStorageError e(EnrollmentStorageErrorKind::Io);
  // The text must be copied before the next line moves io away.
  e.message += io.message;
  e.io = std::move(io);
  return e;
}

bool is_refusal(const FsError& e) noexcept {
  return e.kind == FsErrorKind::IsSymlink || e.kind == FsErrorKind::NotRegular;
}

Result<fs::File, FsError> open_authority_file(const stdfs::path& path) {
  return open_checked(path, O_RDONLY, kFileTexts);
}

Result<std::vector<uint8_t>, FsError> read_authority_file(const stdfs::path& path) {
  auto file = open_authority_file(path);
  if (!file) return fail(std::move(file.error()));
  return read_bounded(*file, SIZE_MAX);
}

Result<std::vector<uint8_t>, FsError> read_owned_authority_file(const stdfs::path& path) {
  auto file = open_authority_file(path);
  if (!file) return fail(std::move(file.error()));
  struct stat st;
  // The status comes from the open handle, so the file judged is the very file that is read below,
  // even if the name is replaced meanwhile.
  if (::fstat(file->fd(), &st) != 0) {
    return fail(FsError(FsErrorKind::Io, "stat " + path.string() + ": " + std::strerror(errno)));
  }
  if (auto why = untrusted_file_reason(st)) return fail(FsError(FsErrorKind::PermissionDenied, std::move(*why)));
  return read_bounded(*file, SIZE_MAX);
}

Result<fs::File, FsError> open_authority_inode(const stdfs::path& path, int flags) {
  // A caller passing these has broken the contract: creation happens in a separate step, so
  // neither flag could keep its usual meaning here.
  if (flags & (O_TRUNC | O_EXCL)) bug("open_authority_inode does not truncate or require a new file");
  if (flags & O_CREAT) {
    // Created owner-only from the first instant; anything already at the
    // name (even a dangling link) is left to the checked open below.
    auto created = fs::create_secret(path);
    // AlreadyExists is the normal case for a lock file that is opened again; any other creation
    // failure ends the call.
    if (!created && created.error().kind != FsErrorKind::AlreadyExists) return fail(std::move(created.error()));
  }
  // O_CREAT is removed so that this open cannot create anything. If the name vanishes after the
  // step above, the result is an error and not a new file.
  return open_checked(path, flags & ~O_CREAT, kInodeTexts);
}

Result<fs::File, EnrollmentStorageError> open_validated_inode(const stdfs::path& path) {
  using K = EnrollmentStorageErrorKind;
  auto file = open_authority_inode(path, O_RDONLY);
  if (!file) {
    if (is_refusal(file.error())) return fail(EnrollmentStorageError(K::SecurityValidation));
    struct stat lst;
    // A directory or link can also fail to open for another reason, such as missing permission.
    // This second look reports it as a security failure too, while a missing file stays an Io
    // error.
    if (::lstat(path.c_str(), &lst) == 0 && (S_ISDIR(lst.st_mode) || S_ISLNK(lst.st_mode))) {
      return fail(EnrollmentStorageError(K::SecurityValidation));
    }
    return fail(EnrollmentStorageError::from_io(std::move(file.error())));
  }
  if (!verify_audience_key_handle(file->fd(), path)) return fail(EnrollmentStorageError(K::SecurityValidation));
  struct stat st;
  if (::fstat(file->fd(), &st) != 0) {
    return fail(EnrollmentStorageError::from_io(FsError(FsErrorKind::Io, "stat " + path.string() + ": " +
                                                                           std::strerror(errno))));
  }
  // A count above one means the same inode is reachable under another name; zero means it was
  // unlinked after the open.
  if (st.st_nlink != 1) return fail(EnrollmentStorageError(K::SecurityValidation));
  return std::move(*file);
}

// Grows the buffer in steps and stops at end of file or at the limit. A limit of 0 never enters
// the loop and returns an empty vector. With limit 33 and a long file, full reads take 32 bytes
// and then 1.
Result<std::vector<uint8_t>, FsError> read_bounded(const fs::File& file, size_t limit) {
  std::vector<uint8_t> out;
  size_t chunk = 32;  // a small probe first: most authority files are tiny
  while (out.size() < limit) {
    size_t want = std::min(chunk, limit - out.size());
    size_t old = out.size();
    if (old + want > out.capacity()) {
      // Authority files hold secret keys: storage the vector outgrows is
      // wiped before it is freed, not left on the heap.
      std::vector<uint8_t> bigger;
      // Reserving first means that neither the copy nor the resize below reallocates, which would
      // free a buffer without wiping it. Doubling the capacity keeps the number of copies low.
      bigger.reserve(std::max(old + want, 2 * out.capacity()));
      bigger.assign(out.begin(), out.end());
      secure_wipe(out.data(), out.size());
      out.swap(bigger);
    }
    out.resize(old + want);
    ssize_t n = ::read(file.fd(), out.data() + old, want);
    if (n < 0) {
      // Saved at once, because later calls may change errno.
      int e = errno;
      out.resize(old);
      // An interrupted read transferred nothing, so the same offset is tried again.
      if (e == EINTR) continue;
      return fail(FsError(FsErrorKind::Io, "read " + file.path().string() + ": " + std::strerror(e)));
    }
    // Drops the part a short read did not fill; without this, zero bytes would be taken for file
    // content.
    out.resize(old + static_cast<size_t>(n));
    if (n == 0) break;
    // Steps double from 32 bytes up to 1 MiB and then stay there.
    if (chunk < (size_t(1) << 20)) chunk *= 2;
  }
  return out;
}

WriteOutcome write_file_atomically(const stdfs::path& path, std::span<const uint8_t> bytes) {
  // Parents are created only for a path that ends in a real file name and has a directory part;
  // "state.json" alone needs none.
  if (path.has_filename() && path.filename() != "." && path.filename() != ".." && !path.parent_path().empty()) {
    std::error_code ec;
    stdfs::create_directories(path.parent_path(), ec);
    if (ec) return not_published("create " + path.parent_path().string() + ": " + ec.message());
  }
  fs::File file;
  stdfs::path tmp;
  // Only a taken name leads to another attempt, and each attempt uses a new counter value. Other
  // creation errors return at once.
  for (int attempt = 0; attempt < 4 && !file.is_open(); ++attempt) {
    auto name = temp_name(path);
    if (!name) return not_published(name.error());
    tmp = std::move(*name);
    auto created = fs::create_secret(tmp);
    if (created) {
      file = std::move(*created);
    } else if (created.error().kind != FsErrorKind::AlreadyExists) {
      return not_published(created.error().message);
    }
  }
  if (!file.is_open()) return not_published("could not create a fresh temp file after 4 attempts");

  // Each step runs only if the one before succeeded. The sync must precede the rename, or a crash
  // could leave the target name pointing at content that never reached the disk.
  auto written = file.write_all(bytes);
  if (written) written = file.sync();
  if (written) written = file.close();
  if (!written) {
    (void)file.close();
    ::unlink(tmp.c_str());
    return not_published(written.error().message);
  }
  // The temporary file sits in the target's directory, so the rename replaces the name in one step
  // and readers find either the old file or the new one.
  if (auto renamed = fs::rename_file(tmp, path); !renamed) {
    ::unlink(tmp.c_str());
    return not_published(renamed.error().message);
  }
  // A bare file name has an empty parent path, which stands for the current directory.
  auto durable = fs::sync_directory(path.parent_path().empty() ? stdfs::path(".") : path.parent_path());
  // The new content is already visible under the target name, so this cannot be reported as
  // NotPublished; only its survival of a crash is unproven.
  if (!durable) return {WriteOutcomeKind::PublishedUnproven, durable.error().message};
  return {WriteOutcomeKind::Published, {}};
}

// Only a snapshot: another thread writing a file may take this number first.
uint64_t next_temp_name_counter() noexcept { return g_temp_counter.load(std::memory_order_relaxed); }

namespace testing {
void queue_temp_name_random(uint64_t value) {
  std::lock_guard lock(g_queued_mu);
  g_queued_random.push_back(value);
}
}  // namespace testing

}  // namespace orv::identity
