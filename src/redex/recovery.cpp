// Recovery on open: which generation is live, what its files still hold,
// and how they are made a safe place for the next append.
//
// What recovery cannot serve it leaves where it is and skips, naming the
// seqs it held lost: a record whose own check fails, a payload that fails
// its checksum or that "dat" no longer reaches, a record out of seq order.
// Undoing the damage brings the events back at the next open. Recovery adds
// to the files only what keeps them consistent: lost records for index
// records that are gone (their stamps in "ts" show they were written), zero
// bytes completing a cut record, a zero-filled hole where "dat" ends before
// a payload, zero stamps beside records passed over. The one thing it cuts
// is an append that never finished (a partial last record, or payload bytes
// no record names, with nothing else wrong), which no caller was ever given
// a seq for.
//
// A seq is named lost only on evidence that an event held it: a record that
// passes its check, a gap between two such records, or a stamp in "ts" (an
// append writes its stamp after its record). Records at the end of "idx"
// with no such evidence, zeros above all (what a crash leaves of a file the
// system had grown but not yet written, or a file grown from outside), are
// passed over and named in the channel's stats instead; they stay where
// they are.
//
// Seqs never go back: the next seq is past every seq the files show was
// given out, lost ones included.
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <limits>
#include <new>

#include "common/clock.h"
#include "common/hash.h"
#include "common/le.h"
#include "redex/disk.h"
#include "redex/disk_files.h"
#include "redex/entry_index.h"

namespace orv::redex {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kNoSeq = std::numeric_limits<uint64_t>::max();
// How far a stamp may lie below the one before it, or past the open's time,
// and still look like the clock (see looks_like_clock).
constexpr uint64_t kStampSlackNs = 3600ull * 1000000000ull;
constexpr size_t kStampsPerRead = 4096;
constexpr const char* kNewIdxName = "idx+new";

uint64_t add_saturating(uint64_t a, uint64_t b) { return a > kNoSeq - b ? kNoSeq : a + b; }

std::string lock_refused_text(const fs::path& dir, const fio::IoError& e) {
  return "channel directory " + dir.string() + " is held by another open manager or process (" + e.to_string() + ")";
}

// ---- Choosing the live generation ----------------------------------------

uint64_t regular_size(const fs::path& p) {
  if (fio::kind_of(p, false) != fio::Kind::Regular) return 0;
  std::error_code ec;
  uint64_t n = fs::file_size(p, ec);
  return ec ? 0 : n;
}

bool present(const fs::path& p) { return fio::kind_of(p, false) != fio::Kind::Missing; }

// Whether an "idx" holds records: more than a header of the current form.
bool idx_holds_records(const fs::path& p) {
  uint64_t n = regular_size(p);
  if (n == 0) return false;
  if (n > kIdxHeaderSize) return true;
  auto f = disk_files::open_channel_file(p, O_RDONLY);
  if (!f) return true;
  uint8_t head[kIdxHeaderSize];
  auto got = f->read_at(0, head);
  return !(got && *got == kIdxHeaderSize && parse_idx_header(head));
}

std::string missing_file_text(const fs::path& gdir, const char* missing, const char* beside, uint64_t beside_size) {
  return (gdir / missing).string() + " is missing while " + (gdir / beside).string() + " holds " +
         std::to_string(beside_size) +
         " bytes: the channel's events cannot be read without it, and nothing was changed (put the file back, "
         "or remove the channel's directory to start the channel anew)";
}

// What a generation directory offers the open.
struct GenerationState {
  enum class Shape : uint8_t { Complete, WithoutTs, Empty, Broken } shape = Shape::Empty;
  std::string broken;  // Broken: why
};

GenerationState judge_generation(const fs::path& dir, uint32_t g) {
  GenerationState out;
  if (RedexDisk::generation_complete(dir, g)) {
    out.shape = GenerationState::Shape::Complete;
    return out;
  }
  const fs::path gdir = dir / generation_dir_name(g);
  const fs::path idx = gdir / disk_files::kIdx, dat = gdir / disk_files::kDat, ts = gdir / disk_files::kTs;
  const bool records = idx_holds_records(idx);
  const uint64_t dat_n = regular_size(dat), ts_n = regular_size(ts);
  if (!records && dat_n == 0 && ts_n == 0) return out;  // nothing to lose
  if (!present(idx)) {
    out.shape = GenerationState::Shape::Broken;
    out.broken = dat_n > 0 ? missing_file_text(gdir, disk_files::kIdx, disk_files::kDat, dat_n)
                           : missing_file_text(gdir, disk_files::kIdx, disk_files::kTs, ts_n);
    return out;
  }
  if (!present(dat) && records) {
    out.shape = GenerationState::Shape::Broken;
    out.broken = missing_file_text(gdir, disk_files::kDat, disk_files::kIdx, regular_size(idx));
    return out;
  }
  // Only "ts" (or an empty "dat") is missing: the events are all there, and
  // the missing file is made anew.
  out.shape = GenerationState::Shape::WithoutTs;
  return out;
}

// Chooses the live generation (creating the first one when needed). A
// generation that holds events but lacks "idx" or "dat" refuses the open:
// going on would give up every event it holds, and the file may only have
// been moved away for a moment.
Result<uint32_t, RedexError> choose_live_generation(const fs::path& dir) {
  using Shape = GenerationState::Shape;
  if (auto f = disk_files::open_channel_file(dir / kManifestName, O_RDONLY)) {
    uint8_t buf[kManifestSize];
    auto got = f->read_at(0, buf);
    if (got && *got == kManifestSize) {
      if (auto gen = parse_manifest(buf)) {
        GenerationState s = judge_generation(dir, *gen);
        if (s.shape == Shape::Complete || s.shape == Shape::WithoutTs) return *gen;
        if (s.shape == Shape::Broken) return fail(RedexError::io(std::move(s.broken)));
      }
    }
  }
  auto gens = RedexDisk::list_generations(dir);
  if (!gens) return fail(std::move(gens.error()));
  // A generation whose three files were made but never written (a new
  // generation begun when the system went down) holds no seq: it is the
  // channel only where no other generation holds anything. Taken over one
  // that holds events, it would remove them and begin again at seq 0.
  auto never_written = [&](uint32_t g) {
    const fs::path gdir = dir / generation_dir_name(g);
    return regular_size(gdir / disk_files::kIdx) == 0 && regular_size(gdir / disk_files::kDat) == 0 &&
           regular_size(gdir / disk_files::kTs) == 0;
  };
  std::optional<uint32_t> blank;
  for (uint32_t g : *gens) {
    if (RedexDisk::generation_complete(dir, g)) {
      if (never_written(g)) {
        if (!blank) blank = g;
        continue;
      }
      (void)RedexDisk::write_manifest(dir, g);  // the directory scan found it; the manifest only speeds that up
      return g;
    }
  }
  // No complete generation: the newest one holding events is the channel.
  for (uint32_t g : *gens) {
    GenerationState s = judge_generation(dir, g);
    if (s.shape == Shape::Broken) return fail(RedexError::io(std::move(s.broken)));
    if (s.shape == Shape::WithoutTs) {
      (void)RedexDisk::write_manifest(dir, g);
      return g;
    }
  }
  if (blank) {
    (void)RedexDisk::write_manifest(dir, *blank);
    return *blank;
  }
  fs::path first = dir / generation_dir_name(1);
  if (auto made = fio::create_dirs(first); !made) return fail(disk_files::io_error(made.error()));
  // The older layout keeps the three files in the channel directory itself,
  // unless that directory is a generation of the channel above it (a name
  // like "logs/v0000000001"): those files are that channel's.
  bool parents_generation = generation_of_dir_name(dir.filename().string()).has_value() &&
                            fio::kind_of(dir.parent_path() / kManifestName, false) != fio::Kind::Missing;
  for (const char* name : {disk_files::kIdx, disk_files::kDat, disk_files::kTs}) {
    if (!parents_generation && fio::kind_of(dir / name, false) == fio::Kind::Regular) {
      if (auto moved = fio::rename_durable(dir / name, first / name); !moved) {
        return fail(disk_files::io_error(moved.error()));
      }
    }
  }
  if (auto w = RedexDisk::write_manifest(dir, 1); !w) return fail(std::move(w.error()));
  return 1u;
}

// ---- Reading the generation back -----------------------------------------
//
// The files are read a chunk at a time and judged record by record, so that
// what the open holds is what the channel holds (its events' index entries
// and stamps, its lost ranges) plus a constant, whatever size a damaged file
// claims. What a whole file's worth of records would need (each record's
// verdict) is worked out again by a further pass where it is needed.

constexpr uint64_t kRecordsPerChunk = 8192;
constexpr size_t kRecordsPerWrite = 4096;
// "dat" is read for the checks a window at a time: an open holds little of
// it in memory at any time, however long the file.
constexpr size_t kDatWindow = 1u << 20;

constexpr uint8_t kZeroRecord[kIdxRecordSize] = {};

bool all_zero(const uint8_t* p, size_t n) { return n == 0 || (p[0] == 0 && std::memcmp(p, p + 1, n - 1) == 0); }

// Fixed-size records of a channel file, read a chunk at a time. A hole (a
// stretch the file was grown over and nothing written to) reads as zero
// records without being read, so a sparse file of any size is passed over
// at once. A failed read is kept (error()) and reads as zeros from then on:
// the caller ends the open with it.
class RecordReader {
 public:
  RecordReader() = default;
  RecordReader(fio::File* file, uint64_t first_byte, uint64_t count, size_t size)
      : file_(file), first_(first_byte), count_(count), size_(size) {}

