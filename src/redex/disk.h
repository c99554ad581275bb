// The disk side of a persistent channel: its directory below the manager's
// root, the manifest naming the live generation, the generation directories
// with their "dat", "idx" and "ts" files, recovery on open, the append and
// flush handles, and the switch to a new generation.
//
// Layout of a channel directory:
//   manifest        16 bytes: "REDM", version 1, generation u32 LE, 3 zero
//                   bytes, low 32 bits of XXH3-64 over bytes 0..12 (LE)
//   manifest.tmp    only while the manifest is replaced
//   lock            held (flock) by the one open RedexDisk of the channel
//   v0000000001/    a generation: dat (payloads), idx (a header and one
//                   24-byte record per entry, see index_record.h), ts (u64
//                   LE Unix nanoseconds, one per idx record)
//   v0000000001/idx+checked
//                   64 bytes: how many of the generation's first records are
//                   known good (tested by an open, or written by a run and
//                   flushed), so that the next open tests only what follows
//                   (see CheckedRun)
//   replication+epochs, replication+digests
//                   a replicated channel's epoch history and block digests
//                   (replication_history.h), kept by its replication runtime
//   v0000000001+set-aside/
//                   a generation that held records recovery could not use,
//                   moved here instead of being removed when compaction
//                   replaced it; left for the owner to look into and remove
//
// Locks: each of the three append handles and each of the three flush
// handles (duplicates of the append handles) has a mutex of its own. Appends
// run under the channel's state lock and take one append lock at a time, in
// the order dat, idx, ts; flushes take the flush locks one at a time and
// never the state lock, so a flush never blocks an append. The channel's
// segment reads "dat" through the dat append handle, under the state lock.
//
// Appends write each file at the length held here for it, with positioned
// writes on handles opened without O_APPEND: a file cut or grown from
// outside while open still gets each append's bytes where its record names
// them. Reads go through the same descriptors with positioned reads into
// buffers of their own; a read of bytes cut away from outside fails, and
// its seq is named lost, instead of ending the process.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/channel.h"
#include "common/file_io.h"
#include "redex/bytes.h"
#include "redex/entry_index.h"
#include "redex/error.h"
#include "redex/index_record.h"
#include "redex/segment.h"

namespace orv::redex {

inline constexpr size_t kTsRecordSize = 8;
inline constexpr size_t kManifestSize = 16;
inline constexpr const char* kManifestName = "manifest";
inline constexpr const char* kManifestTmpName = "manifest.tmp";
// The channel directory's lock. '+' is in no channel name: a channel named
// like a plain file beside its parent's ("jobs/lock" below "jobs") lives in
// a directory of that name.
inline constexpr const char* kLockName = "channel+lock";
// Where earlier versions kept the lock, still taken where it is a file: a
// process of such a version holding it must keep this one out.
inline constexpr const char* kEarlierLockName = "lock";
// Appended to a generation directory's name when it is set aside; '+' is in
// no channel name, so no channel's directory can be taken for one.
inline constexpr const char* kSetAsideSuffix = "+set-aside";

// Beside "idx" in a generation directory: how far its records are known good.
inline constexpr const char* kCheckedName = "idx+checked";
inline constexpr size_t kCheckedMarkSize = 64;

// The leading records of a generation's "idx" that are known good: records
// [0, count) are events holding the seqs first_seq, first_seq + 1, ..., whose
// payloads lie below dat_end and passed their checksums when they were
// tested, or were written by this system and flushed to stable storage
// before the mark naming them was written. An open tests only what follows
// them; a read tests every payload it serves. The record checks of the
// first and last of them tie the mark to the records it was written for.
struct CheckedRun {
  uint64_t count = 0;
  uint64_t first_seq = 0;
  uint64_t dat_end = 0;
  uint64_t cost = 0;  // what the events count against a byte limit
  uint32_t first_check = 0;
  uint32_t last_check = 0;
  bool operator==(const CheckedRun&) const = default;
};
// The mark's bytes: "RDXK", form 1, three zero bytes, the generation (u32),
// four zero bytes, count, first_seq, dat_end, cost (u64 each), first_check,
// last_check (u32 each), four zero bytes, then the low 32 bits of XXH3-64
// over bytes 0..60; little-endian.
std::array<uint8_t, kCheckedMarkSize> checked_mark_bytes(uint32_t generation, const CheckedRun& run);
// The run a mark names for `generation`; nothing when it is damaged, names
// another generation or no record.
std::optional<CheckedRun> parse_checked_mark(std::span<const uint8_t> bytes, uint32_t generation);
// The check an event's record ends with.
uint32_t record_check(const RedexEntry& e) noexcept;

// "v" and the generation in ten zero-padded digits.
std::string generation_dir_name(uint32_t generation);
// The generation a directory name spells ("v" and ten digits, 1 to 2^32-1).
std::optional<uint32_t> generation_of_dir_name(std::string_view name);
// The channel directory: `root` joined with each '/'-separated segment.
std::filesystem::path channel_dir(const std::filesystem::path& root, std::string_view name);

std::array<uint8_t, kManifestSize> manifest_bytes(uint32_t generation);
// The generation a manifest names; nothing when it is not valid (judged by
// its first 16 bytes).
std::optional<uint32_t> parse_manifest(std::span<const uint8_t> bytes);

// The one-permit wake-up of a background task: raising while nobody waits
// stores a permit, several raises leave one.
class Notifier {
 public:
  void raise() const { (void)ch_.try_send(uint8_t{0}); }
  asio::awaitable<void> wait() const;
  // Takes a stored permit without waiting.
  bool try_take() const { return ch_.try_receive().has_value(); }

