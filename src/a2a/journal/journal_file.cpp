/*
 * Loads a journal into a JournalState and saves one back, with the codec doing the text conversion
 * in both directions. A save reports I/O errors while the old journal is still in place and
 * NotDurable once the rename has happened, so callers can tell whether readers may already see the
 * new state. Test faults and the test pause sit at fixed points along that save. The clean-up of
 * leftover temp files relies on the exact name pattern the save uses.
 */
#include "a2a/journal/journal_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

#include "a2a/journal/journal_codec.h"

namespace orv::a2a::journal {

namespace journal_faults {
namespace {
std::atomic<Step> g_step{Step::None};
std::atomic<int> g_error{5};
std::atomic<uint32_t> g_pause_us{0};
}  // namespace

// The error is stored before the step because fault_at reads it only after claiming the step. In
// the other order a writer could take the new step with the previous errno.
void fail_next_write(Step step, int error) noexcept {
  g_error.store(error);
  g_step.store(step);
}
void set_write_pause_us(uint32_t us) noexcept { g_pause_us.store(us); }

// Whether the write at `step` fails now; sets errno when it does.
static bool fault_at(Step step) {
  // A copy is needed because a failed exchange overwrites `expected`. A successful one swaps the
  // armed step back to None in one action, so two writers cannot both take the same fault, and a
  // fault armed for another step stays armed.
  Step expected = step;
  if (step == Step::None || !g_step.compare_exchange_strong(expected, Step::None)) return false;
  errno = g_error.load();
  return true;
}
}  // namespace journal_faults

namespace {

using journal_faults::Step;

std::string io_error(int e) { return std::strerror(e); }

constexpr const char* kNotRegularFile = "not a regular file";

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { close(); }
  // Safe to call twice: fd becomes -1, so the destructor does not close a number the process may
  // have reused. The result is returned because write() must report a failed close.
  int close() {
    if (fd < 0) return 0;
    int r = ::close(fd);
    fd = -1;
    return r;
  }
};

// A write may accept only part of the data, so this loops from the new offset. A result of 0 for a
// non-empty rest becomes EIO, which gives the caller an errno and prevents an endless loop.
bool write_all(int fd, std::string_view data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    off += static_cast<size_t>(n);
  }
  return true;
}