  uint64_t count() const noexcept { return count_; }
  const std::optional<RedexError>& error() const noexcept { return error_; }

  // How many records lie where the file keeps data, not in a hole: at most
  // what the file holds written.
  uint64_t written() const {
    if (!file_ || count_ == 0) return 0;
    const uint64_t end = first_ + count_ * size_;
    uint64_t at = first_, bytes = 0;
    while (at < end) {
      const off_t data = ::lseek(file_->fd(), static_cast<off_t>(at), SEEK_DATA);
      if (data < 0) break;
      if (static_cast<uint64_t>(data) >= end) break;
      off_t hole = ::lseek(file_->fd(), data, SEEK_HOLE);
      const uint64_t stop = hole < 0 ? end : std::min<uint64_t>(static_cast<uint64_t>(hole), end);
      bytes += stop - static_cast<uint64_t>(data);
      at = stop;
    }
    return std::min(count_, bytes / size_ + 2);
  }

  // Record i's bytes (i < count()), valid until the next call.
  const uint8_t* at(uint64_t i) {
    const Chunk& c = chunk_for(i);
    return c.hole ? kZeroRecord : c.bytes.data() + (i - c.first) * size_;
  }
  uint64_t u64_at(uint64_t i) { return le::u64(at(i)); }
  // The records [from, from + n) as little-endian u64s, read straight into
  // `out` (zeros where the file ends or a read fails; the failure is kept).
  void u64s(uint64_t from, uint64_t n, uint64_t* out) {
    const uint64_t have = file_ && !error_ && size_ == sizeof(uint64_t) && from < count_ ? std::min(n, count_ - from) : 0;
    size_t got_bytes = 0;
    if (have > 0) {
      auto got = file_->read_at(first_ + from * size_,
                                std::span<uint8_t>(reinterpret_cast<uint8_t*>(out), static_cast<size_t>(have * size_)));
      if (!got) error_ = disk_files::io_error(got.error());
      got_bytes = got ? *got : 0;
    }
    // Only what the read did not reach is cleared.
    std::memset(reinterpret_cast<uint8_t*>(out) + got_bytes, 0, static_cast<size_t>(n * sizeof(uint64_t)) - got_bytes);
    if (error_) return;
    if constexpr (std::endian::native != std::endian::little) {
      for (uint64_t i = 0; i < have; ++i) out[i] = le::u64(reinterpret_cast<const uint8_t*>(out + i));
    }
  }
  // How many records from i on hold zero bytes only, as far as the chunk (or
  // hole) holding i shows; 0 when record i does not.
  uint64_t zeros_from(uint64_t i) {
    const Chunk& c = chunk_for(i);
    const uint64_t end = c.first + c.count;
    if (c.hole) return end - i;
    uint64_t j = i;
    while (j < end && all_zero(c.bytes.data() + (j - c.first) * size_, size_)) ++j;
    return j - i;
  }

 private:
  struct Chunk {
    uint64_t first = 0;
    uint64_t count = 0;
    bool hole = false;
    std::vector<uint8_t> bytes;
  };

  const Chunk& chunk_for(uint64_t i) {
    for (const Chunk& c : chunks_) {
      if (c.count > 0 && i >= c.first && i - c.first < c.count) return c;
    }
    Chunk& c = chunks_[next_];
    next_ ^= 1;
    load(c, i);
    return c;
  }

  void load(Chunk& c, uint64_t i) {
    c.first = i;
    c.hole = false;
    const uint64_t left = count_ - i;
    const uint64_t at = first_ + i * size_;
    uint64_t zeros = error_ ? left : 0;
    if (!error_) {
      // Where the system keeps no data, the file reads as zeros.
      const off_t data = ::lseek(file_->fd(), static_cast<off_t>(at), SEEK_DATA);
      if (data < 0 && errno == ENXIO) {
        zeros = left;
      } else if (data > 0 && static_cast<uint64_t>(data) > at) {
        zeros = std::min(left, (static_cast<uint64_t>(data) - at) / size_);
      }
    }
    if (zeros > 0) {
      c.hole = true;
      c.count = zeros;
      return;
    }
    c.count = std::min(kRecordsPerChunk, left);
    // Read over, not cleared first: what a read does not reach (a file cut
    // while it is read) reads as zeros.
    c.bytes.resize(static_cast<size_t>(c.count) * size_);
    auto got = file_->read_at(at, c.bytes);
    if (!got) {
      error_ = disk_files::io_error(got.error());
      std::fill(c.bytes.begin(), c.bytes.end(), uint8_t{0});
    } else if (*got < c.bytes.size()) {
      std::fill(c.bytes.begin() + static_cast<std::ptrdiff_t>(*got), c.bytes.end(), uint8_t{0});
    }
  }

