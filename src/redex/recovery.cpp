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
// a payload. The one thing it cuts is an append that never finished (a
// partial last record, or payload bytes no record names, with nothing else
// wrong), which no caller was ever given a seq for.
//
// Seqs never go back: the next seq is past every seq the files show was
// given out, lost ones included.
#include <algorithm>
#include <cstring>
#include <limits>

#include "common/clock.h"
#include "common/le.h"
#include "redex/disk.h"
#include "redex/disk_files.h"

namespace orv::redex {
namespace {

namespace fs = std::filesystem;

constexpr uint64_t kNoSeq = std::numeric_limits<uint64_t>::max();
// Stamps in "ts" past the last index record count as the stamps of lost
// records only while they look like the clock: not 0, not far below the
// stamp before them (a single append reads the clock before it waits for the
// channel), not far past the open's time.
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
  for (uint32_t g : *gens) {
    if (RedexDisk::generation_complete(dir, g)) {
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

// One record position of "idx" as recovery judges it.
struct Slot {
  enum class Kind : uint8_t { Event, Lost, Bad };
  enum class Payload : uint8_t { Good, Corrupt, Missing };
  RedexEntry entry;  // Event; a Bad slot of the older form keeps its fields here
  LostRange lost;    // Lost
  // The small fields last: one slot per record, millions of them at an open.
  Kind kind = Kind::Bad;
  Payload payload = Payload::Good;
  bool older_fields = false;  // a Bad slot of the older form: kept as an unverified record
};

uint64_t slot_first(const Slot& s) { return s.kind == Slot::Kind::Lost ? s.lost.first : s.entry.seq; }
uint64_t slot_end(const Slot& s) {
  return s.kind == Slot::Kind::Lost ? add_saturating(s.lost.first, s.lost.count) : add_saturating(s.entry.seq, 1);
}

// How "idx" is laid out.
struct IdxLayout {
  bool current = true;                 // the current form (else the older one)
  std::optional<uint64_t> header_base; // a valid header's base seq
  size_t first_record = 0;             // byte position of record 0
  size_t whole = 0;                    // whole records
  size_t partial = 0;                  // bytes of a partial last record
};

IdxLayout lay_out(std::span<const uint8_t> bytes) {
  IdxLayout l;
  l.header_base = parse_idx_header(bytes);
  static constexpr uint8_t kMagic[5] = {'R', 'E', 'D', 'X', 2};
  const size_t magic = std::min<size_t>(bytes.size(), sizeof kMagic);
  if (l.header_base || bytes.empty() || std::memcmp(bytes.data(), kMagic, magic) == 0) {
    l.current = true;
  } else if (bytes.size() >= kIdxHeaderSize + kIdxRecordSize) {
    // A damaged header: the records' own checks tell the forms apart.
    size_t n = (bytes.size() - kIdxHeaderSize) / kIdxRecordSize, passing = 0;
    for (size_t i = 0; i < n; ++i) {
      if (decode_idx_record(bytes.data() + idx_record_offset(i)).form != IdxRecord::Form::Corrupt) ++passing;
    }
    l.current = passing > 0 && 2 * passing >= n;
  } else {
    l.current = false;
  }
  if (l.current) {
    // Shorter than a header: no record, and the header is written anew.
    l.first_record = std::min(bytes.size(), kIdxHeaderSize);
    size_t body = bytes.size() - l.first_record;
    l.whole = body / kIdxRecordSize;
    l.partial = body % kIdxRecordSize;
  } else {
    l.whole = bytes.size() / kIdxRecordSizeV1;
    l.partial = bytes.size() % kIdxRecordSizeV1;
  }
  return l;
}

// Records of the older form carry no check; a seq that does not fit between
// its neighbours (which fit each other), or a last seq that jumps past its
// predecessor's successor, is one changed by damage. Appends of the older
// form numbered their records one after the other.
void distrust_misfits(std::vector<Slot>& slots, size_t whole) {
  std::vector<uint64_t> s(whole);
  for (size_t i = 0; i < whole; ++i) s[i] = slots[i].entry.seq;
  std::vector<bool> misfit(whole, false);
  for (size_t i = 0; i < whole; ++i) {
    if (i > 0 && i + 1 < whole) {
      uint64_t a = s[i - 1], b = s[i + 1];
      misfit[i] = a < b && b - a > 1 && !(a < s[i] && s[i] < b);
    } else if (i == 0 && whole >= 3) {
      misfit[i] = s[0] >= s[1] && s[1] < s[2];
    } else if (i > 0 && i + 1 == whole) {
      misfit[i] = s[i] > s[i - 1] && s[i] - s[i - 1] > 1;
    }
  }
  for (size_t i = 0; i < whole; ++i) {
    if (misfit[i]) {
      slots[i].kind = Slot::Kind::Bad;
      slots[i].older_fields = true;
    }
  }
}

std::vector<Slot> read_slots(std::span<const uint8_t> bytes, const IdxLayout& l, bool pad_partial) {
  std::vector<Slot> slots;
  const size_t rec = l.current ? kIdxRecordSize : kIdxRecordSizeV1;
  slots.reserve(l.whole + (pad_partial ? 1 : 0));
  auto take = [&](const uint8_t* p) {
    Slot s;
    if (l.current) {
      IdxRecord r = decode_idx_record(p);
      switch (r.form) {
        case IdxRecord::Form::Event:
          s.kind = Slot::Kind::Event;
          s.entry = r.entry;
          break;
        case IdxRecord::Form::Lost:
          s.kind = Slot::Kind::Lost;
          s.lost = r.lost;
          break;
        case IdxRecord::Form::Unverified:
        case IdxRecord::Form::Corrupt:
          break;
      }
    } else {
      s.kind = Slot::Kind::Event;
      s.entry = decode_idx_record_v1(p);
    }
    slots.push_back(s);
  };
  for (size_t i = 0; i < l.whole; ++i) take(bytes.data() + l.first_record + i * rec);
  if (!l.current) distrust_misfits(slots, l.whole);
  if (pad_partial) {
    // A record cut short after its stamp was written: completed with zeros,
    // it fails its check and keeps its place.
    std::vector<uint8_t> padded(rec, 0);
    std::memcpy(padded.data(), bytes.data() + l.first_record + l.whole * rec, l.partial);
    take(padded.data());
    slots.back().kind = Slot::Kind::Bad;
    slots.back().older_fields = !l.current;
  }
  return slots;
}

// "ts" as recovery reads it: whole records, a partial one, and the stamps
// of the first `count` records.
struct TsFile {
  bool present = false;
  uint64_t records = 0;
  bool partial = false;
  std::vector<uint64_t> values;
};

Result<TsFile, RedexError> read_ts(const fs::path& path, size_t count) {
  TsFile out;
  auto f = disk_files::open_sized_if_present(path);
  if (!f) return fail(std::move(f.error()));
  if (!*f) return out;
  out.present = true;
  out.records = (*f)->size / kTsRecordSize;
  out.partial = (*f)->size % kTsRecordSize != 0;
  uint64_t take = std::min<uint64_t>(out.records, count);
  auto bytes = disk_files::read_prefix((*f)->file, take * kTsRecordSize);
  if (!bytes) return fail(std::move(bytes.error()));
  take = std::min<uint64_t>(take, bytes->size() / kTsRecordSize);
  out.values.resize(static_cast<size_t>(take));
  for (size_t i = 0; i < out.values.size(); ++i) out.values[i] = le::u64(bytes->span().data() + i * kTsRecordSize);
  return out;
}

// The stamps past record `from` that belong to index records "idx" lost,
// read until the first that does not look like one.
Result<std::vector<uint64_t>, RedexError> read_orphan_stamps(const fs::path& path, uint64_t from, uint64_t records,
                                                             uint64_t before, uint64_t open_ns) {
  std::vector<uint64_t> out;
  auto f = disk_files::open_channel_file(path, O_RDONLY);
  if (!f) return fail(std::move(f.error()));
  uint64_t prev = before;
  for (uint64_t at = from; at < records;) {
    uint64_t n = std::min<uint64_t>(kStampsPerRead, records - at);
    auto got = disk_files::read_span(*f, at * kTsRecordSize, n * kTsRecordSize);
    if (!got) return fail(std::move(got.error()));
    size_t have = got->size() / kTsRecordSize;
    for (size_t i = 0; i < have; ++i) {
      uint64_t v = le::u64(got->data() + i * kTsRecordSize);
      bool fits = v != 0 && (prev <= kStampSlackNs || v >= prev - kStampSlackNs) && v <= add_saturating(open_ns, kStampSlackNs);
      if (!fits) return out;
      out.push_back(v);
      prev = std::max(prev, v);
    }
    if (have < n) break;
    at += n;
  }
  return out;
}

void add_lost(std::vector<LostRange>& lost, uint64_t first, uint64_t count, LossReason reason) {
  if (count == 0) return;
  if (!lost.empty() && lost.back().reason == reason && lost.back().end() == first) {
    lost.back().count += count;
    return;
  }
  lost.push_back(LostRange{first, count, reason});
}

Result<void, RedexError> append_to(const fs::path& path, std::span<const uint8_t> bytes) {
  auto f = disk_files::open_channel_file(path, O_WRONLY | O_APPEND | O_CREAT);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->write_all(bytes); !r) return fail(disk_files::io_error(r.error()));
  return {};
}

Result<void, RedexError> flush_file(const fs::path& path) {
  auto f = disk_files::open_channel_file(path, O_RDONLY);
  if (!f) return fail(std::move(f.error()));
  if (auto r = f->sync(); !r) return fail(disk_files::io_error(r.error()));
  return {};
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
    if (held.error().code == EWOULDBLOCK) return fail(RedexError::io(lock_refused_text(dir, held.error())));
    return fail(disk_files::io_error(held.error()));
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

  // "idx", whole.
  ByteHeap idx_bytes;
  if (auto idx_file = disk_files::open_sized_if_present(idx_path); !idx_file) {
    return fail(std::move(idx_file.error()));
  } else if (*idx_file) {
    auto bytes = disk_files::read_prefix((*idx_file)->file, (*idx_file)->size);
    if (!bytes) return fail(std::move(bytes.error()));
    idx_bytes = std::move(*bytes);
  }
  const IdxLayout layout = lay_out(idx_bytes.span());

  // "ts": a stamp for a partial last record shows the record was whole when
  // it was written, so something cut it later.
  auto ts_read = read_ts(ts_path, layout.whole + 1);
  if (!ts_read) return fail(std::move(ts_read.error()));
  TsFile ts_file = std::move(*ts_read);
  const bool pad_partial = layout.partial > 0 && ts_file.records > layout.whole;
  std::vector<Slot> slots;
  try {
    slots = read_slots(idx_bytes.span(), layout, pad_partial);
  } catch (const std::bad_alloc&) {
    return fail(RedexError::io(disk_files::too_large_text(idx_path, idx_bytes.size())));
  }
  // The records are decoded: the bytes go, so the open never holds both.
  const uint64_t idx_size = idx_bytes.size();
  idx_bytes = ByteHeap();
  const size_t positions = slots.size();
  ts_file.values.resize(std::min<size_t>(ts_file.values.size(), positions));

  // "dat" is read only as far as an index record reaches: a damaged (say
  // sparse) file must not decide how much memory the open takes.
  auto dat_opened = disk_files::open_sized_if_present(dat_path);
  if (!dat_opened) return fail(std::move(dat_opened.error()));
  std::optional<disk_files::SizedFile> dat_file = std::move(*dat_opened);
  const uint64_t d = dat_file ? dat_file->size : 0;
  uint64_t reach = 0;
  for (Slot& s : slots) {
    if (s.kind != Slot::Kind::Event || s.entry.is_inline()) continue;
    uint64_t end = uint64_t(s.entry.payload_offset) + s.entry.payload_len;
    // No append writes past the heap's limit; such a record holds a changed
    // offset or length.
    if (layout.current && end > kMaxHeapBytes) {
      s.kind = Slot::Kind::Bad;
      continue;
    }
    reach = std::max(reach, std::min(end, d));
  }
  // Mapped, not read: the checks touch each payload once, and the pages go
  // again with the mapping, so the open keeps none of them resident.
  Bytes payload;
  if (reach > 0) {
    auto read = disk_files::map_prefix(dat_file->file, reach);
    if (!read) return fail(std::move(read.error()));
    payload = std::move(*read);
  }

  // Payload checks. Where "dat" ends before a payload of the current form
  // (whose offset and length are checked), "dat" gets a zero-filled hole up
  // to the payload's end, so that no later payload lands where the record
  // points, and the payload is judged as the hole leaves it, as every later
  // open will judge it. The older form's lengths are not checked: such a
  // record is kept as a lost one instead.
  uint64_t referenced = 0;  // the end of the payloads the kept and corrupt records name
  uint64_t hole_end = d;    // how far "dat" must reach
  std::vector<uint8_t> filled;
  // The pages checked are let go every few MiB: an open holds little of
  // "dat" resident at any time, however long the file.
  constexpr uint64_t kCheckedResident = 8ull << 20;
  uint64_t checked = 0;
  for (Slot& s : slots) {
    if (s.kind != Slot::Kind::Event) continue;
    const RedexEntry& e = s.entry;
    if (e.is_inline()) {
      s.payload = checksum_matches(e.checksum_word, e.inline_payload()) ? Slot::Payload::Good : Slot::Payload::Corrupt;
      continue;
    }
    const uint64_t end = uint64_t(e.payload_offset) + e.payload_len;
    std::span<const uint8_t> bytes;
    if (end <= payload.size()) {
      bytes = payload.span().subspan(e.payload_offset, e.payload_len);
      checked += e.payload_len;
      if (checked > kCheckedResident) {
        payload.drop_resident_pages();
        checked = e.payload_len;
      }
    } else if (layout.current) {
      hole_end = std::max(hole_end, end);
      filled.assign(e.payload_len, 0);
      if (e.payload_offset < payload.size()) {
        auto have = payload.span().subspan(e.payload_offset);
        std::copy(have.begin(), have.end(), filled.begin());
      }
      bytes = filled;
    } else {
      s.payload = Slot::Payload::Missing;
      continue;
    }
    if (checksum_matches(e.checksum_word, bytes)) {
      s.payload = Slot::Payload::Good;
    } else {
      s.payload = end <= d ? Slot::Payload::Corrupt : Slot::Payload::Missing;
    }
    referenced = std::max(referenced, end);
  }

  // Seq order and the seqs lost. Every seq from the base on is held by an
  // event, named by a lost record, or stood for by a record that fails.
  uint64_t base = 0;
  if (layout.header_base) {
    base = *layout.header_base;
  } else {
    for (size_t i = 0; i < slots.size(); ++i) {
      if (slots[i].kind == Slot::Kind::Bad) continue;
      uint64_t first = slot_first(slots[i]);
      base = first >= i ? first - i : 0;
      break;
    }
  }
  std::vector<LostRange> lost;
  std::vector<size_t> kept_at;
  kept_at.reserve(slots.size());
  std::vector<bool> out_of_order(slots.size(), false);
  uint64_t cursor = base, pending = 0;
  bool unused = pad_partial;
  for (size_t i = 0; i < slots.size(); ++i) {
    Slot& s = slots[i];
    if (s.kind == Slot::Kind::Bad) {
      ++pending;
      unused = true;
      continue;
    }
    uint64_t first = slot_first(s);
    if (first < cursor) {
      // A record behind the ones before it: a changed seq or a record
      // written twice. Skipped, it stands for one lost seq if none follows.
      out_of_order[i] = true;
      ++pending;
      unused = true;
      continue;
    }
    add_lost(lost, cursor, first - cursor, pending > 0 ? LossReason::RecordCorrupt : LossReason::RecordMissing);
    pending = 0;
    if (s.kind == Slot::Kind::Lost) {
      add_lost(lost, s.lost.first, slot_end(s) - s.lost.first, s.lost.reason);
    } else if (s.payload == Slot::Payload::Good) {
      kept_at.push_back(i);
    } else {
      unused = true;
      add_lost(lost, first, slot_end(s) - first,
               s.payload == Slot::Payload::Corrupt ? LossReason::PayloadCorrupt : LossReason::PayloadMissing);
    }
    cursor = slot_end(s);
  }
  if (pending > 0) {
    uint64_t end = add_saturating(cursor, pending);
    add_lost(lost, cursor, end - cursor, LossReason::RecordCorrupt);
    cursor = end;
  }

  // Stamps past the records: "idx" lost records that were written (a crash
  // leaves "ts" short, never long). Each gets a lost record of its own, so
  // every stamp stays beside its record.
  std::vector<uint64_t> orphan_stamps;
  if (ts_file.records > positions) {
    uint64_t before = !ts_file.values.empty() ? ts_file.values.back() : 0;
    auto got = read_orphan_stamps(ts_path, positions, ts_file.records, before, open_ns);
    if (!got) return fail(std::move(got.error()));
    orphan_stamps = std::move(*got);
    uint64_t room = kNoSeq - cursor;
    if (orphan_stamps.size() > room) orphan_stamps.resize(static_cast<size_t>(room));
  }
  const uint64_t first_missing = cursor;
  if (!orphan_stamps.empty()) {
    unused = true;
    add_lost(lost, cursor, orphan_stamps.size(), LossReason::RecordMissing);
    cursor += orphan_stamps.size();
  }
  const size_t records = positions + orphan_stamps.size();

  // One stamp per record, by position. A crash between the "idx" and the
  // "ts" write leaves "ts" short: the missing stamps take the last one known
  // (the events were appended after it), or the open time when none is.
  const bool stamped = ts_file.present || records > 0;
  std::vector<uint64_t> stamps;
  bool rewrite_ts = false;
  if (stamped) {
    const std::vector<uint64_t>& got = ts_file.values;
    if (!layout.current && kept_at.size() < positions && got.size() == kept_at.size() &&
        ts_file.records == got.size()) {
      // The shape an earlier recovery of the older form left: only the
      // surviving records' stamps, written over the file. Each lost record
      // borrows the stamp before it, and the file is written by position.
      stamps.resize(positions);
      size_t j = 0, k = 0;
      uint64_t prev = got.empty() ? open_ns : got.front();
      for (size_t i = 0; i < positions; ++i) {
        if (k < kept_at.size() && kept_at[k] == i) {
          prev = got[j++];
          ++k;
        }
        stamps[i] = prev;
      }
      rewrite_ts = true;
    } else {
      const uint64_t last = got.empty() ? open_ns : got.back();
      stamps = std::move(ts_file.values);
      stamps.resize(positions, last);
    }
    stamps.insert(stamps.end(), orphan_stamps.begin(), orphan_stamps.end());
  }

  // What "dat" keeps: all of it where anything was left unused (the bytes
  // may be the payloads of lost events); only what the records name where
  // the one thing wrong is an unfinished append.
  const bool cut_allowed = !unused && lost.empty();
  const uint64_t dat_len = cut_allowed ? referenced : std::max(d, hole_end);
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
  if (stamped) {
    const uint64_t want = records;
    if (rewrite_ts) {
      if (auto f = disk_files::open_channel_file(ts_path, O_WRONLY | O_TRUNC | O_CREAT)) {
        std::vector<uint8_t> image(want * kTsRecordSize);
        for (size_t i = 0; i < want; ++i) le::put64(image.data() + i * kTsRecordSize, stamps[i]);
        if (f->write_all(image)) (void)f->sync();
      }
    } else if (ts_file.records >= want) {
      if (ts_file.records > want || ts_file.partial) (void)disk_files::set_len_and_flush(ts_path, want * kTsRecordSize);
    } else if (auto f = disk_files::open_channel_file(ts_path, O_WRONLY | O_APPEND | O_CREAT)) {
      uint64_t have = ts_file.records;
      std::vector<uint8_t> image((want - have) * kTsRecordSize);
      for (uint64_t i = have; i < want; ++i) le::put64(image.data() + (i - have) * kTsRecordSize, stamps[i]);
      if (f->set_len(have * kTsRecordSize) && f->write_all(image)) (void)f->sync();
    }
  }

  if (!layout.current) {
    // The older form becomes the current one, record for record; a record
    // recovery did not trust keeps its fields as an unverified record.
    std::vector<uint8_t> image(idx_record_offset(records));
    auto header = idx_header(base);
    std::memcpy(image.data(), header.data(), header.size());
    for (size_t i = 0; i < positions; ++i) {
      const Slot& s = slots[i];
      uint8_t* out = image.data() + idx_record_offset(i);
      if (s.kind == Slot::Kind::Bad || out_of_order[i]) {
        encode_unverified_record(s.entry, out);
      } else if (s.payload == Slot::Payload::Missing) {
        encode_lost_record(s.entry.seq, 1, LossReason::PayloadMissing, out);
      } else {
        encode_idx_record(s.entry, out);
      }
    }
    for (size_t i = 0; i < orphan_stamps.size(); ++i) {
      encode_lost_record(first_missing + i, 1, LossReason::RecordMissing, image.data() + idx_record_offset(positions + i));
    }
    if (auto w = disk_files::write_flushed(gdir / kNewIdxName, image); !w) {
      (void)fio::remove_file(gdir / kNewIdxName);
      return fail(std::move(w.error()));
    }
    if (auto r = fio::rename_durable(gdir / kNewIdxName, idx_path); !r) return fail(disk_files::io_error(r.error()));
  } else {
    bool changed = false;
    if (!layout.header_base) {
      // A header written anew: the file held none (a new channel), a cut
      // one, or one that fails its check.
      auto header = idx_header(base);
      auto f = disk_files::open_channel_file(idx_path, O_WRONLY | O_CREAT);
      if (!f) return fail(std::move(f.error()));
      if (idx_size < kIdxHeaderSize) {
        if (auto r = f->set_len(0); !r) return fail(disk_files::io_error(r.error()));
      }
      if (auto r = f->write_all(header); !r) return fail(disk_files::io_error(r.error()));
      changed = true;
    }
    const uint64_t whole_end = idx_record_offset(layout.whole);
    if (layout.partial > 0 && !pad_partial) {
      // An append that never finished.
      auto f = disk_files::open_channel_file(idx_path, O_WRONLY);
      if (!f) return fail(std::move(f.error()));
      if (auto r = f->set_len(whole_end); !r) return fail(disk_files::io_error(r.error()));
      changed = true;
    }
    std::vector<uint8_t> tail;
    if (pad_partial) tail.resize(kIdxRecordSize - layout.partial, 0);
    for (size_t i = 0; i < orphan_stamps.size(); ++i) {
      uint8_t rec[kIdxRecordSize];
      encode_lost_record(first_missing + i, 1, LossReason::RecordMissing, rec);
      tail.insert(tail.end(), rec, rec + kIdxRecordSize);
    }
    if (!tail.empty()) {
      if (auto r = append_to(idx_path, tail); !r) return fail(std::move(r.error()));
      changed = true;
    }
    if (changed) {
      if (auto r = flush_file(idx_path); !r) return fail(std::move(r.error()));
    }
  }

  if (dat_len != d) {
    // Cut back to what the records name (an unfinished append), or
    // lengthened by a hole over payloads "dat" lost.
    if (!dat_file) {
      if (auto r = append_to(dat_path, {}); !r) return fail(std::move(r.error()));
    }
    if (auto r = disk_files::set_len_and_flush(dat_path, dat_len); !r) return fail(std::move(r.error()));
  }

  payload = Bytes();
  dat_file.reset();

  std::shared_ptr<RedexDisk> disk(new RedexDisk());
  disk->dir_ = dir;
  disk->lock_ = std::move(*lock);
  disk->count_threshold_ = count_threshold;
  disk->byte_threshold_ = byte_threshold;
  disk->live_gen_.store(gen);
  disk->unused_records_.store(unused);
  struct Target {
    const fs::path* path;
    Handle* append;
    Handle* flush;
    std::atomic<uint64_t>* len;
  };
  for (Target t : {Target{&idx_path, &disk->idx_, &disk->idx_flush_, &disk->idx_len_},
                   Target{&dat_path, &disk->dat_, &disk->dat_flush_, &disk->dat_len_},
                   Target{&ts_path, &disk->ts_, &disk->ts_flush_, &disk->ts_len_}}) {
    auto f = disk_files::open_sized(*t.path, disk_files::kAppendFlags, 0644, true);
    if (!f) return fail(std::move(f.error()));
    auto dup = f->file.duplicate();
    if (!dup) return fail(disk_files::io_error(dup.error()));
    t.append->file = std::move(f->file);
    t.flush->file = std::move(*dup);
    t.len->store(f->size);
  }

  remove_stale_generations(dir, gen);

  // The segment reads "dat" through a mapping of the file as it is now,
  // byte for byte; only a system that maps nothing makes it a copy.
  std::optional<Bytes> payload_view = disk->map_payloads(dat_len);
  if (!payload_view) payload_view = disk->read_payloads(0, dat_len);
  if (!payload_view) return fail(RedexError::io(disk_files::too_large_text(dat_path, dat_len)));

  Recovered out;
  out.disk = std::move(disk);
  out.entries.reserve(kept_at.size());
  for (size_t i : kept_at) out.entries.push_back(slots[i].entry);
  // The slots are the largest thing the open holds: gone before the stamps
  // are gathered, so the two never add up.
  std::vector<Slot>().swap(slots);
  std::vector<uint64_t> kept_stamps;
  if (stamped) {
    kept_stamps.reserve(kept_at.size());
    for (size_t i : kept_at) kept_stamps.push_back(stamps[i]);
  }
  out.payload = std::move(*payload_view);
  if (stamped) out.timestamps = std::move(kept_stamps);
  out.lost = std::move(lost);
  out.next_seq = cursor;
  return out;
}

}  // namespace orv::redex
