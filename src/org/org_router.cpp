/*
 * Turns registry changes into route table updates from a single coroutine. run() takes the claim,
 * run_claimed() draws an epoch and attaches it, and worker() loops: drain the signals and the
 * mailbox, choose at most one update, apply it, and go round again until a pass finds nothing to
 * do and can wait on the hub. The outcome of apply steers later passes through failures_ and
 * degraded_, which belong to that coroutine alone. RegistryMailbox supplies the keys, joining what
 * the registry offers with what the table holds.
 */
#include "org/org_router.h"

#include <cstring>
#include <random>

#include "common/async.h"
#include "common/runtime.h"

namespace orv::org {
namespace {

using namespace std::chrono_literals;
using State = OrgRoutingStatus::State;

constexpr uint64_t kRestartWindowNs = 300'000'000'000ULL;
constexpr size_t kMaxRestarts = 5;
constexpr uint32_t kDegradeAfter = 8;

// A row is 97 bytes: the 65-byte audience key at 0 to 64, then the 32-byte capability at 65 to 96.
OrgAudienceRow row_for(const AudienceEntryKey& key, const Digest32& capability) {
  OrgAudienceRow row{};
  std::memcpy(row.data(), key.data(), 65);
  std::memcpy(row.data() + 65, capability.data(), 32);
  return row;
}

enum class LoopEnd : uint8_t { Stop, Closed, Fatal };

class Router {
 public:
  explicit Router(OrgRouterParts parts) : p_(std::move(parts)), receiver_(p_.changes) {
    if (!p_.pause) {
      p_.pause = [shutdown = p_.shutdown](std::chrono::nanoseconds d) { return shutdown->sleep_for(d); };
    }
  }

  asio::awaitable<void> run() {
    if (p_.shutdown->set()) co_return publish(State::Stopped);
    // Returns before the Release guard below exists, so a refused router cannot clear a claim that
    // another one holds.
    if (p_.claim && p_.claim->exchange(true, std::memory_order_acq_rel)) co_return publish(State::Stopped);
    // Released however the task ends, cancellation included.
    struct Release {
      Router* r;
      ~Release() {
        // epoch_ is still empty if the run ended before its first attach. The claim goes last, so
        // a router that takes it next starts after this detach and the Stopped status.
        if (r->epoch_) r->p_.table->detach(*r->epoch_);
        r->publish(State::Stopped);
        if (r->p_.claim) r->p_.claim->store(false, std::memory_order_release);
      }
    } release{this};
    co_await run_claimed();
  }

 private:
  // The injected pause when there is one (tests), else a sleep on the
  // runtime that shutdown cuts short.
  asio::awaitable<bool> pause(std::chrono::nanoseconds d) {
    if (p_.pause) co_return p_.pause(d);
    co_return co_await p_.shutdown->sleep_async(d);
  }

  asio::awaitable<void> run_claimed() {
    std::vector<uint64_t> restarts;
    while (true) {
      p_.mailbox->force_resync();
      uint64_t current = p_.stats->epochs.load(std::memory_order_acquire);
      // Draws the next epoch without wrapping to 0, which previous uses below for none. With 41
      // stored this instance gets 42; if another takes 42 first, the failed exchange reloads
      // current and the limit is tested again.
      do {
        if (current == UINT64_MAX) co_return;
      } while (!p_.stats->epochs.compare_exchange_weak(current, current + 1, std::memory_order_acq_rel));
      if (p_.shutdown->set()) co_return;
      const uint64_t previous = epoch_.value_or(0);
      epoch_ = current + 1;
      if (previous != 0) p_.table->detach(previous);
      p_.table->attach(*epoch_);
      failures_ = 0;
      degraded_ = false;
      if (co_await worker() != LoopEnd::Fatal) co_return;

      const uint64_t now = p_.clock->monotonic_ns();
      // Only fatal ends of the last 300 seconds count. k is their number before this one, 0 to 4
      // for the restarts allowed, with pauses of 100, 200, 400, 800 and 1600 ms; a sixth in the
      // window ends the router.
      std::erase_if(restarts, [&](uint64_t at) { return now - at >= kRestartWindowNs; });
      const size_t k = restarts.size();
      restarts.push_back(now);
      if (k >= kMaxRestarts || p_.shutdown->set()) co_return;
      p_.stats->restarts.fetch_add(1, std::memory_order_relaxed);
      if (!co_await pause(100ms * (uint64_t{1} << k))) co_return;
    }
  }

