#include "redex/disk.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "common/async.h"
#include "common/clock.h"
#include "common/hash.h"
#include "common/le.h"
#include "redex/disk_files.h"

namespace orv::redex {

namespace {

namespace fs = std::filesystem;

// An append's payloads are copied into one buffer for "dat" when they add
// up to at most this many bytes and average under kGatherMaxPart each.
constexpr uint64_t kGatherMaxBytes = 64 * 1024;
constexpr uint64_t kGatherMaxPart = 1024;

std::string flush_failed_text(const std::string& first) {
  return "an earlier flush failed (" + first +
         "); data written since may not be on stable storage: close and re-open the channel to recover";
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

std::array<uint8_t, kManifestSize> manifest_bytes(uint32_t generation) {
  std::array<uint8_t, kManifestSize> m{'R', 'E', 'D', 'M', 1};
  le::put32(m.data() + 5, generation);
  le::put32(m.data() + 12, static_cast<uint32_t>(hash::xxh3_64(std::span<const uint8_t>(m.data(), 12))));
  return m;
}

std::optional<uint32_t> parse_manifest(std::span<const uint8_t> bytes) {
  if (bytes.size() < kManifestSize) return std::nullopt;
  if (std::memcmp(bytes.data(), "REDM", 4) != 0 || bytes[4] != 1) return std::nullopt;
  if (bytes[9] != 0 || bytes[10] != 0 || bytes[11] != 0) return std::nullopt;
  if (le::u32(bytes.data() + 12) != static_cast<uint32_t>(hash::xxh3_64(bytes.first(12)))) return std::nullopt;
  uint32_t gen = le::u32(bytes.data() + 5);
  if (gen == 0) return std::nullopt;
  return gen;
}

std::array<uint8_t, kCheckedMarkSize> checked_mark_bytes(uint32_t generation, const CheckedRun& run) {
  std::array<uint8_t, kCheckedMarkSize> m{'R', 'D', 'X', 'K', 1};
  le::put32(m.data() + 8, generation);
  le::put64(m.data() + 16, run.count);
  le::put64(m.data() + 24, run.first_seq);
  le::put64(m.data() + 32, run.dat_end);
  le::put64(m.data() + 40, run.cost);
  le::put32(m.data() + 48, run.first_check);
  le::put32(m.data() + 52, run.last_check);
  le::put32(m.data() + 60, static_cast<uint32_t>(hash::xxh3_64(std::span<const uint8_t>(m.data(), 60))));
  return m;
}

std::optional<CheckedRun> parse_checked_mark(std::span<const uint8_t> bytes, uint32_t generation) {
  if (bytes.size() < kCheckedMarkSize) return std::nullopt;
  if (std::memcmp(bytes.data(), "RDXK", 4) != 0 || bytes[4] != 1) return std::nullopt;
  if (le::u32(bytes.data() + 60) != static_cast<uint32_t>(hash::xxh3_64(bytes.first(60)))) return std::nullopt;
  if (bytes[5] != 0 || bytes[6] != 0 || bytes[7] != 0 || le::u32(bytes.data() + 12) != 0 ||
      le::u32(bytes.data() + 56) != 0) {
    return std::nullopt;
  }
  if (le::u32(bytes.data() + 8) != generation) return std::nullopt;
  CheckedRun run;
  run.count = le::u64(bytes.data() + 16);
  run.first_seq = le::u64(bytes.data() + 24);
  run.dat_end = le::u64(bytes.data() + 32);
  run.cost = le::u64(bytes.data() + 40);
  run.first_check = le::u32(bytes.data() + 48);
  run.last_check = le::u32(bytes.data() + 52);
  if (run.count == 0) return std::nullopt;
  return run;
}

uint32_t record_check(const RedexEntry& e) noexcept {
  uint8_t rec[kIdxRecordSize];
  encode_idx_record(e, rec);
  return le::u32(rec + kIdxRecordSize - 4);
}

Result<void, RedexError> RedexDisk::write_manifest(const fs::path& dir, uint32_t generation) {
  auto bytes = manifest_bytes(generation);
  fs::path tmp = dir / kManifestTmpName;
  {
    // A leftover of an interrupted replacement is ours to drop; opening it
    // in place could write through whatever it has become.
    if (fio::kind_of(tmp, false) != fio::Kind::Missing) (void)fio::remove_file(tmp);
    auto f = disk_files::open_channel_file(tmp, O_WRONLY | O_CREAT | O_TRUNC);
    if (!f) return fail(std::move(f.error()));
    if (auto r = f->write_all(bytes); !r) return fail(disk_files::io_error(r.error()));
    if (auto r = f->sync(); !r) return fail(disk_files::io_error(r.error()));
  }
  if (auto r = fio::rename_durable(tmp, dir / kManifestName); !r) return fail(disk_files::io_error(r.error()));
  return {};
}

bool RedexDisk::generation_complete(const fs::path& dir, uint32_t generation) {
  fs::path g = dir / generation_dir_name(generation);
  for (const char* name : {disk_files::kIdx, disk_files::kDat, disk_files::kTs}) {
    if (fio::kind_of(g / name, true) != fio::Kind::Regular) return false;
  }
  return true;
}

Result<std::vector<uint32_t>, RedexError> RedexDisk::list_generations(const fs::path& dir) {
  auto entries = fio::list_dir(dir);
  if (!entries) {
    if (entries.error().code == ENOENT) return std::vector<uint32_t>{};
    return fail(disk_files::io_error(entries.error()));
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
  for (const char* name : {disk_files::kIdx, disk_files::kDat, disk_files::kTs, kCheckedName}) {
    (void)fio::remove_file(g / name);
  }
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
  auto f = disk_files::open_sized_if_present(path);
  if (!f) return fail(std::move(f.error()));
  if (!*f) return ByteHeap();
  return disk_files::read_prefix((*f)->file, (*f)->size);
}

Result<std::optional<std::vector<uint64_t>>, RedexError> RedexDisk::read_timestamps(const fs::path& path,
                                                                                     size_t count) {
  auto f = disk_files::open_sized_if_present(path);
  if (!f) return fail(std::move(f.error()));
  // Records past `count` are never used, so they are not read either.
  if (!*f || (*f)->size / kTsRecordSize < count) return std::optional<std::vector<uint64_t>>();
  auto bytes = disk_files::read_prefix((*f)->file, uint64_t(count) * kTsRecordSize);
  if (!bytes) return fail(std::move(bytes.error()));
  if (bytes->size() / kTsRecordSize < count) return std::optional<std::vector<uint64_t>>();
  std::vector<uint64_t> ts(count);
  for (size_t i = 0; i < count; ++i) ts[i] = le::u64(bytes->span().data() + i * kTsRecordSize);
  return std::optional<std::vector<uint64_t>>(std::move(ts));
}

RedexDisk::~RedexDisk() = default;

namespace {

// A closed channel's "dat", read through a descriptor of its own.
class HeldPayloads final : public PayloadFile {
 public:
  explicit HeldPayloads(fio::File file) : file_(std::move(file)) {}
  std::optional<Bytes> read_payloads(uint64_t pos, uint64_t len) noexcept override {
    return read_exactly(file_, pos, len);
  }
  std::optional<Bytes> read_upto(uint64_t pos, uint64_t len) noexcept override {
    return orv::redex::read_upto(file_, pos, len);
  }
  std::shared_ptr<PayloadFile> keep_open() noexcept override { return nullptr; }

 private:
  fio::File file_;
};

}  // namespace

std::optional<Bytes> read_upto(fio::File& file, uint64_t pos, uint64_t len) noexcept {
  if (len > std::numeric_limits<size_t>::max()) return std::nullopt;
  try {
    ByteHeap copy = ByteHeap::with_size(static_cast<size_t>(len));
    auto got = file.read_at(pos, std::span<uint8_t>(copy.mutable_data(), copy.size()));
    if (!got) return std::nullopt;
    return copy.view(0, *got);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
}

std::optional<Bytes> read_exactly(fio::File& file, uint64_t pos, uint64_t len) noexcept {
  auto got = read_upto(file, pos, len);
  if (!got || got->size() != len) return std::nullopt;
  return got;
}

std::shared_ptr<PayloadFile> RedexDisk::keep_open() noexcept {
  std::lock_guard<std::mutex> lock(dat_.mu);
  if (!dat_.file.is_open()) return nullptr;
  auto own = dat_.file.duplicate();
  if (!own) return nullptr;
  try {
    return std::make_shared<HeldPayloads>(std::move(*own));
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::optional<Bytes> RedexDisk::read_payloads(uint64_t pos, uint64_t len) noexcept {
  std::lock_guard<std::mutex> lock(dat_.mu);
  if (released() || !dat_.file.is_open()) return std::nullopt;
  return read_exactly(dat_.file, pos, len);
}

std::optional<Bytes> RedexDisk::read_upto(uint64_t pos, uint64_t len) noexcept {
  std::lock_guard<std::mutex> lock(dat_.mu);
  if (released() || !dat_.file.is_open()) return std::nullopt;
  return orv::redex::read_upto(dat_.file, pos, len);
}

std::optional<size_t> RedexDisk::read_stamps(uint32_t gen, uint64_t pos, size_t n, uint64_t* out) noexcept {
  if (n == 0) return 0;
  if (pos > std::numeric_limits<uint64_t>::max() / kTsRecordSize - n) return std::nullopt;
  std::lock_guard<std::mutex> lock(ts_.mu);
  // A generation switched since: its "ts" holds other positions.
  if (released() || !ts_.file.is_open() || live_generation() != gen) return std::nullopt;
  auto* bytes = reinterpret_cast<uint8_t*>(out);
  auto got = ts_.file.read_at(pos * kTsRecordSize, std::span<uint8_t>(bytes, n * kTsRecordSize));
  if (!got) return std::nullopt;
  const size_t whole = *got / kTsRecordSize;
  if constexpr (std::endian::native != std::endian::little) {
    for (size_t i = 0; i < whole; ++i) out[i] = le::u64(bytes + i * kTsRecordSize);
  }
  return whole;
}

void RedexDisk::release() noexcept {
  if (released_.exchange(true, std::memory_order_acq_rel)) return;
  // The descriptors go too: the manager keeps a closed channel for good, and
  // a process that opens and closes many channels would run out of them.
  for (Handle* h : {&dat_, &idx_, &ts_, &dat_flush_, &idx_flush_, &ts_flush_}) {
    std::lock_guard<std::mutex> lock(h->mu);
    h->file.close();
  }
  {
    std::lock_guard<std::mutex> mark(mark_mu_);
    idx_reader_.close();
    mark_file_.close();
  }
  lock_.close();
  earlier_lock_.close();
}

void RedexDisk::rollback_truncate(const char* file_name, std::atomic<uint64_t>& counter, uint64_t len) noexcept {
  // A fresh handle by path: the append handle may be in any state after the
  // failed write, and its lock was released before the rollback.
  auto f = disk_files::open_channel_file(generation_path() / file_name, O_WRONLY);
  if (!f || !f->set_len(len)) {
    poisoned_.store(true, std::memory_order_release);
    return;
  }
  counter.store(len, std::memory_order_release);
}

void RedexDisk::take_back(const RecordsAt& at) noexcept {
  {
    // As a cut does: a sync that read the lengths before this marks
    // nothing, and a mark that already covers the records comes back below
    // them first, or records written later in their place would count as
    // durable.
    std::lock_guard<std::mutex> mark(mark_mu_);
    cuts_.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t k = at.idx > kIdxHeaderSize ? (at.idx - kIdxHeaderSize) / kIdxRecordSize : 0;
    if (k < checked_.count && !lower_run_locked(k)) {
      poisoned_.store(true, std::memory_order_release);
      return;
    }
  }
  // "ts" first: an "idx" longer than its stamps reads as records whose
  // stamps were never written.
  rollback_truncate(disk_files::kTs, ts_len_, at.ts);
  rollback_truncate(disk_files::kIdx, idx_len_, at.idx);
  if (dat_len_.load(std::memory_order_acquire) > at.dat) rollback_truncate(disk_files::kDat, dat_len_, at.dat);
}

Result<void, RedexError> RedexDisk::append_records(std::span<const std::span<const uint8_t>> dat,
                                                   std::span<const uint8_t> idx, std::span<const uint8_t> ts,
                                                   RecordsAt* at) {
  if (released()) return fail(RedexError::closed());
  if (poisoned()) return fail(RedexError::io(kPoisonedText));
  bool wrote_dat = false;
  uint64_t start_dat = dat_len_.load(std::memory_order_acquire), start_idx = 0, start_ts = 0;
  // Each file is written at the length this channel holds for it, not at
  // wherever the file ends: a file cut or grown from outside while open
  // still gets the bytes where the records name them, so every append goes
  // on reading back (what the cut took reads as lost, and what was added
  // past the end is left for the next open to judge).
  auto write = [](Handle& h, std::atomic<uint64_t>& len, std::span<const std::span<const uint8_t>> parts,
                  uint64_t& start) -> fio::IoResult<void> {
    uint64_t total = 0;
    for (auto p : parts) total += p.size();
    std::lock_guard<std::mutex> lock(h.mu);
    start = len.load(std::memory_order_acquire);
    auto r = parts.size() == 1 ? h.file.write_all_at(start, parts[0]) : h.file.write_all_at(start, parts);
    if (r) len.store(start + total, std::memory_order_release);
    return r;
  };
  uint64_t dat_total = 0;
  for (auto p : dat) dat_total += p.size();
  std::span<const uint8_t> idx_part[1] = {idx};
  std::span<const uint8_t> ts_part[1] = {ts};
  // Many small payloads go to "dat" as one buffer: a gather write costs the
  // kernel about as much per part as a small event's bytes, so for 64-byte
  // events it took twice as long as one write of the same bytes. Large
  // payloads go as they are, where the copy would cost more than it saves.
  std::span<const uint8_t> gathered[1];
  if (dat.size() > 1 && dat_total <= kGatherMaxBytes && dat_total < dat.size() * kGatherMaxPart) {
    thread_local const std::unique_ptr<uint8_t[]> scratch(new uint8_t[kGatherMaxBytes]);
    uint8_t* at = scratch.get();
    for (auto p : dat) {
      if (!p.empty()) std::memcpy(at, p.data(), p.size());
      at += p.size();
    }
    gathered[0] = std::span<const uint8_t>(scratch.get(), static_cast<size_t>(dat_total));
    dat = gathered;
  }
  if (dat_total > 0) {
    if (auto r = write(dat_, dat_len_, dat, start_dat); !r) {
      rollback_truncate(disk_files::kDat, dat_len_, start_dat);
      return fail(disk_files::io_error(r.error()));
    }
    wrote_dat = true;
  }
  if (auto r = write(idx_, idx_len_, idx_part, start_idx); !r) {
    rollback_truncate(disk_files::kIdx, idx_len_, start_idx);
    if (wrote_dat) rollback_truncate(disk_files::kDat, dat_len_, start_dat);
    return fail(disk_files::io_error(r.error()));
  }
  if (auto r = write(ts_, ts_len_, ts_part, start_ts); !r) {
    rollback_truncate(disk_files::kTs, ts_len_, start_ts);
    rollback_truncate(disk_files::kIdx, idx_len_, start_idx);
    if (wrote_dat) rollback_truncate(disk_files::kDat, dat_len_, start_dat);
    return fail(disk_files::io_error(r.error()));
  }
  if (at) *at = RecordsAt{start_dat, start_idx, start_ts};
  return {};
}

Result<void, RedexError> RedexDisk::cut_records(uint64_t idx_len, uint64_t ts_len) {
  if (released()) return fail(RedexError::closed());
  if (poisoned()) return fail(RedexError::io(kPoisonedText));
  {
    // The mark comes back below the cut, on stable storage, before the
    // records go: records written later in their place are not yet durable.
    std::lock_guard<std::mutex> mark(mark_mu_);
    cuts_.fetch_add(1, std::memory_order_acq_rel);
    const uint64_t k = idx_len > kIdxHeaderSize ? (idx_len - kIdxHeaderSize) / kIdxRecordSize : 0;
    if (k < checked_.count && !lower_run_locked(k)) {
      poisoned_.store(true, std::memory_order_release);
      return fail(RedexError::io("could not move " + (generation_path() / kCheckedName).string() +
                                 " back before cutting the records it names"));
    }
  }
  // "ts" first: an "idx" longer than its stamps reads as records whose
  // stamps were never written, never as lost records.
  auto cut = [&](Handle& h, std::atomic<uint64_t>& len, uint64_t to) -> fio::IoResult<void> {
    std::lock_guard<std::mutex> lock(h.mu);
    if (len.load(std::memory_order_acquire) <= to) return {};
    auto r = h.file.set_len(to);
    if (!r) return r;
    len.store(to, std::memory_order_release);
    return h.file.sync();
  };
  if (auto r = cut(ts_, ts_len_, ts_len); !r) {
    poisoned_.store(true, std::memory_order_release);
    return fail(disk_files::io_error(r.error()));
  }
  if (auto r = cut(idx_, idx_len_, idx_len); !r) {
    poisoned_.store(true, std::memory_order_release);
    return fail(disk_files::io_error(r.error()));
  }
  return {};
}

bool RedexDisk::read_idx(uint64_t at, std::span<uint8_t> out) {
  if (released()) return false;
  // The append handle writes only: a handle of its own, by path.
  auto f = disk_files::open_channel_file(generation_path() / disk_files::kIdx, O_RDONLY);
  if (!f) return false;
  auto r = f->read_at(at, out);
  return r && *r == out.size();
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
    return fail(disk_files::io_error(r.error()));
  }
  return {};
}

Result<void, RedexError> RedexDisk::sync() {
  // Read before the flush: the appends whose stamps were written by now are
  // complete (a stamp is an append's last write, and a complete append is
  // never undone), so the flush makes their records and payloads durable.
  const uint64_t cuts = cuts_.load(std::memory_order_acquire);
  const uint32_t gen = live_generation();
  const uint64_t stamped = ts_len_.load(std::memory_order_acquire) / kTsRecordSize;
  for (Handle* h : {&dat_flush_, &idx_flush_, &ts_flush_}) {
    if (auto r = flush_one(*h); !r) return r;
  }
  bytes_since_sync_.store(0, std::memory_order_release);
  std::lock_guard<std::mutex> mark(mark_mu_);
  if (!released() && live_generation() == gen && cuts_.load(std::memory_order_acquire) == cuts) {
    mark_durable_locked(stamped);
  }
  return {};
}

CheckedRun RedexDisk::checked_run() const {
  std::lock_guard<std::mutex> mark(mark_mu_);
  return checked_;
}

bool RedexDisk::mark_behind() const {
  std::lock_guard<std::mutex> mark(mark_mu_);
  return run_open_ && !released() && ts_len_.load(std::memory_order_acquire) / kTsRecordSize > checked_.count;
}

void RedexDisk::distrust_from(uint64_t seq) noexcept {
  std::lock_guard<std::mutex> mark(mark_mu_);
  if (checked_.count == 0 || seq < checked_.first_seq) return;
  const uint64_t k = seq - checked_.first_seq;
  if (k >= checked_.count) {
    run_open_ = false;  // the run never grows over it
    return;
  }
  (void)lower_run_locked(k);
  run_open_ = false;
}

void RedexDisk::mark_durable_locked(uint64_t records) noexcept {
  if (!run_open_ || poisoned() || records <= checked_.count) return;
  try {
    if (!idx_reader_.is_open()) {
      auto f = disk_files::open_channel_file(generation_path() / disk_files::kIdx, O_RDONLY);
      if (!f) return;
      idx_reader_ = std::move(*f);
    }
    // Read back in pieces: a flush after a long run of appends costs what
    // they wrote, never the whole file at once.
    constexpr uint64_t kPiece = 8192;
    std::vector<uint8_t> buf;
    while (checked_.count < records && run_open_) {
      const uint64_t n = std::min(kPiece, records - checked_.count);
      buf.resize(static_cast<size_t>(n * kIdxRecordSize));
      auto got = idx_reader_.read_at(idx_record_offset(checked_.count), buf);
      if (!got || *got != buf.size()) return;  // tried again at the next flush
      for (uint64_t i = 0; i < n; ++i) {
        const IdxRecord r = decode_idx_record(buf.data() + i * kIdxRecordSize);
        const uint64_t want = checked_.count == 0 ? idx_base_ : checked_.first_seq + checked_.count;
        const uint64_t end = uint64_t(r.entry.payload_offset) + r.entry.payload_len;
        if (r.form != IdxRecord::Form::Event || r.entry.seq != want || r.entry.is_inline() || end > kMaxHeapBytes) {
          // A lost record, a gap or a record not in order: later opens test
          // the generation from here on.
          run_open_ = false;
          break;
        }
        if (checked_.count == 0) {
          checked_.first_seq = r.entry.seq;
          checked_.first_check = record_check(r.entry);
        }
        checked_.last_check = record_check(r.entry);
        checked_.dat_end = std::max(checked_.dat_end, end);
        checked_.cost += retained_cost_of(r.entry);
        ++checked_.count;
      }
    }
  } catch (const std::bad_alloc&) {
    return;
  }
  if (checked_.count > marked_count_) (void)write_mark_locked(false);
}

bool RedexDisk::write_mark_locked(bool durable) noexcept {
  if (!mark_file_.is_open()) {
    auto f = disk_files::open_channel_file(generation_path() / kCheckedName, O_RDWR | O_CREAT, 0644, true);
    if (!f) return false;
    mark_file_ = std::move(*f);
  }
  // Any state of this write that reaches the disk names records that are
  // durable already, and a torn one fails its check: it needs no flush of
  // its own, except where the records it no longer names are about to change.
  const auto bytes = checked_mark_bytes(live_generation(), checked_);
  if (::pwrite(mark_file_.fd(), bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) return false;
  if (durable && !mark_file_.sync()) return false;
  marked_count_ = checked_.count;
  return true;
}

bool RedexDisk::lower_run_locked(uint64_t k) noexcept {
  CheckedRun run = checked_;
  bool ok = true;
  if (k == 0) {
    run = CheckedRun{};
  } else {
    // The run's cost and payload end as they were after record k - 1, read
    // from the records that go.
    try {
      if (!idx_reader_.is_open()) {
        auto f = disk_files::open_channel_file(generation_path() / disk_files::kIdx, O_RDONLY);
        if (!f) return false;
        idx_reader_ = std::move(*f);
      }
      std::vector<uint8_t> buf(static_cast<size_t>((run.count - k + 1) * kIdxRecordSize));
      auto got = idx_reader_.read_at(idx_record_offset(k - 1), buf);
      ok = got && *got == buf.size();
      for (uint64_t i = 0; ok && i < run.count - k + 1; ++i) {
        const IdxRecord r = decode_idx_record(buf.data() + i * kIdxRecordSize);
        ok = r.form == IdxRecord::Form::Event && r.entry.seq == run.first_seq + k - 1 + i;
        if (!ok) break;
        if (i == 0) {
          run.last_check = record_check(r.entry);
          run.dat_end = uint64_t(r.entry.payload_offset) + r.entry.payload_len;
        } else {
          run.cost -= std::min(run.cost, retained_cost_of(r.entry));
        }
      }
    } catch (const std::bad_alloc&) {
      ok = false;
    }
    run.count = k;
  }
  if (!ok) {
    // Nothing trusted from here: the next open tests the whole generation.
    run = CheckedRun{};
    run_open_ = false;
  }
  checked_ = run;
  if (marked_count_ <= checked_.count) return true;
  return write_mark_locked(true);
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
  if (auto made = fio::create_dirs(new_dir); !made) return abandon(disk_files::io_error(made.error()));
  // Each file complete and flushed before the manifest may name it.
  if (auto r = disk_files::write_flushed(new_dir / disk_files::kIdx, idx_image); !r) return abandon(std::move(r.error()));
  if (auto r = disk_files::write_flushed(new_dir / disk_files::kDat, dat_bytes); !r) return abandon(std::move(r.error()));
  if (auto r = disk_files::write_flushed(new_dir / disk_files::kTs, ts_image); !r) return abandon(std::move(r.error()));

  fio::File fresh[3], fresh_flush[3];
  const char* names[3] = {disk_files::kIdx, disk_files::kDat, disk_files::kTs};
  for (int i = 0; i < 3; ++i) {
    auto f = disk_files::open_channel_file(new_dir / names[i], disk_files::kWriteFlags);
    if (!f) return abandon(std::move(f.error()));
    auto dup = f->duplicate();
    if (!dup) return abandon(disk_files::io_error(dup.error()));
    fresh[i] = std::move(*f);
    fresh_flush[i] = std::move(*dup);
  }

  {
    std::scoped_lock locks(mark_mu_, dat_.mu, idx_.mu, ts_.mu, dat_flush_.mu, idx_flush_.mu, ts_flush_.mu);
    if (auto w = write_manifest(dir_, h); !w) {
      // A rename that happened before its directory flush failed would let
      // the next open take the new generation while this channel goes on in
      // the old one: name the old generation again.
      uint8_t buf[kManifestSize];
      if (auto f = disk_files::open_channel_file(dir_ / kManifestName, O_RDONLY)) {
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
    // The new generation's records are read back for the mark at the next
    // flush: written and flushed here, they count as known good once read.
    const auto base = parse_idx_header(idx_image.first(std::min(idx_image.size(), kIdxHeaderSize)));
    const uint64_t body = idx_image.size() >= kIdxHeaderSize ? idx_image.size() - kIdxHeaderSize : 0;
    checked_ = CheckedRun{};
    marked_count_ = 0;
    idx_base_ = base.value_or(0);
    run_open_ = base && body % kIdxRecordSize == 0 && ts_image.size() % kTsRecordSize == 0 &&
                body / kIdxRecordSize == ts_image.size() / kTsRecordSize;
    idx_reader_.close();
    mark_file_.close();
  }
  // Records recovery could not use are the only trace of what was lost; they
  // go only when the owner removes them.
  if (unused_records_.exchange(false, std::memory_order_acq_rel)) {
    set_generation_aside(g);
  } else {
    remove_generation(dir_, g);
  }
  return {};
}

void RedexDisk::set_generation_aside(uint32_t g) noexcept {
  const fs::path from = dir_ / generation_dir_name(g);
  std::string name = generation_dir_name(g) + kSetAsideSuffix;
  // A generation number is never used twice, but the directory may have
  // been made anew over an older one's leftovers.
  for (int n = 2; fio::kind_of(dir_ / name, false) != fio::Kind::Missing && n < 1000; ++n) {
    name = generation_dir_name(g) + kSetAsideSuffix + "." + std::to_string(n);
  }
  // A rename within the channel directory fails only where nothing else
  // could have been written there either; the generation then stays under
  // its own name.
  (void)fio::rename_durable(from, dir_ / name);
}

std::vector<fs::path> RedexDisk::set_aside() const {
  std::vector<fs::path> out;
  auto entries = fio::list_dir(dir_);
  if (!entries) return out;
  for (const auto& e : *entries) {
    if (e.kind != fio::Kind::Directory || e.name.size() <= 11) continue;
    std::string_view rest(e.name);
    if (!generation_of_dir_name(rest.substr(0, 11))) continue;
    rest.remove_prefix(11);
    const std::string_view suffix = kSetAsideSuffix;
    if (rest.substr(0, suffix.size()) != suffix) continue;
    rest.remove_prefix(suffix.size());
    if (!rest.empty() && rest[0] != '.') continue;
    out.push_back(dir_ / e.name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace orv::redex
