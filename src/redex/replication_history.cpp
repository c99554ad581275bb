/*
 * Finds how far two logs' leadership histories agree, and keeps one log's own history and running
 * sums of its event digests, in memory and, given a directory, on disk. History entries are
 * ordered by start and each is in force until the next one starts; the binary searches rely on
 * this. A changed history is written whole to a temporary file and renamed into place, while the
 * digest file grows by one record a block and is truncated on a cut.
 */
#include "redex/replication_history.h"

#include <fcntl.h>

#include <algorithm>
#include <cstring>

#include "common/file_io.h"
#include "common/hash.h"
#include "common/le.h"
#include "redex/file.h"

namespace orv::redex {
namespace {

constexpr uint8_t kEpochsMagic[4] = {'R', 'X', 'E', 'P'};
constexpr uint8_t kDigestsMagic[4] = {'R', 'X', 'D', 'G'};
constexpr size_t kEntrySize = 24;
constexpr size_t kDigestsHeader = 8;
constexpr size_t kDigestRecord = 12;
constexpr uint64_t kReadChunk = 4096;

uint32_t check32(std::span<const uint8_t> bytes) { return uint32_t(hash::xxh3_64(bytes)); }

// The index is hashed with the value, so a sound record standing at another place in the file
// fails its check.
uint32_t record_check(uint64_t k, uint64_t value) {
  uint8_t b[16];
  le::put64(b, k);
  le::put64(b + 8, value);
  return check32(std::span<const uint8_t>(b, 16));
}

std::optional<std::vector<uint8_t>> read_file(const std::filesystem::path& path) {
  auto f = fio::open(path, O_RDONLY);
  if (!f) return std::nullopt;
  auto bytes = f->read_to_end();
  if (!bytes) return std::nullopt;
  return std::move(*bytes);
}

// The leadership in force at `seq` (the last entry starting at or below it),
// if any.
const EpochStart* in_force(std::span<const EpochStart> h, uint64_t seq) {
  auto it = std::upper_bound(h.begin(), h.end(), seq, [](uint64_t s, const EpochStart& e) { return s < e.start; });
  return it == h.begin() ? nullptr : &*(it - 1);
}

// The first entry starting past `seq`, or nothing.
std::optional<uint64_t> next_start(std::span<const EpochStart> h, uint64_t seq) {
  auto it = std::upper_bound(h.begin(), h.end(), seq, [](uint64_t s, const EpochStart& e) { return s < e.start; });
  if (it == h.end()) return std::nullopt;
  return it->start;
}

}  // namespace

// Between two boundaries neither side changes leadership, so one comparison settles the whole
// stretch. With epochs 1 and 2 starting at 0 and 120 in `a`, at 0 and 100 in `b`, and a limit of
// 150, the walk steps from 0 to 100, finds 1 against 2 there and returns 100.
uint64_t histories_agree_to(std::span<const EpochStart> a, uint64_t a_len, std::span<const EpochStart> b,
                            uint64_t b_len) {
  const uint64_t limit = std::min(a_len, b_len);
  uint64_t at = 0;
  // Below both histories' first entries nothing is held by either (a log
  // starts its history at its first seq); from there on, walk the
  // boundaries of both.
  if (!a.empty() && !b.empty()) at = std::min(a.front().start, b.front().start);
  while (at < limit) {
    const EpochStart* x = in_force(a, at);
    const EpochStart* y = in_force(b, at);
    // Epoch 0 does not even match itself. An empty history has nothing in force, so the walk ends
    // here at 0.
    if (!x || !y || x->epoch == 0 || x->epoch != y->epoch || x->leader != y->leader) return at;
    uint64_t next = limit;
    if (auto n = next_start(a, at)) next = std::min(next, *n);
    if (auto n = next_start(b, at)) next = std::min(next, *n);
    at = next;
  }
  return limit;
}

// ---- EpochHistory ----

EpochHistory::EpochHistory(std::optional<std::filesystem::path> dir, uint64_t first_seq, uint64_t tail)
    : path_(dir ? std::optional(*dir / kEpochsFileName) : std::nullopt) {
  if (path_) {
    if (auto bytes = read_file(*path_); bytes && bytes->size() >= 12 && std::memcmp(bytes->data(), kEpochsMagic, 4) == 0) {
      const uint32_t count = le::u32(bytes->data() + 4);
      const size_t body = 8 + size_t(count) * kEntrySize;
      if (bytes->size() == body + 4 &&
          le::u32(bytes->data() + body) == check32(std::span<const uint8_t>(bytes->data(), body))) {
        for (uint32_t i = 0; i < count; ++i) {
          const uint8_t* p = bytes->data() + 8 + size_t(i) * kEntrySize;
          EpochStart e{le::u64(p), le::u64(p + 8), le::u64(p + 16)};
          if (!entries_.empty() && e.start < entries_.back().start) {
            entries_.clear();  // not a history this code wrote
            break;
          }
          entries_.push_back(e);
        }
      }
    }
  }
  // An entry starting right at `tail` stays: its leadership has begun but written nothing yet.
  std::erase_if(entries_, [&](const EpochStart& e) { return e.start > tail; });
  // Events before the first entry need one of their own: a refused file with seqs 0 to 54 held
  // gives {0, 0, 0}.
  if (tail > first_seq && (entries_.empty() || entries_.front().start > first_seq)) {
    entries_.insert(entries_.begin(), EpochStart{0, 0, first_seq});
  }
}

std::vector<EpochStart> EpochHistory::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::vector<EpochStart> EpochHistory::covering(uint64_t from, uint64_t to) const {
  std::lock_guard lock(mu_);
  std::vector<EpochStart> out;
  for (size_t i = 0; i < entries_.size(); ++i) {
    const uint64_t end = i + 1 < entries_.size() ? entries_[i + 1].start : ~uint64_t{0};
    if (end > from && entries_[i].start < std::max(to, from + 1)) out.push_back(entries_[i]);
  }
  return out;
}

uint64_t EpochHistory::highest_epoch() const {
  std::lock_guard lock(mu_);
  uint64_t e = 0;
  for (const auto& x : entries_) e = std::max(e, x.epoch);
  return e;
}

uint64_t EpochHistory::epoch_before(uint64_t tail) const {
  if (tail == 0) return 0;
  std::lock_guard lock(mu_);
  const EpochStart* e = in_force(entries_, tail - 1);
  return e ? e->epoch : 0;
}

bool EpochHistory::begin(const EpochStart& lead) {
  std::lock_guard lock(mu_);
  // An earlier leadership that began at this same seq has no event left below it, so it is
  // replaced and the starts keep rising.
  std::erase_if(entries_, [&](const EpochStart& e) { return e.start >= lead.start; });
  entries_.push_back(lead);
  return save_locked();
}

void EpochHistory::cut(uint64_t seq) {
  std::lock_guard lock(mu_);
  const size_t before = entries_.size();
  // An entry starting at `seq` has no event left and goes too; the one before needs no change, as
  // ends are not stored.
  std::erase_if(entries_, [&](const EpochStart& e) { return e.start >= seq; });
  if (entries_.size() != before) (void)save_locked();
}

bool EpochHistory::adopt(std::span<const EpochStart> leader, uint64_t from, uint64_t to) {
  if (to <= from) return true;
  std::vector<EpochStart> take;
  for (const EpochStart& e : leader) {
    if (e.start >= to) break;
    // A leadership begun before `from` is clamped to it. Taking [30, 60) from {1, 7, 0}, {3, 8,
    // 40} gives starts 30 and 40; the first is then skipped below if this log already ends in {1,
    // 7, 0}.
    take.push_back(EpochStart{e.epoch, e.leader, std::max(e.start, from)});
  }
  // Where the leader names nothing for `from`, an unknown entry must stand there, or the new
  // events would fall under this log's previous leadership and seem to agree.
  if (take.empty() || take.front().start != from) take.insert(take.begin(), EpochStart{0, 0, from});
  std::lock_guard lock(mu_);
  // What this log holds below `from` matches the leader's: its entries
  // there stay, and the leader's follow.
  std::vector<EpochStart> next(entries_.begin(), std::upper_bound(entries_.begin(), entries_.end(), from,
                                                                  [](uint64_t s, const EpochStart& e) { return s < e.start; }));
  if (!next.empty() && next.back().start == from) next.pop_back();
  for (const EpochStart& e : take) {
    const EpochStart* last = next.empty() ? nullptr : &next.back();
    if (last && last->epoch == e.epoch && last->leader == e.leader && e.epoch != 0) continue;
    if (last && last->epoch == 0 && e.epoch == 0) continue;
    next.push_back(e);
  }
  if (next == entries_) return true;
  entries_ = std::move(next);
  return save_locked();
}

bool EpochHistory::save_locked() {
  if (!path_) return true;
  std::vector<uint8_t> out(8 + entries_.size() * kEntrySize + 4);
  std::memcpy(out.data(), kEpochsMagic, 4);
  le::put32(out.data() + 4, uint32_t(entries_.size()));
  for (size_t i = 0; i < entries_.size(); ++i) {
    uint8_t* p = out.data() + 8 + i * kEntrySize;
    le::put64(p, entries_[i].epoch);
    le::put64(p + 8, entries_[i].leader);
    le::put64(p + 16, entries_[i].start);
  }
  const size_t body = out.size() - 4;
  le::put32(out.data() + body, check32(std::span<const uint8_t>(out.data(), body)));
  // The new contents are synced before the rename, so a crash on the way leaves the earlier file
  // in place under the real name.
  auto tmp = *path_;
  tmp += ".tmp";
  auto f = fio::open(tmp, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (!f || !f->write_all(out) || !f->sync()) return false;
  f->close();
  return bool(fio::rename_durable(tmp, *path_));
}

// ---- BlockDigests ----

uint64_t event_digest(uint64_t seq, std::span<const uint8_t> payload) noexcept {
  // Block sums ignore order, so the seq is mixed in: two events that swap payloads change the sum.
  uint8_t b[24];
  le::put64(b, seq);
  le::put64(b + 8, payload.size());
  le::put64(b + 16, hash::xxh3_64(payload));
  return hash::xxh3_64(std::span<const uint8_t>(b, 24));
}

BlockDigests::BlockDigests(std::optional<std::filesystem::path> dir, uint64_t tail)
    : path_(dir ? std::optional(*dir / kDigestsFileName) : std::nullopt) {
  if (!path_) return;
  auto bytes = read_file(*path_);
  bool fresh = true;
  if (bytes && bytes->size() >= kDigestsHeader && std::memcmp(bytes->data(), kDigestsMagic, 4) == 0 &&
      le::u32(bytes->data() + 4) == kDigestBlock) {
    fresh = false;
    // prefix_[0] is not stored, so the first record has index 1. The first bad record ends the
    // load, since the later sums build on it. With `tail` 2051, records 1 and 2 (2048 events) are
    // kept and record 3 is not.
    for (size_t at = kDigestsHeader; at + kDigestRecord <= bytes->size(); at += kDigestRecord) {
      const uint64_t k = prefix_.size();
      const uint64_t v = le::u64(bytes->data() + at);
      if (le::u32(bytes->data() + at + 8) != record_check(k, v) || k * kDigestBlock > tail) break;
      prefix_.push_back(v);
    }
  }
  // Kept in step with what was loaded: a record past them (cut short, or
  // past the log) would stand after the next one saved.
  auto f = fio::open(*path_, O_WRONLY | O_CREAT, 0644);
  if (!f) {
    save_failed_ = true;
    return;
  }
  if (fresh) {
    uint8_t head[kDigestsHeader];
    std::memcpy(head, kDigestsMagic, 4);
    le::put32(head + 4, uint32_t(kDigestBlock));
    if (!f->set_len(0) || !f->write_all(std::span<const uint8_t>(head, kDigestsHeader))) save_failed_ = true;
  } else if (!f->set_len(kDigestsHeader + (prefix_.size() - 1) * kDigestRecord)) {
    save_failed_ = true;
  }
}

uint64_t BlockDigests::covered() const {
  std::lock_guard lock(mu_);
  return (prefix_.size() - 1) * kDigestBlock;
}

std::optional<uint64_t> BlockDigests::prefix_at_block(uint64_t k) const {
  std::lock_guard lock(mu_);
  if (k >= prefix_.size()) return std::nullopt;
  return prefix_[k];
}

uint64_t BlockDigests::sum_events(RedexFile& file, uint64_t from, uint64_t to) {
  // Sums wrap modulo 2^64, and so does the difference taken in digest(), so an overflow does no
  // harm.
  uint64_t sum = 0;
  for (uint64_t at = from; at < to;) {
    const uint64_t end = to - at > kReadChunk ? at + kReadChunk : to;
    file.visit_range(at, end, [&](const RedexEvent& e) { sum += event_digest(e.seq(), e.payload.span()); });
    at = end;
  }
  return sum;
}

// Called with mu_ held, right after the push, so the last index is the new one. One failed write
// stops the later ones, which would otherwise stand out of place after a torn record.
void BlockDigests::append_saved(uint64_t value) {
  if (!path_ || save_failed_) return;
  const uint64_t k = prefix_.size() - 1;
  uint8_t rec[kDigestRecord];
  le::put64(rec, value);
  le::put32(rec + 8, record_check(k, value));
  auto f = fio::open(*path_, O_WRONLY | O_APPEND, 0644);
  if (!f || !f->write_all(std::span<const uint8_t>(rec, kDigestRecord))) save_failed_ = true;
}

// extend_mu_ lets one caller sum at a time; mu_ is released while events are read, so covered()
// and cut() need not wait for the reads.
bool BlockDigests::extend(RedexFile& file, uint64_t tail, uint64_t max_blocks) {
  std::lock_guard one(extend_mu_);
  for (uint64_t n = 0;; ++n) {
    uint64_t k, cuts;
    {
      std::lock_guard lock(mu_);
      k = prefix_.size() - 1;
      cuts = cuts_;
    }
    // Whole blocks alone are summed: with 5 done and `tail` 5197, the sixth would end at 6144.
    if ((k + 1) * kDigestBlock > tail) return false;
    if (n == max_blocks) return true;
    const uint64_t s = sum_events(file, k * kDigestBlock, (k + 1) * kDigestBlock);
    std::lock_guard lock(mu_);
    // A cut meanwhile took the block (and maybe what was read) away.
    if (cuts_ != cuts || prefix_.size() - 1 != k) return true;
    prefix_.push_back(prefix_.back() + s);
    append_saved(prefix_.back());
  }
}

uint64_t BlockDigests::digest(RedexFile& file, uint64_t from, uint64_t to) {
  if (to <= from) return 0;
  // The edges are read and the whole blocks between come from the sums. For [3, 2053) with two
  // blocks summed, seqs 3 to 1023 and 2048 to 2052 are read, and the middle is prefix_[2] -
  // prefix_[1].
  const uint64_t first_block = (from + kDigestBlock - 1) / kDigestBlock;
  const uint64_t last_block = std::min(to, covered()) / kDigestBlock;
  if (first_block < last_block) {
    auto hi = prefix_at_block(last_block);
    auto lo = prefix_at_block(first_block);
    // A cut since covered() was asked may have taken either sum away; then the whole range is
    // read.
    if (hi && lo) {
      return sum_events(file, from, first_block * kDigestBlock) + (*hi - *lo) +
             sum_events(file, last_block * kDigestBlock, to);
    }
  }
  return sum_events(file, from, to);
}

void BlockDigests::cut(uint64_t seq) {
  std::lock_guard lock(mu_);
  // Counted even when no sum goes: the cut may have removed events that extend() is reading right
  // now for the next block.
  ++cuts_;
  // For `seq` 3073, 4 values stay and cover 3072 events; the block starting at 3072 is no longer
  // whole.
  const size_t keep = size_t(seq / kDigestBlock) + 1;
  if (prefix_.size() <= keep) return;
  prefix_.resize(keep);
  if (!path_ || save_failed_) return;
  auto f = fio::open(*path_, O_WRONLY, 0644);
  if (!f || !f->set_len(kDigestsHeader + (keep - 1) * kDigestRecord)) save_failed_ = true;
}

}  // namespace orv::redex