// A bare file name has an empty parent, which cannot be opened as a directory, so "journal" yields
// ".".
std::filesystem::path parent_dir(const std::filesystem::path& p) {
  auto parent = p.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

std::filesystem::path path_with_suffix(const std::filesystem::path& path, std::string_view suffix) {
  std::string s = path.native();
  s += suffix;
  return std::filesystem::path(std::move(s));
}

JournalResult<JournalState> JournalFile::read(const std::filesystem::path& path, std::string_view shown_as) {
  const std::string shown = shown_as.empty() ? path.native() : std::string(shown_as);
  // Non-blocking only so that a FIFO at the path cannot hold the open until
  // a writer comes; it changes nothing for a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return JournalState{};
    return fail(JournalError::io(shown, io_error(errno)));
  }
  Fd file(fd);
  struct stat st{};
  // Checks the descriptor already open, not the path, so the type tested belongs to the file that
  // is then read.
  if (::fstat(fd, &st) != 0) return fail(JournalError::io(shown, io_error(errno)));
  if (S_ISDIR(st.st_mode)) return fail(JournalError::io(shown, io_error(EISDIR)));
  // A device would be read without end (/dev/zero) or be taken for a
  // damaged journal (/dev/null).
  if (!S_ISREG(st.st_mode)) return fail(JournalError::io(shown, kNotRegularFile));
  std::string text;
  // The size only spares reallocations; the loop below reads to end of file whatever fstat said.
  if (st.st_size > 0) text.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(JournalError::io(shown, io_error(errno)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  auto state = journal_from_text(text);
  if (!state) return fail(JournalError::corrupt(shown, std::move(state.error())));
  return std::move(*state);
}

JournalResult<void> JournalFile::write(JournalLocation& location, const JournalState& state) {
  const std::filesystem::path& path = location.path;
  const std::string& shown = location.shown;
  const std::filesystem::path parent = path.parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return fail(JournalError::io(shown, ec.message()));
  }
  std::string text;
  // Serialising comes before the temp file is created, so a state that cannot be written leaves
  // nothing behind on disk.
  try {
    text = journal_to_text(state);
  } catch (const std::exception& e) {
    return fail(JournalError::io(shown, std::string("serialize admission journal: ") + e.what()));
  }

  const std::string pid = std::to_string(::getpid());
  std::filesystem::path temp;
  int fd = -1;
  int last_error = 0;
  // The counter restarts at 0 on each open, so a dead process with the same pid may have left the
  // same name. O_EXCL refuses such a file and the next number is tried, up to 64 times; an error
  // other than EEXIST ends the search at once.
  for (int attempt = 0; attempt < 64; ++attempt) {
    const uint64_t n = location.temp_sequence.fetch_add(1);
    temp = path_with_suffix(path, ".tmp." + pid + "." + std::to_string(n));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) break;
    last_error = errno;
    if (last_error != EEXIST) return fail(JournalError::io(shown, io_error(last_error)));
  }
  if (fd < 0) return fail(JournalError::io(shown, "no unused temp name beside the journal: " + io_error(last_error)));

  Fd file(fd);
  // Takes the errno as an argument because close and unlink may overwrite it before the message is
  // built.
  auto drop_temp = [&](int e) {
    file.close();
    ::unlink(temp.c_str());
    return fail(JournalError::io(shown, io_error(e)));
  };
  if (!write_all(fd, text)) return drop_temp(errno);
  if (journal_faults::fault_at(Step::TempFlush) || ::fsync(fd) != 0) return drop_temp(errno);
  // Closed by hand before the rename, since the destructor would swallow an error that close
  // reports.
  if (file.close() != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(JournalError::io(shown, io_error(e)));
  }
  if (uint32_t us = journal_faults::g_pause_us.load(); us) std::this_thread::sleep_for(std::chrono::microseconds(us));
  if (journal_faults::fault_at(Step::Rename) || ::rename(temp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(temp.c_str());
    return fail(JournalError::io(shown, io_error(e)));
  }
  // The rename lives in the directory: flush it too, or an answered change
  // can vanish with a power loss.
  {
    int dfd = ::open(parent_dir(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // From here on the new journal is in place, so failures are NotDurable and there is no temp
    // file left to unlink.
    if (dfd < 0) return fail(JournalError::not_durable(shown, io_error(errno)));
    Fd dir(dfd);
    if (journal_faults::fault_at(Step::DirectorySync) || ::fsync(dfd) != 0) {
      return fail(JournalError::not_durable(shown, io_error(errno)));
    }
  }
  int cfd = journal_faults::fault_at(Step::ConfirmOpen) ? -1 : ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (cfd < 0) return fail(JournalError::not_durable(shown, io_error(errno)));
  Fd confirm(cfd);
  if (::fsync(cfd) != 0) return fail(JournalError::not_durable(shown, io_error(errno)));
  return {};
}

// Deletes only names whose tail is digits, a dot and digits. For a journal "j", "j.tmp.12.3" goes,
// while "j.tmp.12" and "j.tmp.12.3.4" stay. A directory that cannot be opened counts as 0 removed.
uint64_t JournalFile::remove_leftover_temps(const std::filesystem::path& path) {
  const std::filesystem::path dir = parent_dir(path);
  const std::string prefix = path.filename().native() + ".tmp.";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return 0;
  uint64_t removed = 0;
  auto digits = [](std::string_view s) {
    return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
  };
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(prefix)) continue;
    std::string_view rest = name.substr(prefix.size());
    size_t dot = rest.find('.');
    if (dot == std::string_view::npos || !digits(rest.substr(0, dot)) || !digits(rest.substr(dot + 1))) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);
  return removed;
}

}  // namespace orv::a2a::journal
