/*
 * Keeps each chain as an ordered map from seq to payload, which makes the newest event the last
 * key and a range read a walk from its lower bound.
 */
#include "query/chain_reader.h"

namespace orv::query {

void InMemoryChainReader::append(uint64_t origin, uint64_t seq, std::vector<uint8_t> payload) {
  std::vector<uint8_t> old;  // released after the lock
  std::lock_guard lock(mu_);
  // Creates the chain and the event when absent; what is then swapped out is an empty payload.
  auto& slot = chains_[origin][seq];
  old.swap(slot);
  slot = std::move(payload);
}

size_t InMemoryChainReader::chain_count() const {
  std::lock_guard lock(mu_);
  return chains_.size();
}

std::optional<std::vector<uint8_t>> InMemoryChainReader::read_at(uint64_t origin, uint64_t seq) const {
  std::lock_guard lock(mu_);
  auto c = chains_.find(origin);
  if (c == chains_.end()) return std::nullopt;
  auto e = c->second.find(seq);
  if (e == c->second.end()) return std::nullopt;
  return e->second;
}

std::optional<uint64_t> InMemoryChainReader::latest_seq(uint64_t origin) const {
  std::lock_guard lock(mu_);
  auto c = chains_.find(origin);
  // The last key of an empty map must not be dereferenced.
  if (c == chains_.end() || c->second.empty()) return std::nullopt;
  return c->second.rbegin()->first;
}

Rows InMemoryChainReader::read_range(uint64_t origin, uint64_t start, uint64_t end) const {
  Rows out;
  // A reversed range holds nothing (and must not reach lower_bound/upper_bound
  // in the wrong order).
  if (start >= end) return out;
  std::lock_guard lock(mu_);
  auto c = chains_.find(origin);
  if (c == chains_.end()) return out;
  // The end is exclusive: over 4, 5, 7 and 8, the range 5 to 8 gives 5 and 7.
  for (auto it = c->second.lower_bound(start); it != c->second.end() && it->first < end; ++it) {
    out.push_back(ResultRow{origin, it->first, it->second});
  }
  return out;
}

}  // namespace orv::query