  fio::File* file_ = nullptr;
  uint64_t first_ = 0;
  uint64_t count_ = 0;
  size_t size_ = 1;
  Chunk chunks_[2];
  int next_ = 0;
  std::optional<RedexError> error_;
};

// How "idx" is laid out.
struct IdxLayout {
  bool current = true;                  // the current form (else the older one)
  std::optional<uint64_t> header_base;  // a valid header's base seq
  uint64_t first_record = 0;            // byte position of record 0
  uint64_t whole = 0;                   // whole records
  size_t partial = 0;                   // bytes of a partial last record
  size_t record_size() const noexcept { return current ? kIdxRecordSize : kIdxRecordSizeV1; }
};

Result<IdxLayout, RedexError> lay_out(fio::File* file, uint64_t size) {
  IdxLayout l;
  uint8_t head[kIdxHeaderSize] = {};
  const size_t n = static_cast<size_t>(std::min<uint64_t>(size, kIdxHeaderSize));
  if (n > 0) {
    auto got = file->read_at(0, std::span<uint8_t>(head, n));
    if (!got) return fail(disk_files::io_error(got.error()));
  }
  l.header_base = parse_idx_header(std::span<const uint8_t>(head, n));
  static constexpr uint8_t kMagic[5] = {'R', 'E', 'D', 'X', 2};
  const size_t magic = std::min(n, sizeof kMagic);
  if (l.header_base || size == 0 || std::memcmp(head, kMagic, magic) == 0) {
    l.current = true;
  } else if (size >= kIdxHeaderSize + kIdxRecordSize) {
    // A damaged header: the records' own checks tell the forms apart. Zero
    // records say nothing of either form.
    RecordReader records(file, kIdxHeaderSize, (size - kIdxHeaderSize) / kIdxRecordSize, kIdxRecordSize);
    uint64_t written = 0, passing = 0;
    for (uint64_t i = 0; i < records.count();) {
      if (uint64_t z = records.zeros_from(i)) {
        i += z;
        continue;
      }
      ++written;
      if (decode_idx_record(records.at(i)).form != IdxRecord::Form::Corrupt) ++passing;
      ++i;
    }
    if (records.error()) return fail(*records.error());
    l.current = passing > 0 && 2 * passing >= written;
  } else {
    l.current = false;
  }
  if (l.current) {
    // Shorter than a header: no record, and the header is written anew.
    l.first_record = std::min<uint64_t>(size, kIdxHeaderSize);
    const uint64_t body = size - l.first_record;
    l.whole = body / kIdxRecordSize;
    l.partial = static_cast<size_t>(body % kIdxRecordSize);
  } else {
    l.whole = size / kIdxRecordSizeV1;
    l.partial = static_cast<size_t>(size % kIdxRecordSizeV1);
  }
  return l;
}

// One record position of "idx" as recovery judges it, before its payload
// and its seq's place are looked at.
struct Record {
  enum class Kind : uint8_t { Event, Lost, Bad };
  Kind kind = Kind::Bad;
  RedexEntry entry;  // Event; Bad of the older form: its fields as found
  LostRange lost;    // Lost
};

uint64_t record_first(const Record& r) { return r.kind == Record::Kind::Lost ? r.lost.first : r.entry.seq; }
uint64_t record_end(const Record& r) {
  return r.kind == Record::Kind::Lost ? add_saturating(r.lost.first, r.lost.count) : add_saturating(r.entry.seq, 1);
}

// The records of "idx", by position: the whole ones of the file, then the
// partial last one completed with zeros when it is kept.
class IdxRecords {
 public:
  IdxRecords(fio::File* file, const IdxLayout& l, std::optional<std::vector<uint8_t>> padded)
      : l_(l), reader_(file, l.first_record, l.whole, l.record_size()), padded_(std::move(padded)) {}

  uint64_t positions() const noexcept { return l_.whole + (padded_ ? 1 : 0); }
  uint64_t written_positions() const { return std::min(positions(), reader_.written() + (padded_ ? 1 : 0)); }
  const std::optional<RedexError>& error() const noexcept { return reader_.error(); }

  uint64_t zeros_from(uint64_t i) {
    if (i >= l_.whole) return all_zero(padded_->data(), padded_->size()) ? 1 : 0;
    return reader_.zeros_from(i);
  }

  // Record i, which is not a zero record.
  Record record(uint64_t i) {
    Record r;
    if (i >= l_.whole) {
      // A record cut short after its stamp was written: completed with
      // zeros, it fails its check and keeps its place.
      if (!l_.current) r.entry = decode_idx_record_v1(padded_->data());
      return r;
    }
    if (l_.current) {
      IdxRecord d = decode_idx_record(reader_.at(i));
      if (d.form == IdxRecord::Form::Event) {
        // No append writes past the heap's limit; such a record holds a
        // changed offset or length.
        const uint64_t end = uint64_t(d.entry.payload_offset) + d.entry.payload_len;
        if (d.entry.is_inline() || end <= kMaxHeapBytes) {
          r.kind = Record::Kind::Event;
          r.entry = d.entry;
        }
      } else if (d.form == IdxRecord::Form::Lost) {
        r.kind = Record::Kind::Lost;
        r.lost = d.lost;
      }
      return r;
    }
    r.entry = decode_idx_record_v1(reader_.at(i));
    r.kind = misfit(i) ? Record::Kind::Bad : Record::Kind::Event;
    return r;
  }

 private:
  // Records of the older form carry no check; a seq that does not fit
  // between its neighbours (which fit each other), or a last seq that jumps
  // past its predecessor's successor, is one changed by damage. Appends of
  // the older form numbered their records one after the other.
  bool misfit(uint64_t i) {
    const uint64_t whole = l_.whole;
    const uint64_t s = reader_.u64_at(i);
    if (i > 0 && i + 1 < whole) {
      const uint64_t a = reader_.u64_at(i - 1), b = reader_.u64_at(i + 1);
      return a < b && b - a > 1 && !(a < s && s < b);
    }
    if (i == 0 && whole >= 3) {
      const uint64_t s1 = reader_.u64_at(1), s2 = reader_.u64_at(2);
      return s >= s1 && s1 < s2;
    }
    if (i > 0 && i + 1 == whole) {
      const uint64_t a = reader_.u64_at(i - 1);
      return s > a && s - a > 1;
    }
    return false;
  }

  IdxLayout l_;
  RecordReader reader_;
  std::optional<std::vector<uint8_t>> padded_;
};

// Stamps in "ts" count as evidence that an append wrote the records beside
// them only while they look like the clock: not 0, not far below the stamp
// before them (a single append reads the clock before it waits for the
// channel), not far past the open's time.
bool looks_like_clock(uint64_t v, uint64_t prev, uint64_t open_ns) {
  return v != 0 && (prev <= kStampSlackNs || v >= prev - kStampSlackNs) && v <= add_saturating(open_ns, kStampSlackNs);
}

// The first position from `from` on whose stamp is missing or does not look
// like the clock, judged from the stamp before `from`.
uint64_t stamps_end(RecordReader& ts, uint64_t from, uint64_t open_ns) {
  uint64_t prev = from > 0 && from - 1 < ts.count() ? ts.u64_at(from - 1) : 0;
  uint64_t at = from;
  while (at < ts.count()) {
    const uint64_t v = ts.u64_at(at);
    if (!looks_like_clock(v, prev, open_ns)) break;
    prev = std::max(prev, v);
    ++at;
  }
  return at;
}

// Whether bytes [from, end) of a file are all zero; a hole is passed over
// without being read.
Result<bool, RedexError> zero_between(fio::File& f, uint64_t from, uint64_t end) {
  std::vector<uint8_t> buf(64 * 1024);
  uint64_t at = from;
  while (at < end) {
    const off_t data = ::lseek(f.fd(), static_cast<off_t>(at), SEEK_DATA);
    if (data < 0 && errno == ENXIO) return true;
    if (data > 0 && static_cast<uint64_t>(data) > at) {
      at = static_cast<uint64_t>(data);
      continue;
    }
    const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - at));
    auto got = f.read_at(at, std::span<uint8_t>(buf.data(), n));
    if (!got) return fail(disk_files::io_error(got.error()));
    if (*got == 0) return true;
    if (!all_zero(buf.data(), *got)) return false;
    at += *got;
  }
  return true;
}

// Whether a payload of which "dat" holds only the first bytes (`have`) passes
// its checksum once the rest is zeros, as a hole over the rest reads.
bool checksum_matches_zero_filled(uint32_t word, std::span<const uint8_t> have, uint64_t len) {
  static constexpr uint8_t kZeros[4096] = {};
  XXH3_state_t* state = XXH3_createState();
  if (state == nullptr) throw std::bad_alloc();
  XXH3_64bits_reset(state);
  XXH3_64bits_update(state, have.data(), have.size());
  for (uint64_t left = len - have.size(); left > 0;) {
    const size_t n = static_cast<size_t>(std::min<uint64_t>(left, sizeof kZeros));
    XXH3_64bits_update(state, kZeros, n);
    left -= n;
  }
  const uint64_t h = XXH3_64bits_digest(state);
  XXH3_freeState(state);
  return ((word ^ static_cast<uint32_t>(h)) & kChecksumMask) == 0;
}

void add_lost(std::vector<LostRange>& lost, uint64_t first, uint64_t count, LossReason reason) {
  if (count == 0) return;
  if (!lost.empty() && lost.back().reason == reason && lost.back().end() == first) {
    lost.back().count += count;
    return;
  }
  lost.push_back(LostRange{first, count, reason});
}