  asio::awaitable<LoopEnd> worker() {
    while (true) {
      if (p_.shutdown->set()) co_return LoopEnd::Stop;
      WakeHub& hub = p_.shutdown->hub();
      // Read before anything is drained: taken later, the number could already include a wake
      // whose cause this pass had not looked at, and the wait at the end would sleep through it.
      const uint64_t seen = hub.seq();
      const bool changed = p_.changed->take();
      receiver_.mark_seen();
      RouterSlot slot = p_.mailbox->take();

      bool published_not_ready = false;
      std::optional<RouteUpdate> update;
      auto resync = [&](OrgRouteKeySet keys) {
        publish(State::NotReady);
        published_not_ready = true;
        update = RouteUpdate{RouteUpdate::Kind::Full, std::move(keys), false};
      };
      if (degraded_) {
        // A resynchronisation only re-resolves keys the table has pending,
        // so changed keys are kept for the first pass after it.
        if (slot.kind == RouterSlot::Kind::Changed) carried_.merge(slot.keys);
        resync(slot.kind == RouterSlot::Kind::Resync ? std::move(slot.keys) : p_.mailbox->all_keys());
      } else if (!carried_.empty() && slot.kind != RouterSlot::Kind::Resync) {
        // Kept keys go out on the first pass that is not a resynchronisation, even with an empty
        // slot, so no new signal is needed to deliver them.
        slot.keys.merge(carried_);
        carried_.clear();
        update = RouteUpdate{RouteUpdate::Kind::Changed, std::move(slot.keys), changed};
      } else if (slot.kind == RouterSlot::Kind::Resync) {
        resync(std::move(slot.keys));
      } else if (slot.kind == RouterSlot::Kind::Changed) {
        update = RouteUpdate{RouteUpdate::Kind::Changed, std::move(slot.keys), changed};
      } else if (changed) {
        update = RouteUpdate{RouteUpdate::Kind::None, {}, true};
      }

      bool failed = false;
      if (update) {
        switch (p_.table->apply(*epoch_, *update)) {
          case ApplyOutcome::Applied:
            if (p_.shutdown->set()) co_return LoopEnd::Stop;
            if (published_not_ready) {
              publish(State::Ready);
              degraded_ = false;
            }
            clear_failures();
            break;
          case ApplyOutcome::Pending:
            clear_failures();
            // Only Applied on a full pass publishes Ready, so the next pass has to be full again.
            if (published_not_ready) degraded_ = true;
            break;
          case ApplyOutcome::Failed:
            if (published_not_ready) degraded_ = true;
            count_failure();
            failed = true;
            break;
          case ApplyOutcome::Fatal: co_return LoopEnd::Fatal;
        }
      }
      if ((failed || !update) && failures_ > 3) {
        if (!co_await pause(failure_pause(failures_))) co_return LoopEnd::Stop;
      }
      if (update) {
        // Other tasks of the runtime get their turn between passes.
        co_await sleep_for(std::chrono::nanoseconds::zero());
        continue;
      }

      std::optional<std::chrono::steady_clock::time_point> deadline;
      if (auto next = p_.table->next_expiry()) {
        const uint64_t now = p_.clock->wall_ns() / 1'000'000'000ULL;
        // Whole seconds round the wait late, not early: at 999.9 s now is 999, so a deadline of
        // 1000 waits one second and is due on waking at about 1000.9.
        const uint64_t wait = *next > now ? *next - now : 0;
        if (wait == 0) {
          if (p_.table->expire(now) > 0) p_.changed->raise();
          continue;
        }
        // A deadline beyond the steady clock's range (centuries away) waits
        // as long as that range allows instead of wrapping.
        const auto at = std::chrono::steady_clock::now();
        const auto room =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::time_point::max() - at);
        deadline = at + std::chrono::seconds(std::min<uint64_t>(wait, uint64_t(room.count())));
      }
      if (!p_.shutdown->set() && !receiver_.closed() && !receiver_.changed() && !p_.changed->dirty()) {
        co_await hub.wait_async(seen, deadline);
      }
      if (p_.shutdown->set()) co_return LoopEnd::Stop;
      // Reached only by a pass with nothing to apply, so a close does not cut off keys already
      // taken. Unlike Fatal, this end is not restarted.
      if (receiver_.closed()) co_return p_.shutdown->set() ? LoopEnd::Stop : LoopEnd::Closed;
    }
  }

