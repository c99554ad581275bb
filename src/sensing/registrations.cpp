/*
 * Stores registrations in a locked map and queues audience jobs until they are drained. `refresh`
 * can first purge jobs whose registration is gone or has another generation, then applies the
 * closed and admission checks before queueing. Each queued job can only lower the shared due
 * instant, which is reset when the queue is emptied.
 */
#include "sensing/registrations.h"

#include <algorithm>
#include <set>
#include <vector>

namespace orv::sensing {

void SensingRegistrationTable::put(const SensingInterestKey& key, SensingRegistration registration) {
  std::lock_guard lock(mu_);
  // Replacing a row with one of another generation makes jobs queued for the old one stale.
  rows_.insert_or_assign(key, std::move(registration));
}

bool SensingRegistrationTable::remove(const SensingInterestKey& key) {
  std::lock_guard lock(mu_);
  return rows_.erase(key) != 0;
}

std::optional<SensingRegistration> SensingRegistrationTable::get(const SensingInterestKey& key) const {
  std::lock_guard lock(mu_);
  if (rows_.empty()) return std::nullopt;
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

std::optional<std::pair<std::shared_ptr<const SensingRegistrationData>, Duration>> SensingRegistrationTable::handle(
    const SensingInterestKey& key) const {
  std::lock_guard lock(mu_);
  if (rows_.empty()) return std::nullopt;
  auto it = rows_.find(key);
  if (it == rows_.end()) return std::nullopt;
  // The copied pointer keeps the data alive after the row is removed or replaced.
  return std::pair{it->second.data, it->second.period};
}

Duration AudienceQueue::half_period(Duration refresh_period) {
  const Duration half = Duration::from_nanos(refresh_period.total_nanos() / 2);
  // 30 s gives 15 s, while 1,000 ns would give 500 ns and is raised to 1 ms.
  return std::max(half, Duration::from_millis(1));
}

void AudienceQueue::purge(const SensingRegistrationTable& registrations) {
  std::vector<std::pair<SensingInterestKey, uint64_t>> copies;
  {
    std::lock_guard lock(mu_);
    if (queue_.size() < soft_cap_) return;
    copies.reserve(queue_.size());
    for (const auto& job : queue_) copies.emplace_back(job.key, job.generation);
  }
  std::set<std::pair<SensingInterestKey, uint64_t>> stale;
  for (const auto& copy : copies) {
    auto reg = registrations.get(copy.first);
    if (!reg || reg->generation != copy.second) stale.insert(copy);
  }
  if (stale.empty()) return;
  std::lock_guard lock(mu_);
  // The queue may have changed while unlocked, so jobs are matched by key and generation, not by
  // position.
  std::erase_if(queue_, [&](const OrgAudienceJob& job) { return stale.contains({job.key, job.generation}); });
  // If jobs remain, the due instant stays, possibly earlier than they need but not later.
  if (queue_.empty()) due_.reset();
}

AudienceQueue::Push AudienceQueue::refresh(const OrgAudienceJob& job, bool skip_purge, Instant now,
                                           Duration refresh_period, const SensingRegistrationTable& registrations,
                                           std::optional<Instant> earliest) {
  if (!skip_purge) purge(registrations);
  const Instant due = saturating_add(now, half_period(refresh_period));
  std::lock_guard lock(mu_);
  if (closed_) return {AudienceQueueOutcome::kClosed, false};
  // An empty `admitted_` refuses every job. The callback runs with `mu_` held, so it must not call
  // back into this queue.
  if (!admitted_ || !admitted_(job.key, job.member)) return {AudienceQueueOutcome::kNotAdmitted, false};
  queue_.push_back(job);
  due_ = due_ ? std::min(*due_, due) : due;
  // A job due at 85 s does not wake a task already waiting for 50 s.
  return {AudienceQueueOutcome::kQueued, !earliest || due < *earliest};
}

std::deque<OrgAudienceJob> AudienceQueue::drain() {
  std::lock_guard lock(mu_);
  due_.reset();
  return std::exchange(queue_, {});
}

void AudienceQueue::close() {
  std::lock_guard lock(mu_);
  // Only `refresh` looks at this flag; jobs already queued can still be drained.
  closed_ = true;
}

size_t AudienceQueue::size() const {
  std::lock_guard lock(mu_);
  return queue_.size();
}

std::optional<Instant> AudienceQueue::due() const {
  std::lock_guard lock(mu_);
  return due_;
}

}  // namespace orv::sensing