 private:
  Channel<uint8_t> ch_{1};
};

// A stretch of "idx" recovery passed over without naming any seq lost for
// it: nothing there shows an event was appended (no record that passes its
// check, no stamp in "ts" beside it). It stays in the file as it was.
struct IgnoredRecords {
  enum class Reason : uint8_t {
    ZeroFilled,  // every byte is zero: what a crash leaves of a file the
                 // system had grown but not yet written, or a file grown
    Unreadable,  // records that fail their check or fall behind the seqs
                 // before them
  };
  std::filesystem::path file;
  uint64_t offset = 0;  // in bytes, as the file is after the open
  uint64_t length = 0;
  Reason reason = Reason::ZeroFilled;
  bool operator==(const IgnoredRecords&) const = default;
};
std::string_view ignored_reason_text(IgnoredRecords::Reason reason) noexcept;

// The bytes [pos, pos + len) of `file`, read into a buffer of their own;
// nothing when they cannot all be read (a file cut shorter, say).
std::optional<Bytes> read_exactly(fio::File& file, uint64_t pos, uint64_t len) noexcept;
// The same, fewer bytes where the file ends sooner; nothing when the read
// fails.
std::optional<Bytes> read_upto(fio::File& file, uint64_t pos, uint64_t len) noexcept;

class RedexDisk : public PayloadFile, public StampFile {
 public:
  // What recovery hands the opener besides the disk itself.
  struct Recovered {
    std::shared_ptr<RedexDisk> disk;
    EntryIndex entries;
    // What the entries count against a channel's byte limit, summed as
    // they were checked.
    uint64_t retained_cost = 0;
    // The length of the live "dat" after the open (the segment reads it
    // from the file, byte for byte).
    uint64_t dat_len = 0;
    // One per entry: those of the entries read in place are read from "ts"
    // as they are needed.
    std::optional<StampIndex> timestamps;
    // The seqs below next_seq that no entry holds, and why, ascending: the
    // events are gone, and whoever waits for them must learn so instead of
    // waiting for ever.
    std::vector<LostRange> lost;
    // The first of them found damaged or missing by this open (not named by
    // a lost record the files already held).
    std::optional<uint64_t> damaged_first;
    // The seq the next append takes: past every seq the files show was
    // given out, lost ones included, so none is given out twice.
    uint64_t next_seq = 0;
  };

  // Opens (creating when new) and recovers the channel `name` below `root`.
  // Recovery serves only what checks out and destroys nothing it cannot
  // use: records and bytes it cannot serve stay where they are, skipped, and
  // the seqs they held are named lost, where something in the files shows
  // an event held them; what shows none is passed over (ignored_at_open).
  // Only an append that never finished (the shape a crash leaves) is cut
  // away. The open holds what the channel holds plus a constant, whatever
  // size the files claim. A channel whose "idx" or "dat"
  // is missing beside data in the other is refused, and nothing is changed.
  // The thresholds are the flush request thresholds (0: none). `now_ns`
  // (the system clock when absent) stamps records whose time was never
  // written and no earlier stamp stands in for.
  static Result<Recovered, RedexError> open(const std::filesystem::path& root, std::string_view name,
                                            uint64_t count_threshold, uint64_t byte_threshold,
                                            std::optional<uint64_t> now_ns = std::nullopt);

