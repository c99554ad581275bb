/*
 * Opens, reads, cuts and writes a channel's files, and refuses any path that is not a regular
 * file. The openers, the cut and the flushed write go through one checked open, and its refusal
 * passes up as their error. The two readers take a handle that is already open and bound their
 * buffer by the file's current size before allocating. Failures come back as RedexError values,
 * failed buffer allocations included.
 */
#include "redex/disk_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>

namespace orv::redex::disk_files {
namespace fs = std::filesystem;

namespace {

std::string not_regular_text(const fs::path& path, const char* what) {
  return path.string() + " is " + what + ", not a regular file: a channel's files must be regular files";
}

// Past the machine's memory no allocation can succeed; asking would end the
// process under an allocator that aborts instead of throwing.
bool beyond_memory(uint64_t len) {
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  // Dividing avoids the overflow that pages times page size could give. The quotient rounds down:
  // with 1000 pages of 4096 bytes, 4100095 bytes still pass and 4100096 are refused. If sysconf
  // cannot tell, nothing is refused here.
  return pages > 0 && page > 0 && len / uint64_t(page) > uint64_t(pages);
}

}  // namespace

Result<fio::File, RedexError> open_channel_file(const fs::path& path, int flags, mode_t mode, bool durable) {
  switch (fio::kind_of(path, false)) {
    case fio::Kind::Symlink:
      return fail(RedexError::io(not_regular_text(path, "a symbolic link")));
    case fio::Kind::Directory:
      return fail(RedexError::io(not_regular_text(path, "a directory")));
    case fio::Kind::Other:
      return fail(RedexError::io(not_regular_text(path, "a special file")));
    case fio::Kind::Missing:
    case fio::Kind::Regular:
      break;
  }
  // The path can change after the kind check above, so the open defends itself: O_NOFOLLOW refuses
  // a link put there since, and O_NONBLOCK keeps a FIFO from blocking the open.
  int all = flags | O_NOFOLLOW | O_NONBLOCK;
  auto f = durable ? fio::open_durable(path, all, mode) : fio::open(path, all, mode);
  if (!f) {
    if (f.error().code == ELOOP) return fail(RedexError::io(not_regular_text(path, "a symbolic link")));
    return fail(io_error(f.error()));
  }
  // Judges the descriptor actually opened, which a later change to the path cannot alter.
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return fail(io_error(fio::IoError::os(errno)));
  if (!S_ISREG(st.st_mode)) return fail(RedexError::io(not_regular_text(path, "a special file")));
  // F_SETFL replaces the status flags, so this drops O_NONBLOCK and must name O_APPEND again to
  // keep it.
  if (::fcntl(f->fd(), F_SETFL, flags & O_APPEND) != 0) return fail(io_error(fio::IoError::os(errno)));
  return std::move(*f);
}

Result<SizedFile, RedexError> open_sized(const fs::path& path, int flags, mode_t mode, bool durable) {
  auto f = open_channel_file(path, flags, mode, durable);
  if (!f) return fail(std::move(f.error()));
  auto size = f->size();
  if (!size) return fail(io_error(size.error()));
  return SizedFile{std::move(*f), *size};
}

Result<std::optional<SizedFile>, RedexError> open_sized_if_present(const fs::path& path) {
  if (fio::kind_of(path, false) == fio::Kind::Missing) return std::optional<SizedFile>();
  auto f = open_sized(path);
  if (!f) return fail(std::move(f.error()));
  return std::optional<SizedFile>(std::move(*f));
}

std::string too_large_text(const fs::path& path, uint64_t len) {
  return path.string() + " holds " + std::to_string(len) +
         " bytes to read back, more than this process can allocate";
}

Result<ByteHeap, RedexError> read_prefix(fio::File& f, uint64_t len) {
  // The requested length is only a ceiling, so an oversized request costs no more memory than the
  // file holds.
  if (auto size = f.size(); size && *size < len) len = *size;
  if (beyond_memory(len)) return fail(RedexError::io(too_large_text(f.path(), len)));
  ByteHeap heap;
  try {
    // Where size_t is narrower than 64 bits, the cast below would silently shorten the length.
    if (len > std::numeric_limits<size_t>::max()) throw std::bad_alloc();
    heap = ByteHeap::with_size(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    return fail(RedexError::io(too_large_text(f.path(), len)));
  }
  auto got = f.read_at(0, std::span<uint8_t>(heap.mutable_data(), heap.size()));
  if (!got) return fail(io_error(got.error()));
  heap.truncate(*got);
  return heap;
}

Result<std::vector<uint8_t>, RedexError> read_span(fio::File& f, uint64_t at, uint64_t len) {
  // Testing the size against the start first keeps the subtraction from wrapping: in a 100-byte
  // file, 50 bytes from 80 become 20, and from 120 become 0.
  if (auto size = f.size(); size) len = std::min(len, *size > at ? *size - at : 0);
  if (beyond_memory(len)) return fail(RedexError::io(too_large_text(f.path(), len)));
  std::vector<uint8_t> out;
  try {
    out.resize(static_cast<size_t>(len));
  } catch (const std::bad_alloc&) {
    return fail(RedexError::io(too_large_text(f.path(), len)));
  }
  auto got = f.read_at(at, out);
  if (!got) return fail(io_error(got.error()));
  out.resize(*got);
  return out;
}

Result<void, RedexError> set_len_and_flush(const fs::path& path, uint64_t len) {
  auto f = open_channel_file(path, O_WRONLY);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->set_len(len); !r) return fail(io_error(r.error()));
  if (auto r = f->sync(); !r) return fail(io_error(r.error()));
  return {};
}

Result<void, RedexError> write_flushed(const fs::path& path, std::span<const uint8_t> data) {
  auto f = open_channel_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->write_all(data); !r) return fail(io_error(r.error()));
  if (auto r = f->sync(); !r) return fail(io_error(r.error()));
  return {};
}

}  // namespace orv::redex::disk_files