// A run of record positions passed over without naming seqs lost for them.
struct IgnoredRun {
  uint64_t first = 0;
  uint64_t count = 0;
  bool zero = true;  // every record of the run is zero bytes
};

// Writes records at the end of a file through a buffer; a run of zero
// records becomes a hole. The first failure is kept and ends the writing.
class RecordAppender {
 public:
  explicit RecordAppender(fio::File file, uint64_t len) : file_(std::move(file)), len_(len) {}

  void bytes(std::span<const uint8_t> data) {
    buf_.insert(buf_.end(), data.begin(), data.end());
    if (buf_.size() >= kRecordsPerWrite * kIdxRecordSize) flush_buffer();
  }
  void record(const uint8_t rec[kIdxRecordSize]) { bytes(std::span<const uint8_t>(rec, kIdxRecordSize)); }
  void zeros(uint64_t n) {
    flush_buffer();
    if (error_ || n == 0) return;
    len_ += n * kIdxRecordSize;
    if (auto r = file_.set_len(len_); !r) error_ = disk_files::io_error(r.error());
  }
  // Writes what is left and flushes the file to stable storage.
  Result<void, RedexError> finish() {
    flush_buffer();
    if (!error_) {
      if (auto r = file_.sync(); !r) error_ = disk_files::io_error(r.error());
    }
    if (error_) return fail(std::move(*error_));
    return {};
  }

 private:
  void flush_buffer() {
    if (!error_ && !buf_.empty()) {
      if (auto r = file_.write_all(buf_); !r) {
        error_ = disk_files::io_error(r.error());
      } else {
        len_ += buf_.size();
      }
    }
    buf_.clear();
  }

  fio::File file_;
  uint64_t len_ = 0;
  std::vector<uint8_t> buf_;
  std::optional<RedexError> error_;
};

// What one walk over "idx" finds.
struct Walk {
  std::vector<LostRange> lost;
  // The first seq named lost from what this open found damaged or missing,
  // not from a lost record an earlier open or a replica's leader wrote.
  uint64_t damaged_first = kNoSeq;
  std::vector<RedexEntry> kept;     // the events served, in file order
  std::vector<uint64_t> kept_at;    // their positions (with `positions`)
  std::vector<uint64_t> stamps;     // their stamps (with `Collect::stamps`), but for those in place
  uint64_t in_place = 0;            // the events of records [0, in_place), not in `kept`
  uint64_t in_place_first = 0;      // the seq of the first of them
  uint64_t in_place_cost = 0;       // what they count against the byte limit
  uint64_t in_place_end = 0;        // the end of their payloads
  uint64_t kept_cost = 0;           // what the events served count against the byte limit
  std::vector<IgnoredRun> ignored;  // runs passed over in the middle
  uint64_t cursor = 0;              // past every seq a record holds or names
  bool unused = false;              // records or bytes left in place unused
  uint64_t referenced = 0;          // the end of the payloads the records name
  uint64_t hole_end = 0;            // how far "dat" must reach
  // The run of records that the walk ended on, none of which it could use:
  // [trail_first, positions). Their seqs are lost only where something shows
  // an event was appended there.
  bool trailing = false;
  uint64_t trail_first = 0;
  uint64_t trail_written_end = 0;  // past the last of them that passes its check
  uint64_t trail_nonzero_end = 0;  // past the last of them that is not zero bytes
};

// What the walk keeps of each event it serves.
struct Collect {
  bool entries = false;
  bool positions = false;
  // Where the stamp of the record at a position comes from, or none: the
  // stamp "ts" holds there, or `last_stamp` past its end.
  RecordReader* stamps = nullptr;
  uint64_t stamp_records = 0;
  uint64_t last_stamp = 0;
  // How many events the walk may find, as far as the file shows: room for
  // them is made once, so that the entries are not moved as they grow.
  uint64_t expected = 0;
  // Whether the events of the leading records, as long as each record is
  // kept and holds the seq after the one before it, are left where they
  // are (counted in `Walk::in_place`) instead of kept in memory: the
  // channel reads them from "idx" itself.
  bool in_place = false;
  // Leading records known good (with `in_place`): taken as they are,
  // without reading them, and the walk starts after them.
  const CheckedRun* trusted = nullptr;
};

// Makes room for `n` elements in `v` where the system grants it; where it
// does not, `v` grows as it goes. Untouched room costs no resident memory.
// It is not asked for large pages: an open's memory is memory nobody has
// used for a while (see fresh_memory::PageSize).
template <class T>
void make_room(std::vector<T>& v, uint64_t n) {
  if (n == 0 || n > v.max_size()) return;
  try {
    v.reserve(static_cast<size_t>(n));
  } catch (const std::bad_alloc&) {
  }
}

// The first `size` bytes of "dat" as the open's checks read them: with
// reads into a window that moves forward with the records, not a mapping,
// so a file cut from outside while it is read fails the checks of what it
// lost instead of ending the process.
class DatReader {
 public:
  DatReader(fio::File* file, uint64_t size) : file_(file), size_(file ? size : 0) {}
  uint64_t size() const noexcept { return size_; }
  // The bytes [at, at + len) (inside size()), or nothing when they cannot
  // all be read. Valid until the next call.
  std::optional<std::span<const uint8_t>> bytes(uint64_t at, uint64_t len) {
    if (len == 0) return std::span<const uint8_t>();
    if (at >= window_at_ && at + len <= window_at_ + window_len_) {
      return std::span<const uint8_t>(window_.data() + (at - window_at_), static_cast<size_t>(len));
    }
    const uint64_t want = std::max<uint64_t>(len, std::min<uint64_t>(kDatWindow, size_ - at));
    if (want > std::numeric_limits<size_t>::max()) return std::nullopt;
    if (window_.size() < want) {
      // Larger than a window: this payload alone.
      window_ = {};
      window_.resize(static_cast<size_t>(want));
    }
    window_len_ = 0;
    auto got = file_->read_at(at, std::span<uint8_t>(window_.data(), static_cast<size_t>(want)));
    if (!got) return std::nullopt;
    window_at_ = at;
    window_len_ = *got;
    if (*got < len) return std::nullopt;
    return std::span<const uint8_t>(window_.data(), static_cast<size_t>(len));
  }

 private:
  fio::File* file_;
  uint64_t size_;
  std::vector<uint8_t> window_;
  uint64_t window_at_ = 0;
  uint64_t window_len_ = 0;
};

