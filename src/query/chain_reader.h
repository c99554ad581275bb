// Where queries read chains from. InMemoryChainReader keeps every chain in
// process memory behind one mutex that each read and write holds for its
// whole duration; reads copy payloads out, so no row aliases the store.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include "query/plan.h"

namespace orv::query {

class ChainReader {
 public:
  virtual ~ChainReader() = default;
  virtual std::optional<std::vector<uint8_t>> read_at(uint64_t origin, uint64_t seq) const = 0;
  virtual std::optional<uint64_t> latest_seq(uint64_t origin) const = 0;
  // Every event of `origin` with start <= seq < end, ascending, as rows.
  virtual Rows read_range(uint64_t origin, uint64_t start, uint64_t end) const = 0;
};

class InMemoryChainReader final : public ChainReader {
 public:
  // Inserts or replaces the event at (origin, seq).
  void append(uint64_t origin, uint64_t seq, std::vector<uint8_t> payload);
  size_t chain_count() const;

  std::optional<std::vector<uint8_t>> read_at(uint64_t origin, uint64_t seq) const override;
  std::optional<uint64_t> latest_seq(uint64_t origin) const override;
  Rows read_range(uint64_t origin, uint64_t start, uint64_t end) const override;

 private:
  mutable std::mutex mu_;
  std::map<uint64_t, std::map<uint64_t, std::vector<uint8_t>>> chains_;
};

}  // namespace orv::query
