// A channel's index entries, in seq order. The entries a clean "idx" holds
// are read in place, through a mapping of the file (a record of the current
// form holds an entry's four fields and a check), so the open copies
// nothing for them. Entries appended after the open, and those of a file recovery
// had to pick through, are held in memory.
//
// The mapped records are read as they are on disk. Each one is tested
// against its own check and its place in the seq order whenever it is
// read, so that a record changed from outside after the open serves no
// event (it reads as an entry whose payload lies outside every segment)
// rather than an event under another number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "redex/bytes.h"
#include "redex/segment.h"

namespace orv::redex {

class EntryIndex {
 public:
  EntryIndex() = default;
  EntryIndex(std::vector<RedexEntry> entries) : tail_(std::move(entries)) {}  // NOLINT: a plain list converts
  // `count` records of the current form at the start of `records`, holding
  // the seqs first_seq, first_seq + 1, ..., then `rest`.
  EntryIndex(Bytes records, size_t count, uint64_t first_seq, std::vector<RedexEntry> rest);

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
  // Room for `extra` more entries held in memory.
  void reserve_more(size_t extra);
  // Keeps the first `n` entries (n <= size()).
  void resize(size_t n);
  // The entries [from, from + n) appended last, held in memory.
  std::span<const RedexEntry> appended(size_t from, size_t n) const noexcept {
    return std::span<const RedexEntry>(tail_.data() + (from - mapped_), n);
  }
  // Holds the entries from `from` on in memory, so that the records of the
  // file from there on may be cut or rewritten.
  void hold_from(size_t from);
  // A copy of the entries [from, to).
  std::vector<RedexEntry> copy(size_t from, size_t to) const;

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

  Bytes records_;  // keeps the mapping alive
  const uint8_t* at_ = nullptr;
  size_t mapped_ = 0;
  uint64_t first_seq_ = 0;
  std::vector<RedexEntry> tail_;
};

}  // namespace orv::redex
