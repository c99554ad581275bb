// A channel's index entries, in seq order. The entries a clean "idx" holds
// are read in place, from the file, a block of records at a time as they
// are needed (a record of the current form holds an entry's four fields and
// a check), so the open copies nothing for them. Entries appended after the
// open, and those of a file recovery had to pick through, are held in
// memory.
//
// The records in place are read as they are on disk. Each one is tested
// against its own check and its place in the seq order whenever it is
// read, so that a record changed from outside after the open serves no
// event (it reads as an entry whose payload lies outside every segment)
// rather than an event under another number. Reads, not a mapping: an
// "idx" cut from outside while the channel is open makes the records it
// lost read the same way, never ends the process.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <vector>

#include "common/file_io.h"
#include "redex/bytes.h"
#include "redex/grow_array.h"
#include "redex/segment.h"

namespace orv::redex {

class EntryIndex {
 public:
  EntryIndex() = default;
  EntryIndex(const std::vector<RedexEntry>& entries) : tail_(entries) {}  // NOLINT: a plain list converts
  // `count` records of the current form at the start of the records of the
  // "idx" open as `file` (a descriptor of its own, which keeps the file it
  // was opened on readable when the name is replaced or removed), holding
  // the seqs first_seq, first_seq + 1, ..., then `rest`.
  EntryIndex(fio::File file, size_t count, uint64_t first_seq, std::vector<RedexEntry> rest);

  size_t size() const noexcept { return mapped_ + tail_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // How many entries are read in place.
  size_t mapped() const noexcept { return mapped_; }

  RedexEntry operator[](size_t i) const noexcept { return i < mapped_ ? mapped_entry(i) : tail_[i - mapped_]; }
  RedexEntry front() const noexcept { return (*this)[0]; }
  RedexEntry back() const noexcept { return (*this)[size() - 1]; }

  // The first position whose seq is not below `seq`.
  size_t lower_bound(uint64_t seq) const noexcept;

  void push_back(const RedexEntry& e) { tail_.push_back(e); }
  // Appends `n` entries held in memory, to be filled in by the caller
  // before anyone reads them; where the first of them is.
  RedexEntry* extend(size_t n) { return tail_.extend(n); }
  // Room for `extra` more entries held in memory.
  void reserve_more(size_t extra);
  // Keeps the first `n` entries (n <= size()).
  void resize(size_t n);
  // Holds the entries from `from` on in memory, so that the records of the
  // file from there on may be cut or rewritten.
  void hold_from(size_t from);
  // A copy of the entries [from, to).
  std::vector<RedexEntry> copy(size_t from, size_t to) const;
  // The channel lets its files go: an index of at most `hold` entries in
  // place holds them in memory and lets its descriptor go; a longer one
  // keeps reading them from its descriptor.
  void keep_readable(size_t hold);

  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = RedexEntry;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = RedexEntry;
    const_iterator(const EntryIndex* index, size_t at) : index_(index), at_(at) {}
    RedexEntry operator*() const noexcept { return (*index_)[at_]; }
    const_iterator& operator++() noexcept {
      ++at_;
      return *this;
    }
    const_iterator operator++(int) noexcept {
      const_iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const const_iterator& o) const noexcept { return at_ == o.at_; }

   private:
    const EntryIndex* index_;
    size_t at_;
  };
  const_iterator begin() const noexcept { return const_iterator(this, 0); }
  const_iterator end() const noexcept { return const_iterator(this, size()); }

 private:
  RedexEntry mapped_entry(size_t i) const noexcept;
  void resize_mapped(size_t n);

  // The records [from, from + block_count_) last read, as on disk.
  std::shared_ptr<fio::File> file_;
  mutable std::vector<uint8_t> block_;
  mutable size_t block_from_ = 0;
  mutable size_t block_count_ = 0;
  size_t mapped_ = 0;
  uint64_t first_seq_ = 0;
  GrowArray<RedexEntry> tail_;
};

// Where a persistent channel's stamps are: its "ts" file, one u64 per
// record position. Called under the channel's state lock.
class StampFile {
 public:
  virtual ~StampFile() = default;
  // The stamps at positions [pos, pos + n) of generation `gen`'s "ts" into
  // `out`; how many were read (fewer where the file ends), or nothing when
  // they cannot be read (a failed read, a file no longer the live one).
  virtual std::optional<size_t> read_stamps(uint32_t gen, uint64_t pos, size_t n, uint64_t* out) noexcept = 0;
};

// A channel's event stamps, one per index entry, in the same order. The
// stamps of the entries an "idx" holds in place are read from "ts" where
// they lie, a block at a time as they are needed, so the open copies none
// of them; stamps appended after the open, and those of entries recovery had
// to pick through, are held in memory. Reads, not a mapping: "ts" cut from
// outside while the channel is open makes the stamps it lost read as the
// time of the open, never ends the process.
class StampIndex {
 public:
  StampIndex() = default;
  StampIndex(const std::vector<uint64_t>& stamps) : tail_(stamps) {}  // NOLINT: a plain list converts
  // `count` stamps read from positions 0, 1, ... of generation `gen`'s "ts"
  // through `file`, then `rest`. Positions from `known` on read as
  // `missing` (the file held no stamp there when it was opened); a stamp
  // below `known` the file no longer yields reads as `lost`.
  StampIndex(std::shared_ptr<StampFile> file, uint32_t gen, size_t count, uint64_t known, uint64_t missing,
             uint64_t lost, std::vector<uint64_t> rest);

  size_t size() const noexcept { return on_file_ + tail_.size(); }
  bool empty() const noexcept { return size() == 0; }
  // How many stamps are read from the file.
  size_t on_file() const noexcept { return on_file_; }

  // Stamps that cannot be read (see `StampFile`) read as the time of the
  // open in these two, which only tell when to look at the age limit.
  uint64_t operator[](size_t i) const;
  uint64_t front() const;

  void push_back(uint64_t stamp) { tail_.push_back(stamp); }
  void append(size_t n, uint64_t stamp) { tail_.append(n, stamp); }
  void reserve_more(size_t extra);
  // Keeps the first `n` stamps (n <= size()).
  void resize(size_t n);
  // A copy of the stamps [from, to); nothing when some cannot be read.
  std::optional<std::vector<uint64_t>> copy(size_t from, size_t to) const;
  // The last position whose stamp is below `cutoff`, if any; `false` when
  // some cannot be read.
  std::optional<std::optional<size_t>> last_below(uint64_t cutoff) const;

 private:
  // The file's stamps [from, from + n) into `out` (from + n <= on_file_):
  // false when they cannot be read (`out` then holds the open's time).
  bool read(size_t from, size_t n, uint64_t* out) const;

  std::shared_ptr<StampFile> file_;
  uint32_t gen_ = 0;
  size_t on_file_ = 0;
  uint64_t known_ = 0;
  uint64_t missing_ = 0;
  uint64_t lost_ = 0;
  mutable std::optional<uint64_t> front_;  // the first file stamp, once read
  GrowArray<uint64_t> tail_;
};

}  // namespace orv::redex