  // Directory-level helpers.
  static Result<void, RedexError> write_manifest(const std::filesystem::path& dir, uint32_t generation);
  static bool generation_complete(const std::filesystem::path& dir, uint32_t generation);
  static Result<std::vector<uint32_t>, RedexError> list_generations(const std::filesystem::path& dir);
  static void remove_generation(const std::filesystem::path& dir, uint32_t generation);
  static void remove_stale_generations(const std::filesystem::path& dir, uint32_t live);
  // A missing file reads as empty.
  static Result<ByteHeap, RedexError> read_whole_file(const std::filesystem::path& path);
  // Exactly `count` timestamps, or none when the file is missing or holds
  // fewer whole records.
  static Result<std::optional<std::vector<uint64_t>>, RedexError> read_timestamps(const std::filesystem::path& path,
                                                                                   size_t count);

  RedexDisk(const RedexDisk&) = delete;
  RedexDisk& operator=(const RedexDisk&) = delete;
  ~RedexDisk() override;

  // The live "dat", for the channel's segment (under the channel's state
  // lock, before the dat append lock). Nothing once released.
  std::optional<Bytes> read_upto(uint64_t pos, uint64_t len) noexcept override;
  std::shared_ptr<PayloadFile> keep_open() noexcept override;
  std::optional<Bytes> read_payloads(uint64_t pos, uint64_t len) noexcept override;
  std::optional<size_t> read_stamps(uint32_t gen, uint64_t pos, size_t n, uint64_t* out) noexcept override;

  const std::filesystem::path& dir() const noexcept { return dir_; }
  std::filesystem::path generation_path() const { return dir_ / generation_dir_name(live_generation()); }
  uint32_t live_generation() const noexcept { return live_gen_.load(std::memory_order_acquire); }
  bool poisoned() const noexcept { return poisoned_.load(std::memory_order_acquire); }
  uint64_t dat_len() const noexcept { return dat_len_.load(std::memory_order_acquire); }
  uint64_t idx_len() const noexcept { return idx_len_.load(std::memory_order_acquire); }
  uint64_t ts_len() const noexcept { return ts_len_.load(std::memory_order_acquire); }
  uint64_t appends_since_sync() const noexcept { return appends_since_sync_.load(std::memory_order_acquire); }
  uint64_t bytes_since_sync() const noexcept { return bytes_since_sync_.load(std::memory_order_acquire); }
  const Notifier& sync_notifier() const noexcept { return notifier_; }
  // Whether the live generation holds records or bytes recovery left in
  // place unused: compaction then sets the generation aside instead of
  // removing it.
  bool holds_unused_records() const noexcept { return unused_records_.load(std::memory_order_acquire); }
  // The set-aside generation directories of the channel, oldest first.
  std::vector<std::filesystem::path> set_aside() const;
  // What the open passed over in "idx" without naming seqs lost, in file
  // order.
  const std::vector<IgnoredRecords>& ignored_at_open() const noexcept { return ignored_; }

  // Appends one call's records (under the channel's state lock): "dat" (not
  // touched when empty), then "idx", then "ts". A failed write cuts back
  // everything this call wrote and returns the write's error; a failed cut
  // poisons the disk side, and a poisoned one refuses every append.
  // `dat` is given in parts (the payloads), written with one gather write.
  // `at`, when given, is where the call's records begin in each file.
  struct RecordsAt {
    uint64_t dat = 0, idx = 0, ts = 0;
  };
  Result<void, RedexError> append_records(std::span<const std::span<const uint8_t>> dat,
                                          std::span<const uint8_t> idx, std::span<const uint8_t> ts,
                                          RecordsAt* at = nullptr);
  // Cuts the three files back to where an append's records began, the last
  // append, which nothing has read yet (under the channel's state lock),
  // moving the durable mark back below them first as a cut does. A failed
  // cut poisons the disk side.
  void take_back(const RecordsAt& at) noexcept;
  // Cuts "ts" and then "idx" back to the given lengths and flushes them (a
  // replica dropping a diverged tail: the records past the cut go, "dat"
  // keeps its bytes, which no record names any more and no view loses).
  // Under the channel's state lock. A failed cut poisons the disk side.
  Result<void, RedexError> cut_records(uint64_t idx_len, uint64_t ts_len);
  // Reads `out.size()` bytes of the live "idx" from `at` (under the state
  // lock, so no append writes meanwhile); false when it cannot.
  bool read_idx(uint64_t at, std::span<uint8_t> out);

