#include "redex/file.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <span>
#include <vector>

#include "common/le.h"
#include "redex/sync_window.h"

namespace orv::redex {
namespace {

// A closed channel with at most this many index entries read in place holds
// them in memory (24 bytes each) and lets its "idx" descriptor go; a longer
// one keeps reading them from the file.
constexpr size_t kIndexHeldOnClose = size_t(1) << 20;

// A replica gets its leader's events in sync windows, and a window carries
// any one event only up to its hard ceiling: a bigger one, once taken, could
// never reach a replica, and the group would stall behind it (or, in
// memory, skip past it).
constexpr uint64_t kMaxReplicatedPayload = kSyncDefaultBudget - kSyncEventOverhead;

Result<void, RedexError> fits_a_sync_window(uint64_t size) {
  if (size > kMaxReplicatedPayload) return fail(RedexError::payload_too_large(size, kMaxReplicatedPayload));
  return {};
}

// Ends an admitted append's turn at the gate however the append ends: one
// that fails after its admission must not keep its room under the gate.
struct AdmissionEnd {
  AppendGate* gate;
  ~AdmissionEnd() {
    if (gate) gate->admission_ended();
  }
};

// A thread's buffers for the records of a batch append.
struct AppendScratch {
  // What a batch larger than this leaves behind is given back.
  static constexpr size_t kKeepBytes = 64 * 1024;
  std::vector<std::span<const uint8_t>> dat;
  std::unique_ptr<uint8_t[]> bytes;
  size_t capacity = 0;

