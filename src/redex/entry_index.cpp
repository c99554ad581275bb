#include "redex/entry_index.h"

#include <algorithm>

#include "common/fresh_memory.h"
#include "redex/index_record.h"

namespace orv::redex {

EntryIndex::EntryIndex(Bytes records, size_t count, uint64_t first_seq, std::vector<RedexEntry> rest)
    : records_(std::move(records)), mapped_(count), first_seq_(first_seq), tail_(std::move(rest)) {
  at_ = records_.span().data();
  if (records_.size() < count * kIdxRecordSize) mapped_ = records_.size() / kIdxRecordSize;
}

RedexEntry EntryIndex::mapped_entry(size_t i) const noexcept {
  const uint64_t seq = first_seq_ + i;
  const IdxRecord r = decode_idx_record(at_ + i * kIdxRecordSize);
  if (r.form == IdxRecord::Form::Event && r.entry.seq == seq) return r.entry;
  // Changed since the open: an entry no segment holds a payload for.
  return RedexEntry{seq, UINT32_MAX, 0, 0};
}

size_t EntryIndex::lower_bound(uint64_t seq) const noexcept {
  if (mapped_ > 0) {
    if (seq <= first_seq_) return 0;
    if (seq - first_seq_ < mapped_) return static_cast<size_t>(seq - first_seq_);
  }
  auto by_seq = [](const RedexEntry& e, uint64_t s) { return e.seq < s; };
  return mapped_ + static_cast<size_t>(std::lower_bound(tail_.begin(), tail_.end(), seq, by_seq) - tail_.begin());
}

void EntryIndex::reserve_more(size_t extra) { fresh_memory::reserve_more(tail_, extra); }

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
  std::vector<RedexEntry> held = copy(from, mapped_);
  held.insert(held.end(), tail_.begin(), tail_.end());
  tail_ = std::move(held);
  resize_mapped(from);
}

void EntryIndex::resize_mapped(size_t n) {
  mapped_ = n;
  if (n == 0) {
    records_ = Bytes();
    at_ = nullptr;
  }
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

}  // namespace orv::redex
