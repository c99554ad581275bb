// What a member of a replication group keeps about its own log so that a
// check against a leader costs what differs, never a pass over the log:
//
// - its epoch history: for each leadership whose events the log holds, the
//   leadership (epoch and leader node) and the first seq it wrote. Two logs
//   whose histories name the same leadership for a seq hold the same event
//   there (a leadership writes one sequence), so comparing histories tells
//   where two logs may part without reading them;
// - block digests: a digest of each block of events, summed as the log
//   grows (each event read once), so the digest of any range costs at most
//   two partial blocks of reads.
//
// Both live beside a persistent channel's files ("replication+epochs" and
// "replication+digests": '+' is in no channel name, so no channel's
// directory can take these names) and in memory for a channel kept there.
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "redex/sync_window.h"

namespace orv::redex {

class RedexFile;

inline constexpr const char* kEpochsFileName = "replication+epochs";
inline constexpr const char* kDigestsFileName = "replication+digests";
inline constexpr uint64_t kDigestBlock = 1024;

// Epoch 0 in a history stands for events whose leadership this node does
// not know (written before it kept a history, or taken from a leader that
// tells none): they agree with nothing.

// Every seq below the result is held by both logs under the same known
// leadership (`a_len` and `b_len`: the logs' next seqs).
uint64_t histories_agree_to(std::span<const EpochStart> a, uint64_t a_len, std::span<const EpochStart> b,
                            uint64_t b_len);

class EpochHistory {
 public:
  // `dir`: the channel's directory (nothing: kept in memory only). `tail`:
  // the log's next seq; entries past it are dropped. A log that holds
  // events but no history starts with one unknown entry.
  EpochHistory(std::optional<std::filesystem::path> dir, uint64_t first_seq, uint64_t tail);

  std::vector<EpochStart> entries() const;
  // The entries in force for the seqs [from, to) (the one covering `from`
  // first).
  std::vector<EpochStart> covering(uint64_t from, uint64_t to) const;
  // The highest epoch named, and the leadership of the event before `tail`.
  uint64_t highest_epoch() const;
  uint64_t epoch_before(uint64_t tail) const;

  // A leadership writes from `start` on. Saved before it returns (false:
  // it could not be, and the leadership must not be taken).
  bool begin(const EpochStart& lead);
  // The log was cut back to `seq`.
  void cut(uint64_t seq);
  // The leader's entries for the seqs [from, to) this log takes now (its
  // log below `from` already matches the leader's). None from a leader
  // that tells none: those events are of an unknown leadership here.
  // Saved before it returns when it changed anything (false: failed).
  bool adopt(std::span<const EpochStart> leader, uint64_t from, uint64_t to);

 private:
  bool save_locked();
  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  std::vector<EpochStart> entries_;
};

// The mix of one event that a block digest sums.
uint64_t event_digest(uint64_t seq, std::span<const uint8_t> payload) noexcept;

class BlockDigests {
 public:
  // Loads the saved sums (those the log still holds, whole and checked).
  BlockDigests(std::optional<std::filesystem::path> dir, uint64_t tail);

  // Sums up to `max_blocks` more complete blocks of what `file` holds
  // below `tail`; whether any is left to sum. Blocking (reads the channel).
  bool extend(RedexFile& file, uint64_t tail, uint64_t max_blocks);
  // The summed digest of the events held in [from, to). Blocking.
  uint64_t digest(RedexFile& file, uint64_t from, uint64_t to);
  // The log was cut back to `seq`: the sums of blocks reaching past it go.
  void cut(uint64_t seq);
  uint64_t covered() const;  // seqs below this are summed

 private:
  // The sum over [0, k * kDigestBlock), when summed.
  std::optional<uint64_t> prefix_at_block(uint64_t k) const;
  uint64_t sum_events(RedexFile& file, uint64_t from, uint64_t to);
  void append_saved(uint64_t value);

  const std::optional<std::filesystem::path> path_;
  mutable std::mutex mu_;
  std::mutex extend_mu_;
  // prefix_[k]: the sum over [0, k * kDigestBlock); prefix_[0] = 0.
  std::vector<uint64_t> prefix_{0};
  uint64_t cuts_ = 0;  // raised by every cut: a sum read before one is stale
  bool save_failed_ = false;
};

}  // namespace orv::redex
