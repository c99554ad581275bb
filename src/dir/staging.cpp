#include "dir/staging.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <bit>
#include <cerrno>
#include <chrono>

#include "common/file_io.h"
#include "dir/path_safety.h"

namespace orv::dir {

namespace fs = std::filesystem;

namespace {

std::atomic<uint64_t> g_suffix_counter{0};

bool exists_following(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Everything written below `root` on stable storage before the rename
// publishes it. One syncfs of the file system that holds the staging tree
// does what an fsync of each file and directory would, at the cost of one
// call rather than one disk flush per file (ten thousand small files took
// tens of seconds that way).
Result<void, DirTransferError> sync_tree(const fs::path& root) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return orv::fail(io_errno(errno));
  int rc = ::syncfs(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return orv::fail(io_errno(err));
  return {};
}

DirTransferError already_exists(const char* text) {
  fio::IoError e = fio::IoError::custom(text);
  return io_error(std::move(e));
}

}  // namespace

uint64_t unique_name_suffix() {
  uint64_t counter = g_suffix_counter.fetch_add(1);
  auto now = std::chrono::system_clock::now().time_since_epoch();
  int64_t ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now).count();
  uint64_t clock = ns < 0 ? 0 : static_cast<uint64_t>(ns);
  uint64_t pid = static_cast<uint64_t>(static_cast<uint32_t>(::getpid()));
  return counter ^ std::rotl(clock, 17) ^ std::rotl(pid, 43);
}

std::string suffix_hex(uint64_t suffix) {
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(suffix));
  return buf;
}

std::optional<DestinationParts> destination_parts(const fs::path& destination) {
  auto comps = path_components(destination.native());
  if (comps.empty() || comps.back().kind != ComponentKind::Normal) return std::nullopt;
  DestinationParts out;
  out.name = lossy_utf8(comps.back().text);
  // The parent is what precedes the last component: trailing separators
  // and "." segments after the first name yield no component ("a/" and
  // "a/." both name "a", whose parent is the directory it lies in).
  std::string native = destination.native();
  for (;;) {
    while (native.size() > 1 && native.back() == '/') native.pop_back();
    if (native.size() > 2 && native.ends_with("/.")) {
      native.resize(native.size() - 1);
      continue;
    }
    break;
  }
  fs::path parent = fs::path(native).parent_path();
  out.parent = parent.empty() ? fs::path(".") : parent;
  return out;
}

Result<fs::path, DirTransferError> create_staging_dir(const fs::path& parent, const std::string& name,
                                                      const SuffixSource& suffix) {
  if (auto r = fio::create_dirs(parent); !r) return orv::fail(io_error(r.error()));
  for (int i = 0; i < kUniqueNameAttempts; ++i) {
    fs::path staging = parent / ("." + name + ".fetch_" + suffix_hex(suffix()));
    if (::mkdir(staging.c_str(), 0755) == 0) return staging;
    if (errno != EEXIST) return orv::fail(io_errno(errno));
  }
  return orv::fail(already_exists("fetch_dir: could not allocate a unique temp directory"));
}

Result<void, DirTransferError> swap_into_place(const fs::path& destination, const fs::path& staging,
                                               const DestinationParts& parts, const SuffixSource& suffix) {
  auto fail_removing = [&](DirTransferError e) -> Result<void, DirTransferError> {
    remove_staging(staging);
    return orv::fail(std::move(e));
  };
  if (auto r = sync_tree(staging); !r) return fail_removing(std::move(r.error()));
  if (!exists_following(destination)) {
    if (::rename(staging.c_str(), destination.c_str()) != 0) return fail_removing(io_errno(errno));
    if (auto r = fio::sync_dir(parts.parent); !r) return orv::fail(io_error(r.error()));
    return {};
  }
  for (int i = 0; i < kUniqueNameAttempts; ++i) {
    fs::path backup = parts.parent / ("." + parts.name + ".replaced_" + suffix_hex(suffix()));
    if (exists_following(backup)) continue;
    if (::rename(destination.c_str(), backup.c_str()) != 0) return fail_removing(io_errno(errno));
    if (::rename(staging.c_str(), destination.c_str()) != 0) {
      int err = errno;
      (void)::rename(backup.c_str(), destination.c_str());
      return fail_removing(io_errno(err));
    }
    // The new name must be durable before the old tree goes.
    auto synced = fio::sync_dir(parts.parent);
    if (!synced) return orv::fail(io_error(synced.error()));
    (void)fio::remove_tree(backup);
    return {};
  }
  return fail_removing(already_exists("fetch_dir: could not allocate a backup path"));
}

void remove_staging(const fs::path& staging) noexcept { (void)fio::remove_tree(staging); }

}  // namespace orv::dir
