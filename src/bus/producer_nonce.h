// The producer nonce: a non-zero number naming this producer on every batch.
// With a nonce file it survives restarts; without one, every bus of the
// process shares one nonce.
//
// File format, version 1, exactly 9 bytes: 0x01, then the nonce as a
// little-endian u64.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "common/error.h"

namespace orv::bus {

// Reads the nonce file, or creates it (atomically, through a temporary file
// in the same directory) when it does not exist. Errors carry their text.
Result<uint64_t, std::string> load_or_create_producer_nonce(const std::filesystem::path& path);
Result<uint64_t, std::string> create_producer_nonce_file(const std::filesystem::path& path);

// Computed once per process, then returned unchanged.
uint64_t process_producer_nonce();

// Where a new bus's shards start counting the events they batch. Every
// batch is known downstream by (nonce, shard, first sequence), so two buses
// under one nonce must never count through the same numbers.
//
// Under the process nonce, the n-th bus of the process (n from 0) starts at
// n << kBusSequenceShift: each bus owns 2^44 events per shard (years of a
// shard's traffic), and the first one starts at 0. After 2^20 buses the
// ranges come round again; by then the first bus's numbers are far behind
// any consumer's window of recent ids, and a process that keeps making
// buses is not refused one.
inline constexpr unsigned kBusSequenceShift = 44;
uint64_t claim_process_sequence_base();
// Under a nonce read from a file, which earlier runs used too: the wall
// clock in nanoseconds, which no earlier run's counters can have reached
// (a shard batches fewer than one event per nanosecond), raised to at least
// kFileSequenceGap above the base this process last handed out for `nonce`.
// A raised base runs ahead of the clock by up to that gap (2^40 ns, about 18
// minutes) per bus, so a run that builds several buses under one file should
// not be followed by a restart within that time. Fails only when the
// numbers left would be fewer than the gap.
inline constexpr uint64_t kFileSequenceGap = uint64_t{1} << 40;
Result<uint64_t, std::string> claim_file_sequence_base(uint64_t nonce);
// Buses built under the process nonce so far.
uint64_t process_sequence_claims() noexcept;

}  // namespace orv::bus