  // Counts an append towards the flush thresholds; raises the notifier once
  // when one is reached.
  void request_sync(uint64_t events, uint64_t bytes) noexcept;

  // Flushes "dat", "idx" and "ts" in that order. A failure is kept: from then
  // on every flush reports it, because the system may have dropped the
  // unwritten pages and a later flush would succeed over lost data. After a
  // flush, the mark beside "idx" is moved past the records it made durable
  // while they go on as one run of events (see CheckedRun).
  Result<void, RedexError> sync();
  // The records of the live generation known good so far (the mark's run,
  // or further once the next flush writes it).
  CheckedRun checked_run() const;
  // Whether a flush would move the mark: appends completed since it was
  // last written, while the records still form one run.
  bool mark_behind() const;
  // A read found the record of `seq` unreadable: the mark stops before it,
  // for good, so that every later open tests it and names it lost again.
  void distrust_from(uint64_t seq) noexcept;

  // Gives the channel directory up (the channel was closed): every later
  // append or generation switch is refused, a later flush reports only an
  // earlier failure, and the files and the lock are closed, so another
  // manager or process may open the channel while this object lives on.
  // The caller holds the channel's state lock, so no append is writing.
  void release() noexcept;
  bool released() const noexcept { return released_.load(std::memory_order_acquire); }

  // Writes a complete new generation (idx image, dat bytes, ts image),
  // switches the manifest to it and moves the handles over; the old
  // generation is removed, or set aside when it holds records recovery left
  // unused. Any failure before the switch leaves the old
  // generation live on disk and here.
  Result<void, RedexError> switch_generation(std::span<const uint8_t> idx_image, std::span<const uint8_t> dat_bytes,
                                             std::span<const uint8_t> ts_image);

 private:
  struct Handle {
    std::mutex mu;
    fio::File file;
  };
  RedexDisk() = default;
  void rollback_truncate(const char* file_name, std::atomic<uint64_t>& counter, uint64_t len) noexcept;
  // Moves generation `g`'s directory to its set-aside name.
  void set_generation_aside(uint32_t g) noexcept;
  Result<void, RedexError> flush_one(Handle& h);
  // Under mark_mu_: extends checked_ over the records below `records` (read
  // back from "idx"), then writes the mark when it moved. A record that does
  // not continue the run closes it for the generation.
  void mark_durable_locked(uint64_t records) noexcept;
  // Under mark_mu_: writes the mark for checked_; `durable` flushes it.
  bool write_mark_locked(bool durable) noexcept;
  // Under mark_mu_: the run cut back to its first `k` records.
  bool lower_run_locked(uint64_t k) noexcept;

  std::filesystem::path dir_;
  fio::File lock_;
  fio::File earlier_lock_;
  Handle dat_, idx_, ts_;
  Handle dat_flush_, idx_flush_, ts_flush_;
  std::atomic<uint64_t> dat_len_{0}, idx_len_{0}, ts_len_{0};
  uint64_t count_threshold_ = 0;
  uint64_t byte_threshold_ = 0;
  std::atomic<uint64_t> appends_since_sync_{0};
  std::atomic<uint64_t> bytes_since_sync_{0};
  std::atomic<uint32_t> live_gen_{1};
  std::atomic<bool> poisoned_{false};
  std::atomic<bool> released_{false};
  std::atomic<bool> flush_failed_{false};
  std::atomic<bool> unused_records_{false};
  std::mutex flush_failure_mu_;
  std::string flush_failure_;  // the first failure's text
  std::vector<IgnoredRecords> ignored_;
  Notifier notifier_;
  // The known-good run of the live generation, and the mark beside "idx".
  // Taken before the handle locks where both are held.
  mutable std::mutex mark_mu_;
  CheckedRun checked_;
  bool run_open_ = false;     // the generation's records so far are one run
  uint64_t marked_count_ = 0;  // the run the mark file names
  uint64_t idx_base_ = 0;
  fio::File idx_reader_, mark_file_;  // of the live generation, opened when needed
  // Counts cuts of "idx": a flush that saw another count does not move the mark.
  std::atomic<uint64_t> cuts_{0};
};

}  // namespace orv::redex
