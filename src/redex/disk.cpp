#include "redex/disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <limits>
#include <new>

#include "common/async.h"
#include "common/clock.h"
#include "common/hash.h"

namespace orv::redex {
namespace {

namespace fs = std::filesystem;

constexpr const char* kIdx = "idx";
constexpr const char* kDat = "dat";
constexpr const char* kTs = "ts";
constexpr int kAppendFlags = O_RDWR | O_APPEND | O_CREAT;

void put_u32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
void put_u64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint32_t get_u32(const uint8_t* p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}
uint64_t get_u64(const uint8_t* p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
  return v;
}

RedexError io_error(const fio::IoError& e) { return RedexError::from_io(e); }

std::string not_regular_text(const fs::path& path, const char* what) {
  return path.string() + " is " + what + ", not a regular file: a channel's files must be regular files";
}

// A channel's files are its own: a link there would make recovery cut, and
// appends write, a file outside the channel, and opening a FIFO would wait
// for a writer for ever. Any of these refuses the open instead. The open
// itself does not follow a link and does not wait, so a file swapped in after
// the check is caught by the check of the open handle.
Result<fio::File, RedexError> open_channel_file(const fs::path& path, int flags, mode_t mode = 0644,
                                                bool durable = false) {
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
  int all = flags | O_NOFOLLOW | O_NONBLOCK;
  auto f = durable ? fio::open_durable(path, all, mode) : fio::open(path, all, mode);
  if (!f) {
    if (f.error().code == ELOOP) return fail(RedexError::io(not_regular_text(path, "a symbolic link")));
    return fail(io_error(f.error()));
  }
  struct stat st {};
  if (::fstat(f->fd(), &st) != 0) return fail(io_error(fio::IoError::os(errno)));
  if (!S_ISREG(st.st_mode)) return fail(RedexError::io(not_regular_text(path, "a special file")));
  if (::fcntl(f->fd(), F_SETFL, flags & O_APPEND) != 0) return fail(io_error(fio::IoError::os(errno)));
  return std::move(*f);
}

// A channel file opened as open_channel_file does, with its size read on the
// open handle.
struct SizedFile {
  fio::File file;
  uint64_t size = 0;
};

Result<SizedFile, RedexError> open_sized(const fs::path& path, int flags = O_RDONLY, mode_t mode = 0644,
                                         bool durable = false) {
  auto f = open_channel_file(path, flags, mode, durable);
  if (!f) return fail(std::move(f.error()));
  auto size = f->size();
  if (!size) return fail(io_error(size.error()));
  return SizedFile{std::move(*f), *size};
}

// The same for reading a file that may be absent: nothing then.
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

// The first `len` bytes of `f` (fewer when it is shorter). A damaged file
// may claim any size: a length no allocation can hold fails the open
// instead of ending the process.
Result<ByteHeap, RedexError> read_prefix(fio::File& f, uint64_t len) {
  if (auto size = f.size(); size && *size < len) len = *size;
  // Past the machine's memory no allocation can succeed; asking would end
  // the process under an allocator that aborts instead of throwing.
  const long pages = ::sysconf(_SC_PHYS_PAGES), page = ::sysconf(_SC_PAGESIZE);
  if (pages > 0 && page > 0 && len / uint64_t(page) > uint64_t(pages))
    return fail(RedexError::io(too_large_text(f.path(), len)));
  ByteHeap heap;
  try {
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

std::string lock_refused_text(const fs::path& dir, const fio::IoError& e) {
  return "channel directory " + dir.string() + " is held by another open manager or process (" + e.to_string() + ")";
}

std::string flush_failed_text(const std::string& first) {
  return "an earlier flush failed (" + first +
         "); data written since may not be on stable storage: close and re-open the channel to recover";
}

// Opens an existing file for writing, cuts it to `len` and flushes it.
Result<void, RedexError> cut_and_flush(const fs::path& path, uint64_t len) {
  auto f = open_channel_file(path, O_WRONLY);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->set_len(len); !r) return fail(io_error(r.error()));
  if (auto r = f->sync(); !r) return fail(io_error(r.error()));
  return {};
}

// Writes a whole new file and flushes it before closing.
Result<void, RedexError> write_flushed(const fs::path& path, std::span<const uint8_t> data) {
  auto f = open_channel_file(path, O_WRONLY | O_CREAT | O_TRUNC, 0644, true);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->write_all(data); !r) return fail(io_error(r.error()));
  if (auto r = f->sync(); !r) return fail(io_error(r.error()));
  return {};
}

// The generation a directory name spells ("v" and ten digits, 1 to 2^32-1).
std::optional<uint32_t> generation_of_dir_name(std::string_view name) {
  if (name.size() != 11 || name[0] != 'v') return std::nullopt;
  uint64_t v = 0;
  for (size_t i = 1; i < 11; ++i) {
    char c = name[i];
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  if (v == 0 || v > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  return static_cast<uint32_t>(v);
}

// Chooses the live generation (creating the first one when needed).
Result<uint32_t, RedexError> choose_live_generation(const fs::path& dir) {
  // A valid manifest naming a complete generation wins.
  if (auto f = open_channel_file(dir / kManifestName, O_RDONLY)) {
    uint8_t buf[kManifestSize];
    auto got = f->read_at(0, buf);
    if (got && *got == kManifestSize) {
      if (auto gen = parse_manifest(buf); gen && RedexDisk::generation_complete(dir, *gen)) return *gen;
    }
  }
  auto gens = RedexDisk::list_generations(dir);
  if (!gens) return fail(std::move(gens.error()));
  for (uint32_t g : *gens) {
    if (RedexDisk::generation_complete(dir, g)) {
      (void)RedexDisk::write_manifest(dir, g);  // the directory scan found it; the manifest only speeds that up
      return g;
    }
  }
  fs::path first = dir / generation_dir_name(1);
  if (auto made = fio::create_dirs(first); !made) return fail(io_error(made.error()));
  // The older layout keeps the three files in the channel directory itself,
  // unless that directory is a generation of the channel above it (a name
  // like "logs/v0000000001"): those files are that channel's.
  bool parents_generation = generation_of_dir_name(dir.filename().string()).has_value() &&
                            fio::kind_of(dir.parent_path() / kManifestName, false) != fio::Kind::Missing;
  for (const char* name : {kIdx, kDat, kTs}) {
    if (!parents_generation && fio::kind_of(dir / name, false) == fio::Kind::Regular) {
      if (auto moved = fio::rename_durable(dir / name, first / name); !moved) return fail(io_error(moved.error()));
    }
  }
  if (auto w = RedexDisk::write_manifest(dir, 1); !w) return fail(std::move(w.error()));
  return 1u;
}

}  // namespace

asio::awaitable<void> Notifier::wait() const { (void)co_await ch_.receive(); }

std::string generation_dir_name(uint32_t generation) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "v%010u", generation);
  return buf;
}

fs::path channel_dir(const fs::path& root, std::string_view name) {
  fs::path out = root;
  size_t start = 0;
  for (;;) {
    size_t slash = name.find('/', start);
    out /= std::string(name.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

std::array<uint8_t, kManifestSize> manifest_bytes(uint32_t generation) {
  std::array<uint8_t, kManifestSize> m{'R', 'E', 'D', 'M', 1};
  put_u32(m.data() + 5, generation);
  put_u32(m.data() + 12, static_cast<uint32_t>(hash::xxh3_64(std::span<const uint8_t>(m.data(), 12))));
  return m;
}

std::optional<uint32_t> parse_manifest(std::span<const uint8_t> bytes) {
  if (bytes.size() < kManifestSize) return std::nullopt;
  if (std::memcmp(bytes.data(), "REDM", 4) != 0 || bytes[4] != 1) return std::nullopt;
  if (bytes[9] != 0 || bytes[10] != 0 || bytes[11] != 0) return std::nullopt;
  if (get_u32(bytes.data() + 12) != static_cast<uint32_t>(hash::xxh3_64(bytes.first(12)))) return std::nullopt;
  uint32_t gen = get_u32(bytes.data() + 5);
  if (gen == 0) return std::nullopt;
  return gen;
}

void encode_idx_record(const RedexEntry& e, uint8_t out[kIdxRecordSize]) noexcept {
  put_u64(out, e.seq);
  put_u32(out + 8, e.payload_offset);
  put_u32(out + 12, e.payload_len);
  put_u32(out + 16, e.checksum_word);
}

RedexEntry decode_idx_record(const uint8_t in[kIdxRecordSize]) noexcept {
  return RedexEntry{get_u64(in), get_u32(in + 8), get_u32(in + 12), get_u32(in + 16)};
}

Result<void, RedexError> RedexDisk::write_manifest(const fs::path& dir, uint32_t generation) {
  auto bytes = manifest_bytes(generation);
  fs::path tmp = dir / kManifestTmpName;
  {
    // A leftover of an interrupted replacement is ours to drop; opening it
    // in place could write through whatever it has become.
    if (fio::kind_of(tmp, false) != fio::Kind::Missing) (void)fio::remove_file(tmp);
    auto f = open_channel_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!f) return fail(std::move(f.error()));
    if (auto r = f->write_all(bytes); !r) return fail(io_error(r.error()));
    if (auto r = f->sync(); !r) return fail(io_error(r.error()));
  }
  if (auto r = fio::rename_durable(tmp, dir / kManifestName); !r) return fail(io_error(r.error()));
  return {};
}

bool RedexDisk::generation_complete(const fs::path& dir, uint32_t generation) {
  fs::path g = dir / generation_dir_name(generation);
  for (const char* name : {kIdx, kDat, kTs}) {
    if (fio::kind_of(g / name, true) != fio::Kind::Regular) return false;
  }
  return true;
}

Result<std::vector<uint32_t>, RedexError> RedexDisk::list_generations(const fs::path& dir) {
  auto entries = fio::list_dir(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return std::vector<uint32_t>{};
    return fail(io_error(entries.error()));
  }
  std::vector<uint32_t> out;
  for (const auto& e : *entries) {
    if (e.kind != fio::Kind::Directory) continue;
    if (auto g = generation_of_dir_name(e.name)) out.push_back(*g);
  }
  std::sort(out.begin(), out.end(), std::greater<>());
  return out;
}

void RedexDisk::remove_generation(const fs::path& dir, uint32_t generation) {
  // Only the generation's own files go, and then the directory if that left
  // it empty: a channel whose name continues this one's with a segment
  // shaped like a generation ("logs/v0000000002" below "logs") lives in such
  // a directory, and must not be lost with it.
  fs::path g = dir / generation_dir_name(generation);
  for (const char* name : {kIdx, kDat, kTs}) (void)fio::remove_file(g / name);
  (void)::rmdir(g.c_str());
}

void RedexDisk::remove_stale_generations(const fs::path& dir, uint32_t live) {
  auto gens = list_generations(dir);
  if (!gens) return;
  for (uint32_t g : *gens) {
    if (g != live) remove_generation(dir, g);
  }
  if (fio::kind_of(dir / kManifestTmpName, false) != fio::Kind::Missing) {
    (void)fio::remove_file(dir / kManifestTmpName);
  }
}

Result<ByteHeap, RedexError> RedexDisk::read_whole_file(const fs::path& path) {
  auto f = open_sized_if_present(path);
  if (!f) return fail(std::move(f.error()));
  if (!*f) return ByteHeap();
  return read_prefix((*f)->file, (*f)->size);
}

Result<std::optional<std::vector<uint64_t>>, RedexError> RedexDisk::read_timestamps(const fs::path& path,
                                                                                     size_t count) {
  auto f = open_sized_if_present(path);
  if (!f) return fail(std::move(f.error()));
  // Records past `count` are never used, so they are not read either.
  if (!*f || (*f)->size / kTsRecordSize < count) return std::optional<std::vector<uint64_t>>();
  auto bytes = read_prefix((*f)->file, uint64_t(count) * kTsRecordSize);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() / kTsRecordSize < count) return std::optional<std::vector<uint64_t>>();
  std::vector<uint64_t> ts(count);
  for (size_t i = 0; i < count; ++i) ts[i] = get_u64(bytes->span().data() + i * kTsRecordSize);
  return std::optional<std::vector<uint64_t>>(std::move(ts));
}

namespace {

// What recovery reads of "ts": whether it exists, how many whole records it
// holds, and the first of them up to `count` (records past the index's are
// never used, so they are not read either).
struct TsPrefix {
  bool present = false;
  uint64_t records = 0;
  std::vector<uint64_t> values;
};

Result<TsPrefix, RedexError> read_ts_prefix(const fs::path& path, size_t count) {
  TsPrefix out;
  auto f = open_sized_if_present(path);
  if (!f) return fail(std::move(f.error()));
  if (!*f) return out;
  out.present = true;
  out.records = (*f)->size / kTsRecordSize;
  uint64_t take = std::min<uint64_t>(out.records, count);
  auto bytes = read_prefix((*f)->file, take * kTsRecordSize);
  if (!bytes) return fail(std::move(bytes.error()));
  take = std::min<uint64_t>(take, bytes->size() / kTsRecordSize);
  out.values.resize(static_cast<size_t>(take));
  for (size_t i = 0; i < out.values.size(); ++i) out.values[i] = get_u64(bytes->span().data() + i * kTsRecordSize);
  return out;
}

}  // namespace

Result<RedexDisk::Recovered, RedexError> RedexDisk::open(const fs::path& root, std::string_view name,
                                                         uint64_t count_threshold, uint64_t byte_threshold,
                                                         std::optional<uint64_t> now_ns) {
  const uint64_t open_ns = now_ns ? *now_ns : Clock::system()->wall_ns();
  // The system would take the path only up to a NUL and work in a directory
  // nobody named.
  if (root.native().find('\0') != std::string::npos) {
    return fail(RedexError::io("persistent directory " + debug_literal(root.native()) +
                               " holds a NUL byte, which no path can contain"));
  }
  fs::path dir = channel_dir(root, name);
  if (auto made = fio::create_dirs(dir); !made) return fail(io_error(made.error()));

  // One opener at a time: two would hand out the same seqs and interleave
  // their writes in one set of files.
  auto lock = open_channel_file(dir / kLockName, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(std::move(lock.error()));
  if (auto held = lock->try_lock_exclusive(); !held) {
    if (held.error().code == EWOULDBLOCK) return fail(RedexError::io(lock_refused_text(dir, held.error())));
    return fail(io_error(held.error()));
  }

  auto live = choose_live_generation(dir);
  if (!live) return fail(std::move(live.error()));
  uint32_t gen = *live;
  fs::path gdir = dir / generation_dir_name(gen);
  if (auto made = fio::create_dirs(gdir); !made) return fail(io_error(made.error()));
  fs::path idx_path = gdir / kIdx, dat_path = gdir / kDat, ts_path = gdir / kTs;

  // Index records, with a torn last record noted.
  std::vector<RedexEntry> entries;
  bool partial_record = false;
  size_t n = 0;
  if (auto idx_file = open_sized_if_present(idx_path); !idx_file) {
    return fail(std::move(idx_file.error()));
  } else if (*idx_file) {
    const uint64_t size = (*idx_file)->size;
    auto bytes = read_prefix((*idx_file)->file, size);
    if (!bytes) return fail(std::move(bytes.error()));
    n = bytes->size() / kIdxRecordSize;
    partial_record = bytes->size() % kIdxRecordSize != 0;
    try {
      entries.reserve(n);
    } catch (const std::bad_alloc&) {
      return fail(RedexError::io(too_large_text(idx_path, size)));
    }
    for (size_t i = 0; i < n; ++i) entries.push_back(decode_idx_record(bytes->span().data() + i * kIdxRecordSize));
  }

  // "dat" is measured now and read only after the cuts below, as far as a
  // kept record reaches: what lies past that is cut anyway, and a damaged
  // (say sparse) file must not decide how much memory the open takes.
  auto dat_opened = open_sized_if_present(dat_path);
  if (!dat_opened) return fail(std::move(dat_opened.error()));
  std::optional<SizedFile> dat_file = std::move(*dat_opened);
  uint64_t d = dat_file ? dat_file->size : 0;

  if (partial_record) {
    if (auto r = cut_and_flush(idx_path, n * kIdxRecordSize); !r) return fail(std::move(r.error()));
  }

  // Index records whose payload never reached "dat": the torn tail of the
  // last writes, found walking back over the heap records.
  std::optional<size_t> torn;
  for (size_t i = entries.size(); i-- > 0;) {
    const RedexEntry& e = entries[i];
    if (e.is_inline()) continue;
    if (uint64_t(e.payload_offset) + e.payload_len > d) {
      torn = i;
    } else {
      break;
    }
  }
  if (torn) {
    if (auto r = cut_and_flush(idx_path, *torn * kIdxRecordSize); !r) return fail(std::move(r.error()));
    entries.resize(*torn);
  }

  // Payload bytes no kept record refers to.
  uint64_t end = 0;
  for (const auto& e : entries) {
    if (!e.is_inline()) end = std::max<uint64_t>(end, uint64_t(e.payload_offset) + e.payload_len);
  }
  if (end < d) {
    if (auto r = cut_and_flush(dat_path, end); !r) return fail(std::move(r.error()));
    d = end;
  }
  ByteHeap payload;
  if (d > 0) {
    auto read = read_prefix(dat_file->file, d);
    if (!read) return fail(std::move(read.error()));
    payload = std::move(*read);
    d = payload.size();
  }
  dat_file.reset();

  auto ts_read = read_ts_prefix(ts_path, entries.size());
  if (!ts_read) return fail(std::move(ts_read.error()));
  const TsPrefix& ts_file = *ts_read;
  const size_t file_count = entries.size();

  // Checksums: failing records leave memory only; "idx" keeps them.
  std::vector<bool> passed(file_count);
  size_t passing = 0;
  bool left_out = false;
  std::vector<uint64_t> lost;
  for (size_t i = 0; i < file_count; ++i) {
    const RedexEntry& e = entries[i];
    bool ok;
    if (e.is_inline()) {
      ok = checksum_matches(e.checksum_word, e.inline_payload());
    } else {
      uint64_t off = e.payload_offset;
      ok = off + e.payload_len <= d &&
           checksum_matches(e.checksum_word, payload.span().subspan(static_cast<size_t>(off), e.payload_len));
    }
    passed[i] = ok;
    if (ok) {
      ++passing;
    } else {
      left_out = true;
      lost.push_back(e.seq);
    }
  }

  // One stamp per index record, by position. A crash between the "idx" and
  // the "ts" write leaves "ts" short; left so, every later append would put
  // its stamp beside the wrong record and each open after would find the
  // files out of step and stamp everything with its own time. The missing
  // stamps take the last one known (the lost events were appended after it),
  // or the open time when none is.
  const bool stamped = ts_file.present || file_count > 0;
  std::vector<uint64_t> stamps;
  bool rewrite_ts = false;
  if (stamped) {
    const std::vector<uint64_t>& got = ts_file.values;
    if (left_out && got.size() == passing && got.size() < file_count) {
      // The shape an earlier recovery left: only the surviving records'
      // stamps, written over the file. Each lost record borrows the stamp
      // before it, and the file is written by position again.
      stamps.resize(file_count);
      size_t j = 0;
      uint64_t prev = got.empty() ? open_ns : got.front();
      for (size_t i = 0; i < file_count; ++i) {
        if (passed[i]) prev = got[j++];
        stamps[i] = prev;
      }
      rewrite_ts = true;
    } else {
      stamps = got;
      stamps.resize(file_count, got.empty() ? open_ns : got.back());
    }
  }

  std::vector<RedexEntry> kept;
  std::vector<uint64_t> kept_ts;
  std::vector<size_t> kept_at;  // each kept entry's record position in "idx"
  kept.reserve(passing);
  kept_at.reserve(passing);
  for (size_t i = 0; i < file_count; ++i) {
    if (!passed[i]) continue;
    kept.push_back(entries[i]);
    kept_at.push_back(i);
    if (stamped) kept_ts.push_back(stamps[i]);
  }

  // Sequence order: keep the strictly increasing prefix. "idx" is cut where
  // the first entry past the break stands, also when corrupt records were
  // left out before it (they stay, to be named lost again): records left
  // behind the break would put every later append behind it too, and the
  // next open would drop those appends with them.
  size_t file_records = file_count;
  for (size_t i = 0; i + 1 < kept.size(); ++i) {
    if (kept[i].seq >= kept[i + 1].seq) {
      const size_t cut = kept_at[i + 1];
      kept.resize(i + 1);
      if (stamped) kept_ts.resize(i + 1);
      if (auto r = cut_and_flush(idx_path, cut * kIdxRecordSize); !r) return fail(std::move(r.error()));
      file_records = cut;
      // Corrupt records past the cut are gone with it.
      lost.clear();
      for (size_t j = 0; j < cut; ++j) {
        if (!passed[j]) lost.push_back(entries[j].seq);
      }
      break;
    }
  }

  // The timestamp file ends up with one record per record "idx" holds, the
  // k-th beside the k-th. Failures here only cost the next open the stamps
  // it has to make up again.
  if (stamped) {
    if (rewrite_ts) {
      if (auto f = open_channel_file(ts_path, O_WRONLY | O_TRUNC)) {
        std::vector<uint8_t> image(file_records * kTsRecordSize);
        for (size_t i = 0; i < file_records; ++i) put_u64(image.data() + i * kTsRecordSize, stamps[i]);
        (void)f->write_all(image);
      }
    } else if (ts_file.records >= file_records) {
      if (auto f = open_channel_file(ts_path, O_WRONLY)) (void)f->set_len(file_records * kTsRecordSize);
    } else if (auto f = open_channel_file(ts_path, O_WRONLY | O_APPEND | O_CREAT)) {
      size_t have = ts_file.values.size();
      std::vector<uint8_t> image((file_records - have) * kTsRecordSize);
      for (size_t i = have; i < file_records; ++i) put_u64(image.data() + (i - have) * kTsRecordSize, stamps[i]);
      if (f->set_len(have * kTsRecordSize)) (void)f->write_all(image);
    }
  }

  std::shared_ptr<RedexDisk> disk(new RedexDisk());
  disk->dir_ = dir;
  disk->lock_ = std::move(*lock);
  disk->count_threshold_ = count_threshold;
  disk->byte_threshold_ = byte_threshold;
  disk->live_gen_.store(gen);
  struct Target {
    const fs::path* path;
    Handle* append;
    Handle* flush;
    std::atomic<uint64_t>* len;
  };
  for (Target t : {Target{&idx_path, &disk->idx_, &disk->idx_flush_, &disk->idx_len_},
                   Target{&dat_path, &disk->dat_, &disk->dat_flush_, &disk->dat_len_},
                   Target{&ts_path, &disk->ts_, &disk->ts_flush_, &disk->ts_len_}}) {
    auto f = open_sized(*t.path, kAppendFlags, 0644, true);
    if (!f) return fail(std::move(f.error()));
    auto dup = f->file.duplicate();
    if (!dup) return fail(io_error(dup.error()));
    t.append->file = std::move(f->file);
    t.flush->file = std::move(*dup);
    t.len->store(f->size);
  }

  remove_stale_generations(dir, gen);

  Recovered out;
  out.disk = std::move(disk);
  out.entries = std::move(kept);
  out.payload = std::move(payload);
  if (stamped) out.timestamps = std::move(kept_ts);
  // Only a lost record below the last kept one leaves a hole; past it the
  // channel simply ends, and the next append takes the seq again.
  std::erase_if(lost, [&](uint64_t seq) { return out.entries.empty() || seq >= out.entries.back().seq; });
  std::sort(lost.begin(), lost.end());
  out.lost_seqs = std::move(lost);
  return out;
}

RedexDisk::~RedexDisk() = default;

void RedexDisk::release() noexcept {
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  // The descriptors go too: the manager keeps a closed channel for good, and
  // a process that opens and closes many channels would run out of them.
  for (Handle* h : {&dat_, &idx_, &ts_, &dat_flush_, &idx_flush_, &ts_flush_}) {
    std::lock_guard<std::mutex> lock(h->mu);
    h->file.close();
  }
  lock_.close();
}

void RedexDisk::rollback_truncate(const char* file_name, std::atomic<uint64_t>& counter, uint64_t len) noexcept {
  // A fresh handle by path: the append handle may be in any state after the
  // failed write, and its lock was released before the rollback.
  auto f = open_channel_file(generation_path() / file_name, O_WRONLY);
  if (!f || !f->set_len(len)) {
    poisoned_.store(true, std::memory_order_release);
    return;
  }
  counter.store(len, std::memory_order_release);
}

Result<void, RedexError> RedexDisk::append_records(std::span<const std::span<const uint8_t>> dat,
                                                   std::span<const uint8_t> idx, std::span<const uint8_t> ts) {
  if (released()) return fail(RedexError::closed());
  if (poisoned()) return fail(RedexError::io(kPoisonedText));
  bool wrote_dat = false;
  uint64_t start_dat = 0, start_idx = 0, start_ts = 0;
  auto write = [](Handle& h, std::atomic<uint64_t>& len, std::span<const std::span<const uint8_t>> parts,
                  uint64_t& start) -> fio::IoResult<void> {
    uint64_t total = 0;
    for (auto p : parts) total += p.size();
    std::lock_guard<std::mutex> lock(h.mu);
    start = len.load(std::memory_order_acquire);
    auto r = h.file.write_all(parts);
    if (r) len.store(start + total, std::memory_order_release);
    return r;
  };
  uint64_t dat_total = 0;
  for (auto p : dat) dat_total += p.size();
  std::span<const uint8_t> idx_part[1] = {idx};
  std::span<const uint8_t> ts_part[1] = {ts};
  if (dat_total > 0) {
    if (auto r = write(dat_, dat_len_, dat, start_dat); !r) {
      rollback_truncate(kDat, dat_len_, start_dat);
      return fail(io_error(r.error()));
    }
    wrote_dat = true;
  }
  if (auto r = write(idx_, idx_len_, idx_part, start_idx); !r) {
    rollback_truncate(kIdx, idx_len_, start_idx);
    if (wrote_dat) rollback_truncate(kDat, dat_len_, start_dat);
    return fail(io_error(r.error()));
  }
  if (auto r = write(ts_, ts_len_, ts_part, start_ts); !r) {
    rollback_truncate(kTs, ts_len_, start_ts);
    rollback_truncate(kIdx, idx_len_, start_idx);
    if (wrote_dat) rollback_truncate(kDat, dat_len_, start_dat);
    return fail(io_error(r.error()));
  }
  return {};
}

void RedexDisk::request_sync(uint64_t events, uint64_t bytes) noexcept {
  auto add_saturating = [](std::atomic<uint64_t>& c, uint64_t v) {
    uint64_t now = c.fetch_add(v, std::memory_order_acq_rel) + v;
    if (now < v) {
      c.store(std::numeric_limits<uint64_t>::max(), std::memory_order_release);
      return std::numeric_limits<uint64_t>::max();
    }
    return now;
  };
  if (count_threshold_ != 0) {
    if (add_saturating(appends_since_sync_, events) >= count_threshold_) {
      appends_since_sync_.store(0, std::memory_order_release);
      if (byte_threshold_ != 0 && add_saturating(bytes_since_sync_, bytes) >= byte_threshold_) {
        bytes_since_sync_.store(0, std::memory_order_release);
      }
      notifier_.raise();
    }
    return;
  }
  if (byte_threshold_ != 0 && add_saturating(bytes_since_sync_, bytes) >= byte_threshold_) {
    bytes_since_sync_.store(0, std::memory_order_release);
    notifier_.raise();
  }
}

Result<void, RedexError> RedexDisk::flush_one(Handle& h) {
  // The failure is checked and recorded under the file's flush lock, so a
  // flush of a file that runs after a failed one (on any thread) reports it.
  std::lock_guard<std::mutex> lock(h.mu);
  if (flush_failed_.load(std::memory_order_acquire)) {
    std::lock_guard<std::mutex> failure(flush_failure_mu_);
    return fail(RedexError::io(flush_failed_text(flush_failure_)));
  }
  // Released: the close flushed the files for the last time and let them go.
  if (released()) return {};
  if (auto r = h.file.sync(); !r) {
    std::lock_guard<std::mutex> failure(flush_failure_mu_);
    if (!flush_failed_.load(std::memory_order_relaxed)) flush_failure_ = r.error().to_string();
    flush_failed_.store(true, std::memory_order_release);
    return fail(io_error(r.error()));
  }
  return {};
}

Result<void, RedexError> RedexDisk::sync() {
  for (Handle* h : {&dat_flush_, &idx_flush_, &ts_flush_}) {
    if (auto r = flush_one(*h); !r) return r;
  }
  bytes_since_sync_.store(0, std::memory_order_release);
  return {};
}

Result<void, RedexError> RedexDisk::switch_generation(std::span<const uint8_t> idx_image,
                                                      std::span<const uint8_t> dat_bytes,
                                                      std::span<const uint8_t> ts_image) {
  if (released()) return fail(RedexError::closed());
  uint32_t g = live_generation();
  if (g == std::numeric_limits<uint32_t>::max()) return fail(RedexError::io(kLiveGenAtMaxText));
  uint32_t h = g + 1;
  fs::path new_dir = dir_ / generation_dir_name(h);
  // What an earlier attempt left there is not part of the channel.
  if (fio::kind_of(new_dir, false) != fio::Kind::Missing) remove_generation(dir_, h);
  // A generation that never became live goes again at once: on a full disk
  // its partial files would hold the room the live one needs.
  auto abandon = [&](RedexError e) -> Result<void, RedexError> {
    remove_generation(dir_, h);
    return fail(std::move(e));
  };
  if (auto made = fio::create_dirs(new_dir); !made) return abandon(io_error(made.error()));
  // Each file complete and flushed before the manifest may name it.
  if (auto r = write_flushed(new_dir / kIdx, idx_image); !r) return abandon(std::move(r.error()));
  if (auto r = write_flushed(new_dir / kDat, dat_bytes); !r) return abandon(std::move(r.error()));
  if (auto r = write_flushed(new_dir / kTs, ts_image); !r) return abandon(std::move(r.error()));

  fio::File fresh[3], fresh_flush[3];
  const char* names[3] = {kIdx, kDat, kTs};
  for (int i = 0; i < 3; ++i) {
    auto f = open_channel_file(new_dir / names[i], kAppendFlags);
    if (!f) return abandon(std::move(f.error()));
    auto dup = f->duplicate();
    if (!dup) return abandon(io_error(dup.error()));
    fresh[i] = std::move(*f);
    fresh_flush[i] = std::move(*dup);
  }

  {
    std::scoped_lock locks(dat_.mu, idx_.mu, ts_.mu, dat_flush_.mu, idx_flush_.mu, ts_flush_.mu);
    if (auto w = write_manifest(dir_, h); !w) {
      // A rename that happened before its directory flush failed would let
      // the next open take the new generation while this channel goes on in
      // the old one: name the old generation again.
      uint8_t buf[kManifestSize];
      if (auto f = open_channel_file(dir_ / kManifestName, O_RDONLY)) {
        auto got = f->read_at(0, buf);
        if (got && *got == kManifestSize && parse_manifest(buf) == h) (void)write_manifest(dir_, g);
      }
      // Without its files, a manifest still naming the new generation is
      // passed over by the next open, which then finds this one.
      return abandon(std::move(w.error()));
    }
    idx_.file = std::move(fresh[0]);
    dat_.file = std::move(fresh[1]);
    ts_.file = std::move(fresh[2]);
    idx_flush_.file = std::move(fresh_flush[0]);
    dat_flush_.file = std::move(fresh_flush[1]);
    ts_flush_.file = std::move(fresh_flush[2]);
    idx_len_.store(idx_image.size(), std::memory_order_release);
    dat_len_.store(dat_bytes.size(), std::memory_order_release);
    ts_len_.store(ts_image.size(), std::memory_order_release);
    live_gen_.store(h, std::memory_order_release);
  }
  remove_generation(dir_, g);
  return {};
}

}  // namespace orv::redex
