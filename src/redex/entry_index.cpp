/*
 * Two lists that each join a prefix left on disk to a tail held in memory: positions below the
 * prefix length are read from the file, the rest come from the tail at that position minus the
 * length. The prefix only ever shrinks after construction, and appends go to the tail. Lookups on
 * entries go through one cached block that const calls refill, so even concurrent reads of one
 * index need outside locking. Entry reads hide failures behind a placeholder, while bulk stamp
 * reads report them.
 */
#include "redex/entry_index.h"

#include <algorithm>

#include "redex/index_record.h"

namespace orv::redex {

namespace {

// Records read from "idx" at a time (20 KiB): a pass over the log costs one
// read per block, and a channel holds one block.
constexpr size_t kRecordBlock = 1024;

}  // namespace

EntryIndex::EntryIndex(fio::File file, size_t count, uint64_t first_seq, std::vector<RedexEntry> rest)
    : mapped_(file.is_open() ? count : 0), first_seq_(first_seq), tail_(std::move(rest)) {
  // Without an open file, `count` is ignored and the index is just `rest`. Copies of the index
  // share this descriptor, but each has its own block.
  if (mapped_ > 0) {
    file_ = std::make_shared<fio::File>(std::move(file));
    block_.resize(kRecordBlock * kIdxRecordSize);
  }
}

RedexEntry EntryIndex::mapped_entry(size_t i) const noexcept {
  const uint64_t seq = first_seq_ + i;
  // For i = 2500 with 3000 records in place, the block starts at 2048 and holds 952. A failed read
  // leaves the count at 0, so the next lookup tries the file again.
  if (i < block_from_ || i - block_from_ >= block_count_) {
    // The block holding `i`, aligned, so that a pass either way and a
    // lookup near the last one read all reuse it.
    block_from_ = i / kRecordBlock * kRecordBlock;
    block_count_ = 0;
    const size_t n = std::min(kRecordBlock, mapped_ - block_from_);
    if (file_) {
      auto got = file_->read_at(idx_record_offset(block_from_), std::span<uint8_t>(block_.data(), n * kIdxRecordSize));
      if (got) block_count_ = *got / kIdxRecordSize;
    }
  }
  if (i - block_from_ < block_count_) {
    const IdxRecord r = decode_idx_record(block_.data() + (i - block_from_) * kIdxRecordSize);
    if (r.form == IdxRecord::Form::Event && r.entry.seq == seq) return r.entry;
  }
  // Changed or cut since the open, or unreadable: an entry no segment holds
  // a payload for.
  return RedexEntry{seq, UINT32_MAX, 0, 0};
}

size_t EntryIndex::lower_bound(uint64_t seq) const noexcept {
  if (mapped_ > 0) {
    if (seq <= first_seq_) return 0;
    // Seqs in place are consecutive, so the position is a subtraction: with first_seq_ 100 and 50
    // records, seq 120 is at 20. Seq 150 falls through to the binary search, which needs the tail
    // in ascending seq order.
    if (seq - first_seq_ < mapped_) return static_cast<size_t>(seq - first_seq_);
  }
  auto by_seq = [](const RedexEntry& e, uint64_t s) { return e.seq < s; };
  return mapped_ + static_cast<size_t>(std::lower_bound(tail_.begin(), tail_.end(), seq, by_seq) - tail_.begin());
}

void EntryIndex::reserve_more(size_t extra) { tail_.reserve_more(extra); }

void EntryIndex::resize(size_t n) {
  if (n <= mapped_) {
    tail_.clear();
    resize_mapped(n);
    return;
  }
  tail_.resize(n - mapped_);
}

void EntryIndex::hold_from(size_t from) {
  if (from >= mapped_) return;
  // Copied before the prefix is cut, since cutting to 0 drops the file. With 10 in place, 3 in the
  // tail and `from` 6, the new tail holds 4 + 3 and size() stays 13.
  const std::vector<RedexEntry> moved = copy(from, mapped_);
  GrowArray<RedexEntry> held;
  held.reserve_more(moved.size() + tail_.size());
  held.append(moved.data(), moved.size());
  held.append(tail_.data(), tail_.size());
  tail_ = std::move(held);
  resize_mapped(from);
}

void EntryIndex::resize_mapped(size_t n) {
  mapped_ = n;
  // Trims the cached block to the records still in place: a full block from 1024 keeps 476 records
  // when n is 1500, and none when n is 1000.
  block_count_ = std::min(block_count_, block_from_ < n ? n - block_from_ : 0);
  if (n == 0) {
    file_.reset();
    block_ = {};
  }
}

void EntryIndex::keep_readable(size_t hold) {
  if (mapped_ == 0 || mapped_ > hold) return;
  hold_from(0);
}

std::vector<RedexEntry> EntryIndex::copy(size_t from, size_t to) const {
  std::vector<RedexEntry> out;
  to = std::min(to, size());
  if (from >= to) return out;
  out.reserve(to - from);
  for (size_t i = from; i < std::min(to, mapped_); ++i) out.push_back(mapped_entry(i));
  const size_t t0 = std::max(from, mapped_);
  if (t0 < to) out.insert(out.end(), tail_.begin() + static_cast<std::ptrdiff_t>(t0 - mapped_),
                          tail_.begin() + static_cast<std::ptrdiff_t>(to - mapped_));
  return out;
}

namespace {

// Stamps read from "ts" at a time.
constexpr size_t kStampBlock = 4096;

}  // namespace

StampIndex::StampIndex(std::shared_ptr<StampFile> file, uint32_t gen, size_t count, uint64_t known,
                       uint64_t missing, uint64_t lost, std::vector<uint64_t> rest)
    : file_(std::move(file)),
      gen_(gen),
      on_file_(file_ ? count : 0),
      known_(known),
      missing_(missing),
      lost_(lost),
      tail_(std::move(rest)) {}

bool StampIndex::read(size_t from, size_t n, uint64_t* out) const {
  const size_t have = from < known_ ? static_cast<size_t>(std::min<uint64_t>(n, known_ - from)) : 0;
  // Starts at 0 rather than empty, so a range wholly past known_ succeeds without touching the
  // file.
  std::optional<size_t> got = 0;
  if (have > 0) got = file_->read_stamps(gen_, from, have, out);
  // With known_ 5, from 3 and n 4, two stamps are asked for; if one arrives, `out` is that stamp,
  // lost_, missing_, missing_.
  const size_t whole = got ? std::min(*got, have) : 0;
  std::fill(out + whole, out + have, lost_);
  std::fill(out + have, out + n, missing_);
  return got.has_value();
}

uint64_t StampIndex::operator[](size_t i) const {
  if (i >= on_file_) return tail_[i - on_file_];
  if (i == 0) return front();
  uint64_t v = 0;
  read(i, 1, &v);
  return v;
}

uint64_t StampIndex::front() const {
  if (on_file_ == 0) return tail_.front();
  // Read on every append of a channel that drops events by age: once.
  if (front_) return *front_;
  uint64_t v = 0;
  // A failed read is not cached, so the next call tries again. A short read counts as success, and
  // then lost_ is what stays cached.
  if (read(0, 1, &v)) front_ = v;
  return v;
}

void StampIndex::reserve_more(size_t extra) { tail_.reserve_more(extra); }

void StampIndex::resize(size_t n) {
  if (n >= on_file_) {
    tail_.resize(n - on_file_);
    return;
  }
  tail_.clear();
  on_file_ = n;
  if (n == 0) {
    file_.reset();
    front_.reset();
  }
}

std::optional<std::vector<uint64_t>> StampIndex::copy(size_t from, size_t to) const {
  std::vector<uint64_t> out;
  to = std::min(to, size());
  if (from >= to) return out;
  out.resize(to - from);
  if (from < on_file_ && !read(from, std::min(to, on_file_) - from, out.data())) return std::nullopt;
  const size_t t0 = std::max(from, on_file_);
  if (t0 < to) std::copy(tail_.begin() + static_cast<std::ptrdiff_t>(t0 - on_file_),
                         tail_.begin() + static_cast<std::ptrdiff_t>(to - on_file_), out.begin() + (t0 - from));
  return out;
}

std::optional<std::optional<size_t>> StampIndex::last_below(uint64_t cutoff) const {
  using Found = std::optional<size_t>;
  // Scans back from the newest position and does not rely on stamps being sorted. A hit in the
  // tail returns without reading the file.
  for (size_t i = tail_.size(); i-- > 0;) {
    if (tail_[i] < cutoff) return Found(on_file_ + i);
  }
  uint64_t block[kStampBlock];
  for (size_t end = on_file_; end > 0;) {
    const size_t n = std::min(end, kStampBlock);
    if (!read(end - n, n, block)) return std::nullopt;
    for (size_t i = n; i-- > 0;) {
      // With 5000 stamps on file, the first block covers 904 to 4999, so a hit at i = 10 is
      // position 914.
      if (block[i] < cutoff) return Found(end - n + i);
    }
    end -= n;
  }
  return Found();
}

}  // namespace orv::redex