  // Room for `n` bytes, not cleared.
  uint8_t* records(size_t n) {
    if (n > capacity) {
      bytes.reset(new uint8_t[n]);
      capacity = n;
    }
    return bytes.get();
  }
  void release_if_large() {
    if (capacity > kKeepBytes) {
      bytes.reset();
      capacity = 0;
    }
    if (dat.capacity() * sizeof(dat[0]) > kKeepBytes) std::vector<std::span<const uint8_t>>().swap(dat);
  }
};

constexpr uint64_t kU64Max = std::numeric_limits<uint64_t>::max();
constexpr uint64_t kU32Max = std::numeric_limits<uint32_t>::max();

uint64_t add_sat(uint64_t a, uint64_t b) { return a > kU64Max - b ? kU64Max : a + b; }

void store_u64(uint8_t* p, uint64_t v) { le::put64(p, v); }

}  // namespace

RedexFile::RedexFile(Parts parts)
    : config_(std::move(parts.config)),
      name_(std::move(parts.name)),
      clock_(parts.clock ? std::move(parts.clock) : Clock::system()),
      next_seq_(parts.next_seq),
      segment_(std::move(parts.segment)),
      index_(std::move(parts.index)),
      timestamps_(std::move(parts.timestamps)),
      disk_(std::move(parts.disk)),
      lost_(std::move(parts.lost)) {
  if (parts.damaged_first) damaged_first_.store(*parts.damaged_first, std::memory_order_relaxed);
  if (parts.retained_cost) {
    retained_cost_ = *parts.retained_cost;
  } else {
    for (const auto& e : index_) retained_cost_ += entry_cost(e);
  }
}

RedexFile::~RedexFile() {
  stop_.cancel();
  // The files and the directory lock go with the channel, as at a close
  // (without its flush), not when the flush task next wakes and lets its
  // hold go: an open of the channel right after must not find it held.
  if (disk_) disk_->release();
}

uint64_t RedexFile::now_ns() const noexcept { return clock_->wall_ns(); }

void RedexFile::set_append_gate(std::shared_ptr<AppendGate> gate) {
  std::lock_guard<std::mutex> lock(gate_mu_);
  gate_ = std::move(gate);
  has_gate_.store(gate_ != nullptr, std::memory_order_release);
}

std::shared_ptr<AppendGate> RedexFile::gate() const {
  if (!has_gate_.load(std::memory_order_acquire)) return nullptr;
  std::lock_guard<std::mutex> lock(gate_mu_);
  return gate_;
}

Result<void, RedexError> RedexFile::lease_held_after_write(AppendGate* gate, const RedexDisk::RecordsAt* at) {
  if (!gate) return {};
  // The lease was checked before the write; a stall since (the process
  // stopped, the machine frozen) may have outlasted it, and another node
  // may lead by now and have given these seqs to events of its own. Nothing
  // has read the records yet: they are taken back, and the append is
  // refused as one that found its lease run out.
  auto held = gate->still_admitted();
  if (!held && disk_ && at) disk_->take_back(*at);
  return held;
}

Result<uint64_t, RedexError> RedexFile::append(std::span<const uint8_t> payload) {
  if (is_closed()) return fail(RedexError::closed());
  auto gate = this->gate();
  if (gate) {
    if (auto fits = fits_a_sync_window(payload.size()); !fits) return fail(std::move(fits.error()));
    if (auto admitted = gate->admit(1); !admitted) return fail(std::move(admitted.error()));
  }
  const AdmissionEnd admission{gate.get()};
  uint32_t word = checksum_word(payload);
  uint64_t now = now_ns();
  std::lock_guard<std::mutex> lock(mu_);
  // Again under the lock: a close that ran while this call waited has given
  // the files up, and nothing may be written to them any more.
  if (is_closed()) return fail(RedexError::closed());
  if (gate) {
    if (auto held = gate->still_admitted(); !held) return fail(std::move(held.error()));
  }
  uint64_t heap = segment_.heap_len();
  uint64_t n = payload.size();
  if (add_sat(heap, n) > heap_limit_) {
    return fail(RedexError::payload_too_large(n, heap > heap_limit_ ? 0 : heap_limit_ - heap));
  }
  uint64_t offset = add_sat(segment_.base(), heap);
  if (offset > kU32Max) return fail(RedexError::segment_offset_overflow(offset));
  uint64_t seq = next_seq_.load(std::memory_order_relaxed);
  if (seq == kU64Max) return fail(RedexError::seq_exhausted(seq, 1));
  RedexEntry entry{seq, static_cast<uint32_t>(offset), static_cast<uint32_t>(n), word};
  next_seq_.store(seq + 1, std::memory_order_release);
  if (disk_) {
    uint8_t idx[kIdxRecordSize];
    uint8_t ts[kTsRecordSize];
    encode_idx_record(entry, idx);
    store_u64(ts, now);
    std::span<const uint8_t> dat[1] = {payload};
    RedexDisk::RecordsAt at;
    auto r = disk_->append_records(dat, idx, ts, &at);
    if (r) r = lease_held_after_write(gate.get(), &at);
    if (!r) {
      next_seq_.store(seq, std::memory_order_release);
      return fail(std::move(r.error()));
    }
    disk_->request_sync(1, n + kIdxRecordSize + kTsRecordSize);
  } else if (auto held = lease_held_after_write(gate.get(), nullptr); !held) {
    next_seq_.store(seq, std::memory_order_release);
    return fail(std::move(held.error()));
  }
  segment_.append(payload);
  index_.reserve_more(1);
  timestamps_.reserve_more(1);
  index_.push_back(entry);
  timestamps_.push_back(now);
  retained_cost_ += entry_cost(entry);
  if (!tails_.empty()) deliver_locked(RedexEvent{Bytes::copy_of(payload), entry});
  check_retention_locked(now);
  if (gate) gate->appended(seq + 1);
  return seq;
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_batch(const std::vector<Bytes>& payloads) {
  return append_batch_impl(payloads, std::nullopt);
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_batch_expecting(const std::vector<Bytes>& payloads,
                                                                              uint64_t expected) {
  return append_batch_impl(payloads, expected);
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_replicated(const std::vector<Bytes>& payloads,
                                                                         uint64_t expected) {
  return append_batch_impl(payloads, expected, false);
}

Result<std::optional<uint64_t>, RedexError> RedexFile::append_batch_impl(const std::vector<Bytes>& payloads,
                                                                         std::optional<uint64_t> expected, bool gated) {
  if (is_closed()) return fail(RedexError::closed());
  if (payloads.empty()) return std::optional<uint64_t>();
  auto gate = this->gate();
  if (gate && gated) {
    for (const auto& p : payloads) {
      if (auto fits = fits_a_sync_window(p.size()); !fits) return fail(std::move(fits.error()));
    }
    if (auto admitted = gate->admit(payloads.size()); !admitted) return fail(std::move(admitted.error()));
  }
  const AdmissionEnd admission{gate && gated ? gate.get() : nullptr};
  std::lock_guard<std::mutex> lock(mu_);
  if (is_closed()) return fail(RedexError::closed());
  if (gate && gated) {
    if (auto held = gate->still_admitted(); !held) return fail(std::move(held.error()));
  }
  uint64_t now = now_ns();
  uint64_t first = next_seq_.load(std::memory_order_relaxed);
  if (expected && *expected != first) return fail(RedexError::seq_mismatch(*expected, first));
  uint64_t total = 0;
  for (const auto& p : payloads) total = add_sat(total, p.size());
  uint64_t heap = segment_.heap_len();
  if (add_sat(heap, total) > heap_limit_) {
    return fail(RedexError::payload_too_large(total, heap > heap_limit_ ? 0 : heap_limit_ - heap));
  }
  uint64_t end = add_sat(add_sat(segment_.base(), heap), total);
  if (end > kU32Max) return fail(RedexError::segment_offset_overflow(end));
  size_t count = payloads.size();
  if (count > kU64Max - first) return fail(RedexError::seq_exhausted(first, count));
  next_seq_.store(first + count, std::memory_order_release);

  // The entries go straight into the index (readers take the state lock,
  // so none sees them before the call ends) and come out again when the
  // files refuse them.
  const size_t before = index_.size();
  index_.reserve_more(count);
  timestamps_.reserve_more(count);
  RedexEntry* entries = index_.extend(count);
  uint64_t offset = segment_.base() + heap;
  uint64_t cost = 0;
  // Event i's entry, put in its place in the index; the retention cost it
  // adds is counted as it is made.
  auto make_entry = [&](size_t i) {
    const std::span<const uint8_t> p = payloads[i].span();
    const RedexEntry e{first + i, static_cast<uint32_t>(offset), static_cast<uint32_t>(p.size()), checksum_word(p)};
    entries[i] = e;
    offset += p.size();
    cost += entry_cost(e);
    return e;
  };
  if (disk_) {
    // Scratch of this thread's, kept between appends: a batch of small
    // events should not pay for three fresh buffers each time. Each event's
    // entry, records and payload part are made in one pass.
    thread_local AppendScratch scratch;
    scratch.dat.resize(count);
    uint8_t* idx = scratch.records(count * (kIdxRecordSize + kTsRecordSize));
    uint8_t* ts = idx + count * kIdxRecordSize;
    for (size_t i = 0; i < count; ++i) {
      encode_idx_record(make_entry(i), idx + i * kIdxRecordSize);
      store_u64(ts + i * kTsRecordSize, now);
      scratch.dat[i] = payloads[i].span();
    }
    RedexDisk::RecordsAt at;
    auto r = disk_->append_records(scratch.dat, std::span<const uint8_t>(idx, count * kIdxRecordSize),
                                   std::span<const uint8_t>(ts, count * kTsRecordSize), &at);
    scratch.release_if_large();
    if (r) r = lease_held_after_write(gate && gated ? gate.get() : nullptr, &at);
    if (!r) {
      index_.resize(before);
      next_seq_.store(first, std::memory_order_release);
      return fail(std::move(r.error()));
    }
    disk_->request_sync(count, total + count * (kIdxRecordSize + kTsRecordSize));
  } else {
    for (size_t i = 0; i < count; ++i) make_entry(i);
    if (auto held = lease_held_after_write(gate && gated ? gate.get() : nullptr, nullptr); !held) {
      index_.resize(before);
      next_seq_.store(first, std::memory_order_release);
      return fail(std::move(held.error()));
    }
  }

  timestamps_.append(count, now);
  if (segment_.on_file()) {
    segment_.append_on_file(total);
  } else {
    for (size_t i = 0; i < count; ++i) segment_.append(payloads[i].span());
  }
  retained_cost_ += cost;
  if (!tails_.empty()) {
    for (size_t i = 0; i < count; ++i) {
      // A replicated event's payload shares the buffer of the whole window
      // it came in: a tail holding it would keep all of that alive.
      Bytes payload = gated ? payloads[i] : Bytes::copy_of(payloads[i].span());
      deliver_locked(RedexEvent{std::move(payload), index_[before + i]});
    }
  }
  check_retention_locked(now);
  if (gate) gate->appended(first + count);
  return std::optional<uint64_t>(first);
}

bool RedexFile::room_prepared(size_t bytes) {
  std::lock_guard<std::mutex> lock(mu_);
  return segment_.prepared(bytes);
}

void RedexFile::prepare_room(size_t bytes) {
  if (is_closed()) return;
  std::lock_guard<std::mutex> lock(mu_);
  segment_.prepare(bytes);
}

Result<void, RedexError> RedexFile::truncate_from(uint64_t seq) {
  if (is_closed()) return fail(RedexError::closed());
  std::lock_guard<std::mutex> lock(mu_);
  if (next_seq_.load(std::memory_order_relaxed) <= seq) return {};
  const size_t keep = index_.lower_bound(seq);
  // The records cut from the files are read no more where they lie.
  index_.hold_from(keep);
  uint64_t cut = segment_.logical_end();
  for (size_t i = keep; i < index_.size(); ++i) {
    if (!index_[i].is_inline()) {
      cut = index_[i].payload_offset;
      break;
    }
  }
  const uint64_t base = segment_.base();
  bool cut_in_place = false;
  // The stamps kept, when the channel is rewritten: those read from "ts"
  // are read from the generation the rewrite replaces.
  std::optional<std::vector<uint64_t>> held_stamps;
  if (disk_) {
    // The records past the cut go where the files allow it; "dat" keeps the
    // dropped payloads' bytes, unnamed, so a read still holding a view of
    // them keeps its bytes. Otherwise the channel is rewritten.
    if (auto r = cut_records_locked(seq); !r) return fail(std::move(r.error()));
    else cut_in_place = *r;
    if (!cut_in_place) {
      held_stamps = timestamps_.copy(0, keep);
      if (!held_stamps) return fail(RedexError::io("truncate_from: the live ts file cannot be read"));
      // The generation keeps what recovery named lost below the cut: its
      // base is the first seq either an event or a lost record holds.
      uint64_t first = keep > 0 ? index_[0].seq : seq;
      if (!lost_.empty()) first = std::min(first, lost_.front().first);
      if (auto r =
              write_generation_locked(0, keep, std::min(first, seq), seq, base, cut, kPoisonedText, "truncate_from");
          !r) {
        return r;
      }
    }
  }
  if (!cut_in_place) segment_.cut_to(cut);
  for (size_t i = keep; i < index_.size(); ++i) retained_cost_ -= std::min(retained_cost_, entry_cost(index_[i]));
  index_.resize(keep);
  if (held_stamps) {
    timestamps_ = std::move(*held_stamps);
  } else {
    timestamps_.resize(std::min(keep, timestamps_.size()));
  }
  next_seq_.store(seq, std::memory_order_release);
  {
    // The seqs from the cut on are the leader's to give again.
    std::lock_guard<std::mutex> hold(lost_mu_);
    std::erase_if(lost_, [&](const LostRange& r) { return r.first >= seq; });
    if (!lost_.empty() && lost_.back().end() > seq) lost_.back().count = seq - lost_.back().first;
    if (damaged_first_.load(std::memory_order_relaxed) >= seq) damaged_first_.store(kNoDamage, std::memory_order_release);
  }
  for (auto& t : tails_) {
    // A full queue keeps the news for its end: the reader must not take a
    // quiet end for "nothing more".
    if (t.push(RedexError::lagged()) == TailSender::Push::Full) t.mark_lagged();
    t.finish();
  }
  tails_.clear();
  return {};
}

Result<bool, RedexError> RedexFile::cut_records_locked(uint64_t seq) {
  if (disk_->holds_unused_records() || disk_->poisoned()) return false;
  const uint64_t idx_len = disk_->idx_len();
  uint8_t header[kIdxHeaderSize];
  // Only a current-form "idx" of whole records in seq order, its stamps
  // one each, is cut in place.
  if (idx_len < kIdxHeaderSize || (idx_len - kIdxHeaderSize) % kIdxRecordSize != 0) return false;
  if (!disk_->read_idx(0, header) || !parse_idx_header(header)) return false;
  const uint64_t records = (idx_len - kIdxHeaderSize) / kIdxRecordSize;
  if (disk_->ts_len() != records * kTsRecordSize) return false;
  // From the end back to the last record below the cut: reads what goes.
  constexpr uint64_t kChunk = 256;
  std::vector<uint8_t> buf;
  uint64_t keep = records;
  for (bool found = false; !found && keep > 0;) {
    const uint64_t n = std::min(keep, kChunk);
    buf.resize(n * kIdxRecordSize);
    if (!disk_->read_idx(idx_record_offset(keep - n), buf)) return false;
    for (uint64_t i = n; i-- > 0;) {
      const IdxRecord rec = decode_idx_record(buf.data() + i * kIdxRecordSize);
      uint64_t first = 0, end = 0;
      switch (rec.form) {
        case IdxRecord::Form::Event:
        case IdxRecord::Form::Unverified:
          first = rec.entry.seq;
          end = first + 1;
          break;
        case IdxRecord::Form::Lost:
          first = rec.lost.first;
          end = rec.lost.end();
          break;
        case IdxRecord::Form::Corrupt:
          return false;
      }
      if (first >= seq) {
        --keep;
        continue;
      }
      if (end > seq) return false;  // a lost range across the cut
      found = true;
      break;
    }
  }
  if (auto r = disk_->cut_records(idx_record_offset(keep), keep * kTsRecordSize); !r) return fail(std::move(r.error()));
  return true;
}

Result<void, RedexError> RedexFile::append_replicated_lost(const LostRange& range) {
  if (is_closed()) return fail(RedexError::closed());
  if (range.count == 0) return {};
  auto gate = this->gate();
  std::lock_guard<std::mutex> lock(mu_);
  if (is_closed()) return fail(RedexError::closed());
  const uint64_t first = next_seq_.load(std::memory_order_relaxed);
  if (range.first != first) return fail(RedexError::seq_mismatch(range.first, first));
  if (range.count > kU64Max - first) return fail(RedexError::seq_exhausted(first, range.count));
  if (disk_) {
    // One lost record per 2^32-1 seqs, each with a stamp, as recovery
    // writes them; "dat" is not touched.
    const uint64_t now = now_ns();
    std::vector<uint8_t> idx, ts;
    for (uint64_t at = first, end = first + range.count; at < end;) {
      const auto n = static_cast<uint32_t>(std::min<uint64_t>(end - at, kU32Max));
      uint8_t rec[kIdxRecordSize];
      uint8_t t[kTsRecordSize];
      encode_lost_record(at, n, range.reason, rec);
      store_u64(t, now);
      idx.insert(idx.end(), rec, rec + kIdxRecordSize);
      ts.insert(ts.end(), t, t + kTsRecordSize);
      at += n;
    }
    if (auto r = disk_->append_records({}, idx, ts); !r) return fail(std::move(r.error()));
    disk_->request_sync(0, idx.size() + ts.size());
  }
  next_seq_.store(first + range.count, std::memory_order_release);
  {
    std::lock_guard<std::mutex> hold(lost_mu_);
    if (!lost_.empty() && lost_.back().reason == range.reason && lost_.back().end() == first) {
      lost_.back().count += range.count;
    } else {
      lost_.push_back(LostRange{first, range.count, range.reason});
    }
  }
  if (gate) gate->appended(first + range.count);
  return {};
}

void RedexFile::deliver_locked(const RedexEvent& event) {
  size_t keep = 0;
  for (size_t i = 0; i < tails_.size(); ++i) {
    TailSender& t = tails_[i];
    bool stays = true;
    if (event.seq() >= t.from_seq()) {
      switch (t.push(event)) {
        case TailSender::Push::Ok:
          break;
        case TailSender::Push::Closed:
          stays = false;
          break;
        case TailSender::Push::Full:
          // Cut off; the consumer learns why now if a slot has freed, else at its end.
          if (t.push(RedexError::lagged()) == TailSender::Push::Full) t.mark_lagged();
          t.finish();
          stays = false;
          break;
      }
    }
    if (stays) {
      if (keep != i) tails_[keep] = std::move(t);
      ++keep;
    }
  }
  tails_.erase(tails_.begin() + static_cast<std::ptrdiff_t>(keep), tails_.end());
}

uint64_t RedexFile::next_seq() {
  std::lock_guard<std::mutex> lock(mu_);
  return next_seq_.load(std::memory_order_relaxed);
}

uint64_t RedexFile::len() {
  std::lock_guard<std::mutex> lock(mu_);
  return index_.size();
}

std::vector<RedexEvent> RedexFile::read_range(uint64_t start, uint64_t end) {
  std::vector<RedexEvent> out;
  if (end <= start) return out;
  std::lock_guard<std::mutex> lock(mu_);
  size_t lo = index_.lower_bound(start);
  size_t hi = index_.lower_bound(end);
  out.reserve(hi - lo);
  for (size_t i = lo; i < hi; ++i) {
    const RedexEntry e = index_[i];
    if (auto ev = segment_.read_entry(e)) {
      out.push_back(std::move(*ev));
    } else {
      name_unreadable_locked(e);
    }
  }
  return out;
}

void RedexFile::visit_range(uint64_t start, uint64_t end, const std::function<void(const RedexEvent&)>& visit) {
  if (end <= start) return;
  std::lock_guard<std::mutex> lock(mu_);
  const size_t hi = index_.lower_bound(end);
  for (size_t i = index_.lower_bound(start); i < hi; ++i) {
    const RedexEntry e = index_[i];
    if (auto ev = segment_.read_entry(e)) {
      visit(*ev);
    } else {
      name_unreadable_locked(e);
    }
  }
}

void RedexFile::name_unreadable_locked(const RedexEntry& e) {
  LossReason why = LossReason::PayloadCorrupt;
  if (!e.is_inline()) {
    const uint64_t end = uint64_t(e.payload_offset) + e.payload_len;
    if (e.payload_offset == UINT32_MAX && e.payload_len == 0 && e.checksum_word == 0) {
      why = LossReason::RecordCorrupt;  // how the index shows a record changed since the open
    } else if (e.payload_offset < segment_.base() || end > segment_.logical_end()) {
      why = LossReason::PayloadMissing;
    }
  }
  // The open trusted this record on the mark; the next one must not.
  if (disk_) disk_->distrust_from(e.seq);
  std::lock_guard<std::mutex> lock(lost_mu_);
  auto it = std::upper_bound(lost_.begin(), lost_.end(), e.seq,
                             [](uint64_t s, const LostRange& r) { return s < r.end(); });
  if (it != lost_.end() && it->first <= e.seq) return;  // named already
  for (uint64_t d = damaged_first_.load(std::memory_order_relaxed);
       e.seq < d && !damaged_first_.compare_exchange_weak(d, e.seq, std::memory_order_relaxed);) {
  }
  found_by_reads_.fetch_add(1, std::memory_order_release);
  if (it != lost_.begin() && std::prev(it)->reason == why && std::prev(it)->end() == e.seq) {
    ++std::prev(it)->count;
    if (it != lost_.end() && it->reason == why && it->first == e.seq + 1) {
      std::prev(it)->count += it->count;
      lost_.erase(it);
    }
    return;
  }
  if (it != lost_.end() && it->reason == why && it->first == e.seq + 1) {
    it->first = e.seq;
    ++it->count;
    return;
  }
  lost_.insert(it, LostRange{e.seq, 1, why});
}

std::optional<uint64_t> RedexFile::lost_at_open(uint64_t start, uint64_t end) const {
  std::lock_guard<std::mutex> lock(lost_mu_);
  // The first range that ends past `start`.
  auto it = std::upper_bound(lost_.begin(), lost_.end(), start,
                             [](uint64_t s, const LostRange& r) { return s < r.end(); });
  if (it == lost_.end()) return std::nullopt;
  uint64_t seq = std::max(start, it->first);
  if (seq >= end) return std::nullopt;
  return seq;
}

std::vector<LostRange> RedexFile::recovery_losses() const {
  std::lock_guard<std::mutex> lock(lost_mu_);
  return lost_;
}

uint64_t RedexFile::lost_at_open_count() const noexcept {
  std::lock_guard<std::mutex> lock(lost_mu_);
  uint64_t n = 0;
  for (const LostRange& r : lost_) n = add_sat(n, r.count);
  return n;
}

RedexTail RedexFile::tail(uint64_t from_seq) {
  auto [queue, rx] = make_tail_queue(config_.tail_capacity);
  TailSender tx(queue, from_seq);
  uint64_t capacity = std::max<uint64_t>(config_.tail_capacity, 1);
  std::optional<RedexError> refusal;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (is_closed()) {
      refusal = RedexError::closed();
    } else if (index_.empty() ? from_seq < next_seq_.load(std::memory_order_relaxed) : index_.front().seq > from_seq) {
      refusal = RedexError::lagged();
    } else {
      size_t lo = index_.lower_bound(from_seq);
      if (index_.size() - lo > capacity) refusal = RedexError::lagged();
      for (size_t i = lo; !refusal && i < index_.size(); ++i) {
        auto ev = segment_.read_entry(index_[i]);
        if (!ev) name_unreadable_locked(index_[i]);
        if (ev && tx.push(std::move(*ev)) != TailSender::Push::Ok) refusal = RedexError::lagged();
      }
      if (!refusal) tails_.push_back(std::move(tx));
    }
  }
  if (refusal) {
    (void)tx.push(std::move(*refusal));
    tx.finish();
  }
  return std::move(rx);
}

size_t RedexFile::tail_count() {
  std::lock_guard<std::mutex> lock(mu_);
  return tails_.size();
}

Result<void, RedexError> RedexFile::skip_to(uint64_t target) {
  if (is_closed()) return fail(RedexError::closed());
  if (disk_) return fail(RedexError::channel("skip_to not supported on persistent files in v1"));
  std::lock_guard lock(mu_);
  if (next_seq_.load(std::memory_order_acquire) >= target) return {};
  // Every retained seq is below next_seq, so below target: all of it goes.
  index_ = {};
  timestamps_ = {};
  segment_.evict_prefix(segment_.logical_end());
  retained_cost_ = 0;
  next_seq_.store(target, std::memory_order_release);
  return {};
}

Result<void, RedexError> RedexFile::sync() {
  if (disk_) {
    if (auto r = disk_->sync(); !r) return r;
  }
  if (auto failed = retention_failure()) {
    return fail(RedexError::io("retention could not drop the oldest events (" + failed->to_string() +
                               "); the channel holds more than its limits allow"));
  }
  return {};
}

void RedexFile::enforce_retention() {
  // One pass at a time (the background task and a replica's runtime both
  // call this), so the outcome kept is the latest pass's.
  std::lock_guard<std::mutex> pass(retention_pass_mu_);
  auto r = enforce_retention_checked();
  std::lock_guard<std::mutex> lock(retention_failure_mu_);
  if (r) {
    retention_failure_.reset();
  } else {
    retention_failure_ = std::move(r.error());
  }
}

std::optional<RedexError> RedexFile::retention_failure() const {
  std::lock_guard<std::mutex> lock(retention_failure_mu_);
  return retention_failure_;
}

Result<void, RedexError> RedexFile::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return {};
  {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& t : tails_) {
      (void)t.push(RedexError::closed());  // a full queue misses it; close never waits
      t.finish();
    }
    tails_.clear();
  }
  stop_.cancel();
  auto flushed = sync();
  if (disk_) {
    // The directory lock goes with the close, not with the last reference:
    // a closed channel accepts nothing, and another manager or process
    // may take it over while handles on this one still exist.
    std::lock_guard<std::mutex> lock(mu_);
    segment_.keep_readable();
    index_.keep_readable(kIndexHeldOnClose);
    disk_->release();
  }
  return flushed;
}

void RedexFile::check_retention_locked(uint64_t now) {
  if (!config_.trim_on_append || !config_.has_retention()) return;
  bool crossed = (config_.retention_max_events && index_.size() > *config_.retention_max_events) ||
                 (config_.retention_max_bytes && retained_cost_ > *config_.retention_max_bytes);
  if (!crossed && config_.retention_max_age_ns && !timestamps_.empty()) {
    uint64_t age = *config_.retention_max_age_ns;
    uint64_t cutoff = now > age ? now - age : 0;
    crossed = timestamps_.front() < cutoff;
  }
  if (crossed) retention_notify_.raise();
}

Result<void, RedexError> RedexFile::enforce_retention_checked() {
  if (!config_.has_retention()) return {};
  uint64_t now = now_ns();
  std::lock_guard<std::mutex> lock(mu_);
  size_t n = index_.size();
  size_t drop = 0;
  if (config_.retention_max_events && n > *config_.retention_max_events) {
    drop = std::max<size_t>(drop, n - static_cast<size_t>(*config_.retention_max_events));
  }
  if (config_.retention_max_bytes) {
    uint64_t sum = 0;
    for (size_t i = n; i-- > 0;) {
      sum = add_sat(sum, entry_cost(index_[i]));
      if (sum > *config_.retention_max_bytes) {
        drop = std::max(drop, i + 1);
        break;
      }
    }
  }
  if (config_.retention_max_age_ns && !timestamps_.empty() && now > 0) {
    uint64_t age = *config_.retention_max_age_ns;
    uint64_t cutoff = now > age ? now - age : 0;
    auto last = timestamps_.last_below(cutoff);
    if (!last) return fail(RedexError::io("enforce_retention: the live ts file cannot be read"));
    if (*last) drop = std::max(drop, **last + 1);
  }
  if (drop == 0) return {};
  uint64_t dat_base = segment_.logical_end();
  for (size_t i = drop; i < n; ++i) {
    if (!index_[i].is_inline()) {
      dat_base = index_[i].payload_offset;
      break;
    }
  }
  size_t from = std::min(drop, n);
  // Copied before the switch: the stamps read from "ts" are read from the
  // generation the compaction replaces.
  auto kept_ts = timestamps_.copy(from, timestamps_.size());
  if (!kept_ts) return fail(RedexError::io("compact_to: the live ts file cannot be read"));
  if (disk_) {
    if (auto r = compact_to_locked(drop, dat_base); !r) return r;
  }
  std::vector<RedexEntry> kept = index_.copy(from, index_.size());
  if (disk_) {
    for (auto& e : kept) {
      if (!e.is_inline()) e.payload_offset = e.payload_offset > dat_base ? static_cast<uint32_t>(e.payload_offset - dat_base) : 0;
    }
  }
  index_ = std::move(kept);
  timestamps_ = std::move(*kept_ts);
  segment_.evict_prefix(dat_base);
  if (disk_) segment_.set_base(0);
  retained_cost_ = 0;
  for (const auto& e : index_) retained_cost_ += entry_cost(e);
  return {};
}

Result<void, RedexError> RedexFile::compact_to_locked(size_t drop, uint64_t dat_base) {
  size_t from = std::min(drop, index_.size());
  const uint64_t next = next_seq_.load(std::memory_order_relaxed);
  // The new generation starts at the first kept seq (at next_seq when none
  // is kept), so seqs never go back however much is dropped.
  const uint64_t base = from < index_.size() ? index_[from].seq : next;
  return write_generation_locked(from, index_.size(), base, next, dat_base, segment_.logical_end(),
                                 kPoisonedCompactText, "compact_to");
}

Result<void, RedexError> RedexFile::write_generation_locked(size_t from, size_t to, uint64_t base, uint64_t next,
                                                            uint64_t dat_base, uint64_t dat_end,
                                                            std::string_view poisoned_text, std::string_view what) {
  size_t kept_count = to - from;
  size_t kept_ts = std::min(to, timestamps_.size()) - std::min(from, timestamps_.size());
  if (disk_->poisoned()) return fail(RedexError::io(std::string(poisoned_text)));
  if (kept_count != kept_ts) {
    return fail(RedexError::io(std::string(what) + ": index/timestamp length mismatch (" + std::to_string(kept_count) +
                               " vs " + std::to_string(kept_ts) + ")"));
  }
  if (disk_->live_generation() == std::numeric_limits<uint32_t>::max()) {
    return fail(RedexError::io(kLiveGenAtMaxText));
  }
  // Seqs recovery found lost in [base, next) stay named by lost records,
  // each beside the stamp of the record before it.
  std::vector<uint8_t> idx(kIdxHeaderSize);
  std::vector<uint8_t> ts;
  auto header = idx_header(base);
  std::copy(header.begin(), header.end(), idx.begin());
  auto put_record = [&](const uint8_t* rec, uint64_t stamp) {
    idx.insert(idx.end(), rec, rec + kIdxRecordSize);
    uint8_t t[kTsRecordSize];
    store_u64(t, stamp);
    ts.insert(ts.end(), t, t + kTsRecordSize);
  };
  auto lost = std::lower_bound(lost_.begin(), lost_.end(), base,
                               [](const LostRange& r, uint64_t s) { return r.end() <= s; });
  auto put_lost_before = [&](uint64_t limit, uint64_t stamp) {
    for (; lost != lost_.end() && lost->first < limit; ++lost) {
      uint64_t first = std::max(lost->first, base), end = std::min({lost->end(), next, limit});
      while (first < end) {
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(end - first, kU32Max));
        uint8_t rec[kIdxRecordSize];
        encode_lost_record(first, n, lost->reason, rec);
        put_record(rec, stamp);
        first += n;
      }
      if (lost->end() > limit) break;
    }
  };
  const auto read_stamps = timestamps_.copy(from, to);
  if (!read_stamps) return fail(RedexError::io(std::string(what) + ": the live ts file cannot be read"));
  const std::vector<uint64_t>& stamps = *read_stamps;
  uint64_t stamp = kept_count > 0 ? stamps[0] : 0;
  for (size_t i = 0; i < kept_count; ++i) {
    RedexEntry e = index_[from + i];
    put_lost_before(e.seq, stamp);
    if (!e.is_inline()) {
      if (e.payload_offset < dat_base) {
        return fail(RedexError::encode(std::string(what) + ": heap entry with payload_offset=" +
                                       std::to_string(e.payload_offset) + " below dat_base=" +
                                       std::to_string(dat_base) + " would corrupt the new dat layout"));
      }
      e.payload_offset = static_cast<uint32_t>(e.payload_offset - dat_base);
    }
    uint8_t rec[kIdxRecordSize];
    encode_idx_record(e, rec);
    stamp = stamps[i];
    put_record(rec, stamp);
  }
  put_lost_before(next, stamp);
  // The segment is the live "dat" byte for byte (base 0 on disk).
  auto dat = segment_.bytes(dat_base, dat_end);
  if (!dat) return fail(RedexError::io(std::string(what) + ": the live dat file cannot be read"));
  return disk_->switch_generation(idx, dat->span(), ts);
}

void RedexFile::set_heap_limit_for_test(uint64_t limit) {
  std::lock_guard<std::mutex> lock(mu_);
  heap_limit_ = limit;
}

void RedexFile::set_segment_base_for_test(uint64_t base) {
  std::lock_guard<std::mutex> lock(mu_);
  segment_.set_base(base);
}

}  // namespace orv::redex