// Walks the records in order: checks each event's payload against "dat"
// (`payload`, `d` bytes long), and names every seq from `base` on held by an
// event, named by a lost record, or stood for by a record that fails. With
// `image`, writes each position's verdict as a record of the current form
// (the older form's conversion); `collect` says what it keeps of the events
// served.
Walk walk_records(IdxRecords& records, const IdxLayout& layout, DatReader& payload, uint64_t d, uint64_t base,
                  const Collect& collect, RecordAppender* image) {
  Walk w;
  if (collect.entries && !collect.in_place) make_room(w.kept, collect.expected);
  if (collect.positions) make_room(w.kept_at, collect.expected);
  if (collect.stamps) make_room(w.stamps, collect.expected);
  w.cursor = base;
  w.hole_end = d;
  uint64_t pending = 0, run_first = 0, run_written_end = 0, run_nonzero_end = 0;
  auto skip = [&](uint64_t i, uint64_t n) {
    if (pending == 0) run_first = run_written_end = run_nonzero_end = i;
    pending += n;
  };
  uint8_t rec[kIdxRecordSize];
  const uint64_t positions = records.positions();
  uint64_t start = 0;
  if (const CheckedRun* t = collect.trusted; t && collect.in_place && collect.entries) {
    start = t->count;
    w.cursor = t->first_seq + t->count;
    w.in_place = t->count;
    w.in_place_first = t->first_seq;
    w.kept_cost = w.in_place_cost = t->cost;
    w.referenced = w.in_place_end = t->dat_end;
  }
  for (uint64_t i = start; i < positions;) {
    if (const uint64_t z = records.zeros_from(i)) {
      // Zero bytes say nothing by themselves: a gap in the seqs after them,
      // or stamps beside them, tell whether events stood there.
      skip(i, z);
      if (image) image->zeros(z);
      i += z;
      continue;
    }
    const Record r = records.record(i);
    if (r.kind == Record::Kind::Bad) {
      skip(i, 1);
      run_nonzero_end = i + 1;
      w.unused = true;
      if (image) {
        encode_unverified_record(r.entry, rec);
        image->record(rec);
      }
      ++i;
      continue;
    }
    const uint64_t first = record_first(r);
    if (first < w.cursor) {
      // A record behind the ones before it: a changed seq or a record
      // written twice. Skipped, it stands for one lost seq if none follows.
      skip(i, 1);
      run_nonzero_end = run_written_end = i + 1;
      w.unused = true;
      if (image) {
        encode_unverified_record(r.entry, rec);
        image->record(rec);
      }
      ++i;
      continue;
    }
    const uint64_t gap = first - w.cursor;
    if (pending > 0) {
      if (gap == 0) {
        w.ignored.push_back(IgnoredRun{run_first, i - run_first, run_nonzero_end == run_first});
      } else {
        // The records passed over stand for the seqs lost; the payload
        // bytes of those events may still be in "dat".
        w.unused = true;
      }
    }
    add_lost(w.lost, w.cursor, gap, pending > 0 ? LossReason::RecordCorrupt : LossReason::RecordMissing);
    if (gap > 0) w.damaged_first = std::min(w.damaged_first, w.cursor);
    pending = 0;
    w.cursor = record_end(r);
    ++i;
    if (r.kind == Record::Kind::Lost) {
      add_lost(w.lost, r.lost.first, w.cursor - r.lost.first, r.lost.reason);
      continue;
    }

    // The payload. Where "dat" ends before a payload of the current form
    // (whose offset and length are checked), "dat" gets a zero-filled hole up
    // to the payload's end, so that no later payload lands where the record
    // points, and the payload is judged as the hole leaves it, as every later
    // open will judge it. The older form's lengths are not checked: such a
    // record is kept as a lost one instead.
    const RedexEntry& e = r.entry;
    bool good = false, missing = false;
    if (e.is_inline()) {
      good = checksum_matches(e.checksum_word, e.inline_payload());
    } else {
      const uint64_t end = uint64_t(e.payload_offset) + e.payload_len;
      if (end <= payload.size()) {
        const auto bytes = payload.bytes(e.payload_offset, e.payload_len);
        good = bytes && checksum_matches(e.checksum_word, *bytes);
        w.referenced = std::max(w.referenced, end);
      } else if (layout.current) {
        w.hole_end = std::max(w.hole_end, end);
        const auto have = e.payload_offset < payload.size()
                              ? payload.bytes(e.payload_offset, payload.size() - e.payload_offset)
                              : std::optional<std::span<const uint8_t>>(std::span<const uint8_t>());
        good = have && checksum_matches_zero_filled(e.checksum_word, *have, e.payload_len);
        missing = !good && end > d;
        w.referenced = std::max(w.referenced, end);
      } else {
        missing = true;
      }
    }
    if (good) {
      bool placed = false;
      if (collect.entries) {
        w.kept_cost += retained_cost_of(e);
        if (collect.in_place && w.kept.empty() && i - 1 == w.in_place &&
            (w.in_place == 0 || e.seq == w.in_place_first + w.in_place)) {
          if (w.in_place == 0) w.in_place_first = e.seq;
          ++w.in_place;
          w.in_place_cost += retained_cost_of(e);
          if (!e.is_inline()) w.in_place_end = std::max(w.in_place_end, uint64_t(e.payload_offset) + e.payload_len);
          placed = true;
        } else {
          w.kept.push_back(e);
        }
      }
      if (collect.positions) w.kept_at.push_back(i - 1);
      // The stamps of events read in place are read from "ts" in place too.
      if (collect.stamps && !placed) {
        w.stamps.push_back(i - 1 < collect.stamp_records ? collect.stamps->u64_at(i - 1) : collect.last_stamp);
      }
      if (image) {
        encode_idx_record(e, rec);
        image->record(rec);
      }
      continue;
    }
    w.unused = true;
    add_lost(w.lost, e.seq, 1, missing ? LossReason::PayloadMissing : LossReason::PayloadCorrupt);
    w.damaged_first = std::min(w.damaged_first, e.seq);
    if (image) {
      if (missing) {
        encode_lost_record(e.seq, 1, LossReason::PayloadMissing, rec);
      } else {
        encode_idx_record(e, rec);
      }
      image->record(rec);
    }
  }
  if (pending > 0) {
    w.trailing = true;
    w.trail_first = run_first;
    w.trail_written_end = run_written_end;
    w.trail_nonzero_end = run_nonzero_end;
  }
  return w;
}

Result<void, RedexError> flush_file(const fs::path& path) {
  auto f = disk_files::open_channel_file(path, O_RDONLY);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->sync(); !r) return fail(disk_files::io_error(r.error()));
  return {};
}


// Writes stamps at the end of "ts" through a bounded buffer; the first
// failure ends the writing.
class StampWriter {
 public:
  explicit StampWriter(fio::File& f) : f_(f) {}
  void put(uint64_t v) {
    uint8_t b[kTsRecordSize];
    le::put64(b, v);
    buf_.insert(buf_.end(), b, b + kTsRecordSize);
    if (buf_.size() >= kStampsPerRead * kTsRecordSize) flush();
  }
  bool flush() {
    if (ok_ && !buf_.empty()) ok_ = static_cast<bool>(f_.write_all(buf_));
    buf_.clear();
    return ok_;
  }

 private:
  fio::File& f_;
  std::vector<uint8_t> buf_;
  bool ok_ = true;
};

// Record `i` is the event the mark names at that place, with that check.
bool mark_names(IdxRecords& records, const CheckedRun& run, uint64_t i, uint32_t check) {
  if (records.zeros_from(i) > 0) return false;
  const Record r = records.record(i);
  return r.kind == Record::Kind::Event && r.entry.seq == run.first_seq + i && !r.entry.is_inline() &&
         uint64_t(r.entry.payload_offset) + r.entry.payload_len <= run.dat_end && record_check(r.entry) == check;
}

// The mark beside "idx" as written for this generation and the seqs its
// header starts at, whether or not the files still hold all it names.
std::optional<CheckedRun> read_mark(const fs::path& gdir, uint32_t gen, const IdxLayout& layout, bool& mark_present) {
  mark_present = false;
  auto f = disk_files::open_channel_file(gdir / kCheckedName, O_RDONLY);
  if (!f) return std::nullopt;
  mark_present = true;
  if (!layout.current || !layout.header_base) return std::nullopt;
  uint8_t buf[kCheckedMarkSize];
  auto got = f->read_at(0, buf);
  if (!got || *got != kCheckedMarkSize) return std::nullopt;
  auto run = parse_checked_mark(buf, gen);
  if (!run || run->first_seq != *layout.header_base || run->first_seq > kNoSeq - run->count) return std::nullopt;
  return run;
}

// The leading records a mark beside "idx" names known good, when the mark
// holds for the files as they are: of this generation, below what "idx" and
// "dat" hold, and naming the records that are there (its first and last
// records are the events it names, with the checks it names). Anything else
// leaves the whole generation to be tested.
std::optional<CheckedRun> trusted_run(const std::optional<CheckedRun>& run, const IdxLayout& layout,
                                      IdxRecords& records, uint64_t d) {
  if (!run || run->count > layout.whole || run->dat_end > d || run->dat_end > kMaxHeapBytes) return std::nullopt;
  if (!mark_names(records, *run, 0, run->first_check) || !mark_names(records, *run, run->count - 1, run->last_check)) {
    return std::nullopt;
  }
  return run;
}

