/*
 * Schedules the sampling of each installed interest and turns a firing into an unsigned
 * attestation, with helpers that space out replies and read the wall clock. An install sets a
 * period and a first deadline; a processing pass copies out the due entries and re-arms them, and
 * each copy is later joined with a sensor's answer. Installs and passes draw stamps from one
 * counter, so a removal decided after a pass can tell whether the interest was installed again
 * meanwhile. The registry takes no lock of its own, while the throttle locks each of its shards.
 */
#include "sensing/registry.h"

#include <algorithm>
#include <atomic>
#include <ctime>

namespace orv::sensing {

namespace {

constexpr Duration kFarFallback = Duration{31'536'000, 0};  // 365 days

Duration half(Duration d) { return Duration::from_nanos(d.total_nanos() / 2); }

// now + d, or now + 365 days, or now itself, whichever first fits.
Instant later_or_fallback(Instant base, Duration d) {
  // A sum equal to Duration::max() is read as one that did not fit, so that value never becomes a
  // deadline by this path.
  Instant sum = saturating_add(base, d);
  if (sum != Duration::max()) return sum;
  Instant far = saturating_add(base, kFarFallback);
  return far != Duration::max() ? far : base;
}

}  // namespace

InstallOutcome ContinuityRegistry::install(const SensingInterest& interest, Duration requested_interval,
                                           Instant start) {
  // The test is on the asked interval, before halving. With a minimum of 100 ms, 99 ms is refused,
  // 100 ms halves to 50 ms and is raised back to 100 ms, and 10 s gives a period of 5 s.
  if (requested_interval < min_period_) return {InstallOutcome::Kind::kBelowMinimum, min_period_};
  Duration period = std::max(half(requested_interval), min_period_);
  Digest32 digest = interest.digest();
  auto it = entries_.find(digest);
  InstallOutcome out{InstallOutcome::Kind::kRefreshed, {}};
  // A vacant slot counts as not installed and takes the other branch, which reuses the slot.
  if (it != entries_.end() && it->second.name) {
    ContinuityRegistration& e = it->second;
    // The stamp rises even when the period stays the same; otherwise a removal decided before this
    // refresh would still take the entry away.
    e.install_stamp = ++stamp_;
    if (e.period != period) {
      e.period = period;
      // With the last firing at 1000 s and a new period of 2 s, a start of 1001 s gives 1002 s;
      // with a period of 1 s and a start of 1003 s, the start wins. An entry that has not fired
      // yet is simply due at the start.
      e.next_deadline = e.last_fired ? std::max(start, later_or_fallback(*e.last_fired, period)) : start;
    }
  } else {
    // Vacant slots do not count towards the limit, and a refresh never gets here, so a full
    // registry still accepts refreshes.
    if (live_ >= kMaxLive) return {InstallOutcome::Kind::kFull, {}};
    ContinuityRegistration e;
    e.name = interest.name;
    e.interest_digest = digest;
    e.period = period;
    e.next_deadline = start;
    e.request = std::make_shared<const SensingInterest>(interest);
    e.request_tag = interest.owner_root;
    e.install_stamp = ++stamp_;
    // Installed again in the same epoch, the interest counts on from where
    // it stopped: consumers drop a sequence that does not move forward.
    if (it != entries_.end()) e.fire_count = it->second.fire_count;
    entries_.insert_or_assign(digest, std::move(e));
    ++live_;
    out.kind = InstallOutcome::Kind::kInstalled;
  }
  // At most 1024 entries are live, so a map above 8192 is mostly vacant slots; the sweep leaves
  // just the live ones.
  if (entries_.size() > kPurgeAbove) std::erase_if(entries_, [](const auto& kv) { return !kv.second.name; });
  return out;
}

void ContinuityRegistry::remove_unless_reinstalled(const Digest32& interest_digest, uint64_t stamp_bound) {
  auto it = entries_.find(interest_digest);
  // A stamp equal to the bound is still removed. Installed at 1, fired at 2 and installed again at
  // 3, the entry survives a bound of 2 but not one of 3.
  if (it == entries_.end() || !it->second.name || it->second.install_stamp > stamp_bound) return;
  // Clearing the name is what vacates the entry. The slot stays so that a later install can pick
  // up its fire count.
  it->second.name.reset();
  it->second.request.reset();
  --live_;
}

std::optional<Instant> ContinuityRegistry::next_deadline() const {
  std::optional<Instant> best;
  for (const auto& [digest, e] : entries_) {
    if (e.name && (!best || e.next_deadline < *best)) best = e.next_deadline;
  }
  return best;
}

std::vector<DueRecord> ContinuityRegistry::collect_due(Instant now, uint64_t epoch) {
  std::vector<DueRecord> due;
  // One stamp marks the whole pass, and it is taken even when nothing is due.
  uint64_t pass = ++stamp_;
  for (auto& [digest, e] : entries_) {
    if (!e.name || e.next_deadline > now) continue;
    e.last_fired = now;
    uint64_t sequence = e.fire_count++;
    e.fire_stamp = pass;
    // Counted from now and not from the missed deadline, so a late pass causes no burst: with a
    // period of 1 s, an entry due at 1000 s but collected at 1003 s is next due at 1004 s.
    e.next_deadline = later_or_fallback(now, e.period);
    due.push_back(DueRecord{*e.name, e.interest_digest, e.period, e.request, e.request_tag, instance_, epoch, sequence,
                            pass});
  }
  return due;
}

// Vacant entries are found too, so callers must check the name. The pointer holds until its entry
// is purged, since a rehash does not move the elements of an unordered_map.
const ContinuityRegistration* ContinuityRegistry::find(const Digest32& interest_digest) const {
  auto it = entries_.find(interest_digest);
  return it == entries_.end() ? nullptr : &it->second;
}

SensingAttestation attestation_for(const DueRecord& due, uint64_t producer,
                                   const std::optional<ProviderAnswer>& answer) {
  SensingAttestation a;
  a.interest_digest = due.interest_digest;
  a.producer = producer;
  a.epoch = due.epoch;
  a.name = due.name;
  a.generation = due.instance_word;
  a.sequence = due.sequence;
  a.interval = due.period;
  a.owner_root = due.request_tag;
  ProviderAnswer ans = answer.value_or(ProviderAnswer{ProviderAnswer::Kind::kCase3, {}, 0});
  // A sensor's answer never becomes a withdrawal (state 5, which only a
  // producer's own withdrawal carries): codes above 4 are sent as 4.
  a.status.kind = std::min<uint8_t>(static_cast<uint8_t>(ans.kind), 4);
  switch (ans.kind) {
    case ProviderAnswer::Kind::kReading:
      a.verdict = Verdict::kPositive;
      a.validity = ans.value;
      break;
    case ProviderAnswer::Kind::kDegraded:
      a.verdict = Verdict::kNegative;
      a.status.detail = ans.detail;
      break;
    default:
      a.verdict = Verdict::kUnknown;
      break;
  }
  return a;
}

// The same pair maps to the same shard each time, so one lock is enough to order competing calls
// for it.
ReplyThrottle::Shard& ReplyThrottle::shard_of(uint64_t node, const Digest32& digest) {
  return shards_[(node ^ digest[0] ^ (static_cast<uint64_t>(digest[1]) << 8)) % kShards];
}

bool ReplyThrottle::admit(uint64_t node, const Digest32& digest, uint32_t min_gap_nanos, Instant now) {
  bool admitted = true;
  {
    Shard& s = shard_of(node, digest);
    std::unique_lock lock(s.lock);
    // The stored time is that of the last admitted reply; a refused call leaves it alone, so
    // repeated asking does not prolong the gap.
    auto [it, inserted] = s.entries.try_emplace({node, digest}, now);
    if (!inserted) {
      Duration elapsed = saturating_sub(now, it->second);
      if (elapsed < Duration::from_nanos(min_gap_nanos)) {
        admitted = false;
      } else {
        it->second = now;
      }
    }
  }
  // The shard's lock must be released by now: size() locks every shard in turn, and a thread may
  // not lock a shared_mutex it already holds.
  if (size() > kPruneAbove) {
    for (auto& s : shards_) {
      std::unique_lock lock(s.lock);
      std::erase_if(s.entries, [&](const auto& kv) { return saturating_sub(now, kv.second) >= kPruneAge; });
    }
  }
  return admitted;
}

// Shards are counted one after another, so under concurrent use the sum is not a snapshot of a
// single moment.
size_t ReplyThrottle::size() const {
  size_t n = 0;
  for (const auto& s : shards_) {
    std::shared_lock lock(s.lock);
    n += s.entries.size();
  }
  return n;
}

uint64_t unix_ms_from(int64_t secs, uint32_t nanos) noexcept {
  // A negative time would wrap to a huge unsigned value, so it reads as 0.
  if (secs < 0) return 0;
  return static_cast<uint64_t>(secs) * 1000 + nanos / 1'000'000;
}

uint64_t clock_unix_ms() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  return unix_ms_from(ts.tv_sec, static_cast<uint32_t>(ts.tv_nsec));
}

uint64_t clock_unix_us() noexcept {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return 0;
  return static_cast<uint64_t>(ts.tv_sec) * 1'000'000 + static_cast<uint64_t>(ts.tv_nsec) / 1000;
}

AttestationEpoch AttestationEpoch::from_wall_clock(uint64_t previous) {
  static std::atomic<uint64_t> last{0};
  uint64_t seen = last.load(std::memory_order_relaxed);
  for (;;) {
    const AttestationEpoch epoch(clock_unix_us(), std::max(previous, seen));
    // When another thread got in first, the failed exchange reloads `seen` and the epoch is
    // computed again above it. Two seedings that both read 500 thus end as 500 and 501.
    if (last.compare_exchange_weak(seen, std::max(seen, epoch.value()), std::memory_order_relaxed)) return epoch;
  }
}

}  // namespace orv::sensing