  void clear_failures() {
    failures_ = 0;
    p_.stats->consecutive_failures.store(0, std::memory_order_relaxed);
  }

  void count_failure() {
    if (failures_ != UINT32_MAX) ++failures_;
    p_.stats->consecutive_failures.store(failures_, std::memory_order_relaxed);
    uint64_t max = p_.stats->max_consecutive_failures.load(std::memory_order_relaxed);
    while (max < failures_ &&
           !p_.stats->max_consecutive_failures.compare_exchange_weak(max, failures_, std::memory_order_relaxed)) {
    }
    // Equality counts an unbroken run of failures once: twelve in a row add one degradation, at
    // the eighth.
    if (failures_ == kDegradeAfter) {
      degraded_ = true;
      publish(State::NotReady);
      p_.stats->degradations.fetch_add(1, std::memory_order_relaxed);
    }
  }

  // Any state but Stopped reads epoch_, so it must be set first; Stopped carries generation 0 and
  // can be published before an epoch is drawn.
  void publish(State state) {
    p_.status->store(
        std::make_shared<const OrgRoutingStatus>(OrgRoutingStatus{state, state == State::Stopped ? 0 : *epoch_}));
  }

  OrgRouterParts p_;
  AudienceChangesReceiver receiver_;
  std::optional<uint64_t> epoch_;
  uint32_t failures_ = 0;
  bool degraded_ = false;
  // Survives a fatal restart: the new epoch's first pass is a resynchronisation, and these keys go
  // out after it.
  OrgRouteKeySet carried_;
};

}  // namespace

// Doubles from 2 ms: 4 failures shift by 0, 10 shift by 6 for 128 ms, and 11 or more return 250 ms
// before the shift could exceed the type's width.
std::chrono::milliseconds failure_pause(uint32_t failures) {
  if (failures <= 3) return 0ms;
  const uint32_t shift = failures - 4;
  if (shift >= 7) return 250ms;
  return std::chrono::milliseconds(2u << shift);
}

asio::awaitable<void> org_router_task(OrgRouterParts parts) {
  Router router(std::move(parts));
  co_await router.run();
}

void run_org_router(OrgRouterParts parts) {
  RuntimeOptions options;
  options.thread_name = "orv-org-router";
  options.worker_threads = 1;
  auto runtime = Runtime::create(std::move(options));
  if (!runtime) {
    parts.status->store(std::make_shared<const OrgRoutingStatus>(OrgRoutingStatus{}));
    return;
  }
  (void)block_on(**runtime, org_router_task(std::move(parts)));
}

RouterSlot RegistryMailbox::take() {
  // Drained before any key is listed: in the other order a change landing between the two would be
  // consumed without its keys being in the list.
  ChangeAccumulator changes = registry_->take_first_changes();
  RouterSlot slot;
  if (resync_.exchange(false, std::memory_order_acq_rel)) {
    slot.kind = RouterSlot::Kind::Resync;
    slot.keys = all_keys();
    return slot;
  }
  switch (changes.state) {
    case ChangeAccumulator::State::Empty: return slot;
    // Stays Changed, so the router keeps its Ready status while every key is applied.
    case ChangeAccumulator::State::All:
      slot.kind = RouterSlot::Kind::Changed;
      slot.keys = all_keys();
      return slot;
    case ChangeAccumulator::State::Set: break;
  }
  slot.kind = RouterSlot::Kind::Changed;
  for (const Digest32& hash : changes.hashes) {
    for (const AudienceEntryKey& key : registry_->keys_with_capability(hash)) slot.keys.insert(row_for(key, hash));
    if (table_keys_) {
      for (const OrgAudienceRow& row : table_keys_(&hash)) slot.keys.insert(row);
    }
  }
  return slot;
}

void RegistryMailbox::force_resync() {
  registry_->mark_all_first_changed();
  resync_.store(true, std::memory_order_release);
}

OrgRouteKeySet RegistryMailbox::all_keys() {
  OrgRouteKeySet keys;
  registry_->read_locked([&](const OrgAudienceRegistry::LockedView& v) {
    for (const auto& [hash, entry_keys] : v.capabilities) {
      for (const AudienceEntryKey& key : entry_keys) keys.insert(row_for(key, hash));
    }
  });
  // Asked after the registry read has ended, so the callback does not run inside it; the set drops
  // rows that both sides know.
  if (table_keys_) {
    for (const OrgAudienceRow& row : table_keys_(nullptr)) keys.insert(row);
  }
  return keys;
}

}  // namespace orv::org