// How many leading records a mark the open does not trust still shows were
// written: they were flushed before the mark was, so their events were there
// and their seqs acknowledged, whatever "idx" and "ts" hold of them now. A
// mark whose first event is not the first record "idx" holds shows nothing.
uint64_t records_marked_written(const std::optional<CheckedRun>& run, IdxRecords& records, uint64_t positions) {
  if (!run) return 0;
  if (positions > 0 && !mark_names(records, *run, 0, run->first_check)) return 0;
  return run->count;
}

std::string out_of_memory_text(const fs::path& gdir) {
  return "recovering " + gdir.string() + " needs more memory than this process can allocate";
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
  if (auto made = fio::create_dirs(dir); !made) return fail(disk_files::io_error(made.error()));

  // One opener at a time: two would hand out the same seqs and interleave
  // their writes in one set of files.
  auto lock = disk_files::open_channel_file(dir / kLockName, O_RDWR | O_CREAT, 0600);
  if (!lock) return fail(std::move(lock.error()));
  if (auto held = lock->try_lock_exclusive(); !held) {
    if (held.error().code == EWOULDBLOCK) return fail(RedexError::io(lock_refused_text(dir, held.error()), EWOULDBLOCK));
    return fail(disk_files::io_error(held.error()));
  }
  std::optional<fio::File> earlier_lock;
  if (fio::kind_of(dir / kEarlierLockName, false) == fio::Kind::Regular) {
    if (auto f = disk_files::open_channel_file(dir / kEarlierLockName, O_RDWR)) {
      if (auto held = f->try_lock_exclusive(); !held && held.error().code == EWOULDBLOCK) {
        return fail(RedexError::io(lock_refused_text(dir, held.error()), EWOULDBLOCK));
      }
      earlier_lock = std::move(*f);
    }
  }

  auto live = choose_live_generation(dir);
  if (!live) return fail(std::move(live.error()));
  uint32_t gen = *live;
  fs::path gdir = dir / generation_dir_name(gen);
  if (auto made = fio::create_dirs(gdir); !made) return fail(disk_files::io_error(made.error()));
  const fs::path idx_path = gdir / disk_files::kIdx, dat_path = gdir / disk_files::kDat,
                 ts_path = gdir / disk_files::kTs;
  // A conversion of the older form that a crash interrupted.
  if (fio::kind_of(gdir / kNewIdxName, false) != fio::Kind::Missing) (void)fio::remove_file(gdir / kNewIdxName);

  // "idx", laid out.
  std::optional<disk_files::SizedFile> idx_file;
  if (auto opened = disk_files::open_sized_if_present(idx_path); !opened) {
    return fail(std::move(opened.error()));
  } else {
    idx_file = std::move(*opened);
  }
  IdxLayout layout;
  if (idx_file) {
    auto laid = lay_out(&idx_file->file, idx_file->size);
    if (!laid) return fail(std::move(laid.error()));
    layout = *laid;
  }
  fio::File* const idx_handle = idx_file ? &idx_file->file : nullptr;

  // "ts", read by position as the records need it.
  std::optional<disk_files::SizedFile> ts_file;
  if (auto opened = disk_files::open_sized_if_present(ts_path); !opened) {
    return fail(std::move(opened.error()));
  } else {
    ts_file = std::move(*opened);
  }
  const uint64_t ts_records = ts_file ? ts_file->size / kTsRecordSize : 0;
  const bool ts_partial = ts_file && ts_file->size % kTsRecordSize != 0;
  RecordReader ts(ts_file ? &ts_file->file : nullptr, 0, ts_records, kTsRecordSize);

  // A partial last record is an append that never finished, and is cut,
  // unless its stamp shows it was whole when it was written (something cut
  // it later) or it is zero bytes like a grown file's: then it is completed
  // with zeros and keeps its place.
  std::optional<std::vector<uint8_t>> padded;
  if (layout.partial > 0) {
    std::vector<uint8_t> bytes(layout.record_size(), 0);
    auto got = idx_handle->read_at(layout.first_record + layout.whole * layout.record_size(),
                                   std::span<uint8_t>(bytes.data(), layout.partial));
    if (!got) return fail(disk_files::io_error(got.error()));
    bool keep = all_zero(bytes.data(), bytes.size());
    if (!keep && ts_records > layout.whole) {
      const uint64_t prev = layout.whole > 0 ? ts.u64_at(layout.whole - 1) : 0;
      keep = looks_like_clock(ts.u64_at(layout.whole), prev, open_ns);
    }
    if (keep) padded = std::move(bytes);
  }
  const bool pad_partial = padded.has_value();
  IdxRecords records(idx_handle, layout, std::move(padded));
  const uint64_t positions = records.positions();

  // "dat" is read only as far as an index record reaches: a damaged (say
  // sparse) file must not decide how much memory the open takes.
  auto dat_opened = disk_files::open_sized_if_present(dat_path);
  if (!dat_opened) return fail(std::move(dat_opened.error()));
  std::optional<disk_files::SizedFile> dat_file = std::move(*dat_opened);
  const uint64_t d = dat_file ? dat_file->size : 0;
  // Without a header, the first record that passes stands for the base.
  std::optional<uint64_t> derived_base;
  if (!layout.header_base) {
    for (uint64_t i = 0; i < positions && !derived_base;) {
      if (const uint64_t z = records.zeros_from(i)) {
        i += z;
        continue;
      }
      const Record r = records.record(i);
      if (r.kind != Record::Kind::Bad) {
        const uint64_t first = record_first(r);
        derived_base = first >= i ? first - i : 0;
      }
      ++i;
    }
    if (records.error()) return fail(*records.error());
  }
  if (ts.error()) return fail(*ts.error());
  const uint64_t base = layout.header_base ? *layout.header_base : derived_base.value_or(0);

  // Read a window at a time, not all at once: a damaged (say sparse) "dat"
  // does not decide how much memory the open takes. No record names bytes
  // past the heap's limit.
  DatReader payload(dat_file ? &dat_file->file : nullptr, std::min(d, kMaxHeapBytes));

  // One stamp per record, by position. A crash between the "idx" and the
  // "ts" write leaves "ts" short: the missing stamps take the last one known
  // (the events were appended after it), or the open time when none is.
  const uint64_t known = std::min(ts_records, positions);
  const uint64_t last = known > 0 ? ts.u64_at(known - 1) : open_ns;
  if (ts.error()) return fail(*ts.error());

  Collect collect;
  collect.entries = true;
  collect.expected = records.written_positions();
  // Records of the current form read in place: "idx" keeps its header and
  // its records where they are (the open changes it only past them).
  collect.in_place = layout.current && layout.header_base.has_value();
  if (layout.current) {
    collect.stamps = &ts;
    collect.stamp_records = ts_records;
    collect.last_stamp = last;
  } else {
    // The older form's stamps may need the kept events' positions.
    collect.positions = true;
  }
  // What an earlier run knew good is not tested again.
  bool mark_present = false;
  const std::optional<CheckedRun> mark = collect.in_place ? read_mark(gdir, gen, layout, mark_present) : std::nullopt;
  const std::optional<CheckedRun> trusted = trusted_run(mark, layout, records, d);
  const uint64_t marked_written = trusted ? 0 : records_marked_written(mark, records, positions);
  if (records.error()) return fail(*records.error());
  if (!collect.in_place) mark_present = fio::kind_of(gdir / kCheckedName, false) != fio::Kind::Missing;
  if (trusted) collect.trusted = &*trusted;
  Walk w;
  try {
    w = walk_records(records, layout, payload, d, base, collect, nullptr);
  } catch (const std::bad_alloc&) {
    return fail(RedexError::io(out_of_memory_text(gdir), ENOMEM));
  }
  if (records.error()) return fail(*records.error());
  if (ts.error()) return fail(*ts.error());

  // The records the walk ended on: their seqs are lost as far as something
  // shows events were appended there, a record that passes its check, a
  // stamp in "ts" beside it (the stamp is written after the record) or the
  // mark beside "idx" (written once the records were flushed). What
  // lies past that carries no event, zeros above all: a file the system had
  // grown but not yet written when it went down, or one grown from outside.
  // It is passed over, and no seq is named lost for it.
  const uint64_t scan_from = w.trailing ? w.trail_first : positions;
  const uint64_t stamps_to = stamps_end(ts, scan_from, open_ns);
  if (ts.error()) return fail(*ts.error());
  uint64_t ignored_from = positions;
  if (w.trailing) {
    const uint64_t written =
        std::max({w.trail_written_end, std::min(stamps_to, positions), std::min(marked_written, positions)});
    const uint64_t end = add_saturating(w.cursor, written - w.trail_first);
    if (end > w.cursor) w.unused = true;
    add_lost(w.lost, w.cursor, end - w.cursor, LossReason::RecordCorrupt);
    if (end > w.cursor) w.damaged_first = std::min(w.damaged_first, w.cursor);
    w.cursor = end;
    ignored_from = written;
  }
  const bool trailing_ignored = ignored_from < positions;

  // Stamps past the records: "idx" lost records that were written (a crash
  // leaves "ts" short, never long). Each gets a lost record of its own, so
  // every stamp stays beside its record.
  uint64_t orphans = 0;
  if (!trailing_ignored && stamps_to > positions) orphans = std::min(stamps_to - positions, kNoSeq - w.cursor);
  const uint64_t first_missing = w.cursor;
  if (orphans > 0) {
    w.unused = true;
    add_lost(w.lost, w.cursor, orphans, LossReason::RecordMissing);
    w.damaged_first = std::min(w.damaged_first, w.cursor);
    w.cursor += orphans;
  }
  // Records "idx" lost that no stamp shows but the mark does: one lost
  // record (a range per 2^32 - 1 seqs) takes their seqs out of use, and
  // "dat" keeps their payloads.
  uint64_t marked_first = 0, marked_lost = 0, marked_records = 0;
  const uint64_t marked_end = marked_written > 0 ? mark->first_seq + marked_written : 0;
  if (!trailing_ignored && marked_end > w.cursor) {
    marked_first = w.cursor;
    marked_lost = marked_end - w.cursor;
    marked_records = (marked_lost + UINT32_MAX - 1) / UINT32_MAX;
    w.unused = true;
    add_lost(w.lost, w.cursor, marked_lost, LossReason::RecordMissing);
    w.damaged_first = std::min(w.damaged_first, w.cursor);
    w.cursor += marked_lost;
  }
  const uint64_t all_records = positions + orphans + marked_records;

  std::vector<IgnoredRecords> ignored;
  auto name_ignored = [&](uint64_t first, uint64_t count, bool zero) {
    ignored.push_back(IgnoredRecords{idx_path, idx_record_offset(first), count * kIdxRecordSize,
                                     zero ? IgnoredRecords::Reason::ZeroFilled : IgnoredRecords::Reason::Unreadable});
  };
  for (const IgnoredRun& run : w.ignored) name_ignored(run.first, run.count, run.zero);
  if (trailing_ignored) name_ignored(ignored_from, positions - ignored_from, w.trail_nonzero_end <= ignored_from);
  std::vector<IgnoredRun>().swap(w.ignored);

  const bool stamped = ts_file.has_value() || all_records > 0;
  // The shape an earlier recovery of the older form left: only the
  // surviving records' stamps, written over the file. Each lost record
  // borrows the stamp before it, and the file is written by position.
  const bool rewrite_ts = !layout.current && w.kept.size() < positions && ts_records == w.kept.size();
  std::vector<uint64_t> kept_stamps;
  if (stamped) {
    if (layout.current) {
      kept_stamps = std::move(w.stamps);
    } else {
      kept_stamps.reserve(w.kept.size());
      for (size_t k = 0; k < w.kept_at.size(); ++k) {
        const uint64_t at = w.kept_at[k];
        kept_stamps.push_back(rewrite_ts ? ts.u64_at(k) : at < ts_records ? ts.u64_at(at) : last);
      }
      if (ts.error()) return fail(*ts.error());
    }
  }
  std::vector<uint64_t>().swap(w.stamps);

  // What "dat" keeps: all of it where anything was left unused (the bytes
  // may be the payloads of lost events); only what the records name where
  // the one thing wrong is an unfinished append. Beside records passed over
  // at the end, bytes past the payloads may be those of appends whose
  // records the system never wrote: then only zeros go.
  bool cut_allowed = !w.unused && w.lost.empty();
  if (cut_allowed && trailing_ignored && d > w.referenced) {
    auto zero = zero_between(dat_file->file, w.referenced, d);
    if (!zero) return fail(std::move(zero.error()));
    if (!*zero) {
      cut_allowed = false;
      w.unused = true;
    }
  }
  const uint64_t dat_len = cut_allowed ? w.referenced : std::max(d, w.hole_end);
  // Kept whole, "dat" is read back whole; no channel's payloads fill more
  // than the heap holds, so a longer one is damage that must not decide
  // what the open allocates.
  if (dat_len > kMaxHeapBytes) {
    return fail(RedexError::io(dat_path.string() + " holds " + std::to_string(dat_len) +
                               " bytes, more than a channel's payloads can fill (" + std::to_string(kMaxHeapBytes) +
                               "), beside records the open cannot use; nothing was changed"));
  }

  // The files, made consistent: "ts" first, so that a crash in between
  // leaves nothing the next open would read otherwise; then "idx"; then
  // "dat". "ts" failures only cost the next open the stamps it makes up.
  // Records passed over get zero stamps (a hole), which show no append.
  if (stamped) {
    const uint64_t want = all_records;
    const uint64_t fill_end = trailing_ignored ? ignored_from : want;
    if (rewrite_ts) {
      if (auto f = disk_files::open_channel_file(ts_path, O_WRONLY | O_TRUNC | O_CREAT)) {
        // The stamps the file held are the kept events' own, read above.
        StampWriter out(*f);
        size_t k = 0;
        uint64_t prev = kept_stamps.empty() ? open_ns : kept_stamps.front();
        for (uint64_t i = 0; i < fill_end; ++i) {
          if (k < w.kept_at.size() && w.kept_at[k] == i) prev = kept_stamps[k++];
          out.put(prev);
        }
        if (out.flush() && f->set_len(want * kTsRecordSize)) (void)f->sync();
      }
    } else if (ts_records >= want) {
      if (ts_records > want || ts_partial) (void)disk_files::set_len_and_flush(ts_path, want * kTsRecordSize);
    } else if (auto f = disk_files::open_channel_file(ts_path, O_WRONLY | O_APPEND | O_CREAT)) {
      const uint64_t have = ts_records;
      if (f->set_len(have * kTsRecordSize)) {
        StampWriter out(*f);
        for (uint64_t i = have; i < fill_end; ++i) out.put(last);
        if (out.flush() && f->set_len(want * kTsRecordSize)) (void)f->sync();
      }
    }
  }
  std::vector<uint64_t>().swap(w.kept_at);
  ts_file.reset();

  if (!layout.current) {
    // The older form becomes the current one, record for record; a record
    // recovery did not trust keeps its fields as an unverified record.
    const fs::path new_idx = gdir / kNewIdxName;
    auto f = disk_files::open_channel_file(new_idx, O_WRONLY | O_CREAT | O_TRUNC | O_APPEND, 0644, true);
    if (!f) return fail(std::move(f.error()));
    RecordAppender image(std::move(*f), 0);
    auto header = idx_header(base);
    image.bytes(header);
    try {
      (void)walk_records(records, layout, payload, d, base, Collect{}, &image);
    } catch (const std::bad_alloc&) {
      (void)fio::remove_file(new_idx);
      return fail(RedexError::io(out_of_memory_text(gdir), ENOMEM));
    }
    if (records.error()) {
      (void)fio::remove_file(new_idx);
      return fail(*records.error());
    }
    uint8_t rec[kIdxRecordSize];
    for (uint64_t i = 0; i < orphans; ++i) {
      encode_lost_record(first_missing + i, 1, LossReason::RecordMissing, rec);
      image.record(rec);
    }
    if (auto r = image.finish(); !r) {
      (void)fio::remove_file(new_idx);
      return fail(std::move(r.error()));
    }
    if (auto r = fio::rename_durable(new_idx, idx_path); !r) return fail(disk_files::io_error(r.error()));
  } else {
    bool changed = false;
    if (!layout.header_base) {
      // A header written anew: the file held none (a new channel), a cut
      // one, or one that fails its check.
      auto header = idx_header(base);
      auto f = disk_files::open_channel_file(idx_path, O_WRONLY | O_CREAT);
      if (!f) return fail(std::move(f.error()));
      if (!idx_file || idx_file->size < kIdxHeaderSize) {
        if (auto r = f->set_len(0); !r) return fail(disk_files::io_error(r.error()));
      }
      if (auto r = f->write_all(header); !r) return fail(disk_files::io_error(r.error()));
      changed = true;
    }
    if (layout.partial > 0 && !pad_partial) {
      // An append that never finished.
      auto f = disk_files::open_channel_file(idx_path, O_WRONLY);
      if (!f) return fail(std::move(f.error()));
      if (auto r = f->set_len(idx_record_offset(layout.whole)); !r) return fail(disk_files::io_error(r.error()));
      changed = true;
    }
    if (pad_partial || orphans > 0 || marked_records > 0) {
      auto f = disk_files::open_channel_file(idx_path, O_WRONLY | O_APPEND | O_CREAT);
      if (!f) return fail(std::move(f.error()));
      RecordAppender tail(std::move(*f), 0);
      if (pad_partial) {
        const std::vector<uint8_t> pad(kIdxRecordSize - layout.partial, 0);
        tail.bytes(pad);
      }
      uint8_t rec[kIdxRecordSize];
      for (uint64_t i = 0; i < orphans; ++i) {
        encode_lost_record(first_missing + i, 1, LossReason::RecordMissing, rec);
        tail.record(rec);
      }
      for (uint64_t at = marked_first, left = marked_lost; left > 0;) {
        const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(left, UINT32_MAX));
        encode_lost_record(at, n, LossReason::RecordMissing, rec);
        tail.record(rec);
        at += n;
        left -= n;
      }
      if (auto r = tail.finish(); !r) return fail(std::move(r.error()));
      changed = true;
    }
    if (changed) {
      if (auto r = flush_file(idx_path); !r) return fail(std::move(r.error()));
    }
  }
  // The events of the leading records are read from "idx" where they lie,
  // through a descriptor of the index's own.
  EntryIndex entries;
  if (w.in_place > 0) {
    auto own = idx_handle->duplicate();
    if (!own) return fail(disk_files::io_error(own.error()));
    try {
      entries = EntryIndex(std::move(*own), static_cast<size_t>(w.in_place), w.in_place_first, std::move(w.kept));
    } catch (const std::bad_alloc&) {
      return fail(RedexError::io(out_of_memory_text(gdir), ENOMEM));
    }
  } else {
    entries = EntryIndex(std::move(w.kept));
  }
  idx_file.reset();

  if (dat_len != d) {
    // Cut back to what the records name (an unfinished append), or
    // lengthened by a hole over payloads "dat" lost.
    if (!dat_file) {
      if (auto f = disk_files::open_channel_file(dat_path, O_WRONLY | O_APPEND | O_CREAT); !f) {
        return fail(std::move(f.error()));
      }
    }
    if (auto r = disk_files::set_len_and_flush(dat_path, dat_len); !r) return fail(std::move(r.error()));
  }

  dat_file.reset();

  std::shared_ptr<RedexDisk> disk(new RedexDisk());
  disk->dir_ = dir;
  disk->lock_ = std::move(*lock);
  if (earlier_lock) disk->earlier_lock_ = std::move(*earlier_lock);
  disk->count_threshold_ = count_threshold;
  disk->byte_threshold_ = byte_threshold;
  disk->live_gen_.store(gen);
  disk->unused_records_.store(w.unused);
  disk->ignored_ = std::move(ignored);
  struct Target {
    const fs::path* path;
    Handle* append;
    Handle* flush;
    std::atomic<uint64_t>* len;
  };
  for (Target t : {Target{&idx_path, &disk->idx_, &disk->idx_flush_, &disk->idx_len_},
                   Target{&dat_path, &disk->dat_, &disk->dat_flush_, &disk->dat_len_},
                   Target{&ts_path, &disk->ts_, &disk->ts_flush_, &disk->ts_len_}}) {
    auto f = disk_files::open_sized(*t.path, disk_files::kWriteFlags, 0644, true);
    if (!f) return fail(std::move(f.error()));
    auto dup = f->file.duplicate();
    if (!dup) return fail(disk_files::io_error(dup.error()));
    t.append->file = std::move(f->file);
    t.flush->file = std::move(*dup);
    t.len->store(f->size);
  }

  remove_stale_generations(dir, gen);

  // The run of known-good records the next flush's mark starts from: the
  // leading events tested here or named by the mark, while they are all the
  // generation holds. A mark the open did not take goes, so that it cannot
  // come to name records written later in place of those it was written for.
  {
    const uint64_t idx_len = disk->idx_len_.load(), ts_len = disk->ts_len_.load();
    const uint64_t body = idx_len >= kIdxHeaderSize ? idx_len - kIdxHeaderSize : 0;
    const bool aligned = layout.current && idx_len >= kIdxHeaderSize &&
                         body % kIdxRecordSize == 0 && ts_len % kTsRecordSize == 0 &&
                         body / kIdxRecordSize == ts_len / kTsRecordSize;
    bool open_run = aligned && w.in_place == positions && (w.in_place == 0 || w.in_place_first == base);
    if (mark_present && !trusted) {
      if (!fio::remove_file(gdir / kCheckedName) || !fio::sync_dir(gdir)) open_run = false;
    }
    disk->idx_base_ = base;
    disk->run_open_ = open_run;
    if ((open_run || trusted) && w.in_place > 0 && w.in_place_first == base) {
      disk->checked_ = CheckedRun{w.in_place,
                                  w.in_place_first,
                                  w.in_place_end,
                                  w.in_place_cost,
                                  record_check(entries[0]),
                                  record_check(entries[static_cast<size_t>(w.in_place - 1)])};
      disk->marked_count_ = trusted ? trusted->count : 0;
    }
  }

  Recovered out;
  out.disk = std::move(disk);
  out.entries = std::move(entries);
  out.retained_cost = w.kept_cost;
  out.dat_len = dat_len;
  if (stamped) {
    // The leading events' stamps lie at their positions in "ts", which the
    // open has filled as far as the records reach (a failure to do so costs
    // nothing more: those past what it held read as the stamp put there).
    // One the file no longer yields once the channel is open reads as the
    // time of the open.
    out.timestamps = StampIndex(out.disk, gen, static_cast<size_t>(w.in_place), known, last, open_ns,
                                std::move(kept_stamps));
  }
  out.lost = std::move(w.lost);
  if (w.damaged_first != kNoSeq) out.damaged_first = w.damaged_first;
  out.next_seq = w.cursor;
  return out;
}

std::string_view ignored_reason_text(IgnoredRecords::Reason reason) noexcept {
  switch (reason) {
    case IgnoredRecords::Reason::ZeroFilled:
      return "zero-filled; nothing shows an event was appended there";
    case IgnoredRecords::Reason::Unreadable:
      return "records that fail their check or fall behind the seqs before them; nothing shows an event was "
             "appended there";
  }
  return "zero-filled; nothing shows an event was appended there";
}

}  // namespace orv::redex
