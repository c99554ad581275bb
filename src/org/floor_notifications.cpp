#include "org/floor_notifications.h"

#include <algorithm>

namespace orv::org {
namespace {

// The gates the calling thread is inside, innermost last.
thread_local std::vector<const CallbackGate*> t_entered;

}  // namespace

bool CallbackGate::enter() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    ++in_flight_;
  }
  t_entered.push_back(this);
  return true;
}

void CallbackGate::exit() {
  auto it = std::find(t_entered.rbegin(), t_entered.rend(), this);
  if (it != t_entered.rend()) t_entered.erase(std::next(it).base());
  std::lock_guard lock(mu_);
  if (--in_flight_ == 0) drained_.notify_all();
}

void CallbackGate::close_and_drain() {
  const bool inside = std::find(t_entered.begin(), t_entered.end(), this) != t_entered.end();
  std::unique_lock lock(mu_);
  closed_ = true;
  if (!inside) drained_.wait(lock, [&] { return in_flight_ == 0; });
}

uint64_t CallbackGate::in_flight() const {
  std::lock_guard lock(mu_);
  return in_flight_;
}

FloorSubscription& FloorSubscription::operator=(FloorSubscription&& o) noexcept {
  if (this != &o) {
    cancel();
    core_ = std::move(o.core_);
    gate_ = std::move(o.gate_);
    id_ = o.id_;
  }
  return *this;
}

void FloorSubscription::cancel() {
  if (!gate_) return;
  gate_->close_and_drain();
  if (auto core = core_.lock()) core->remove_observers(id_);
  gate_.reset();
  core_.reset();
}

FloorSubscription subscribe(const std::shared_ptr<RevocationStoreCore>& core, FloorObserver callback) {
  auto gate = std::make_shared<CallbackGate>();
  auto wrapped = std::make_shared<FloorObserver>(
      [gate, cb = std::move(callback)](std::span<const FloorRaise> raises) {
        if (!gate->enter()) return;
        struct Exit {
          CallbackGate& g;
          ~Exit() { g.exit(); }
        } exit{*gate};
        cb(raises);
      });
  uint64_t id = core->next_subscription_id();
  core->add_observer(id, std::move(wrapped));
  return FloorSubscription(core, std::move(gate), id);
}

FloorObserver sensing_floor_observer(std::weak_ptr<SensingControllerState> controller,
                                     std::shared_ptr<const void> installed_authority) {
  return [controller = std::move(controller), authority = std::move(installed_authority)](
             std::span<const FloorRaise> raises) {
    auto state = controller.lock();
    if (!state) return;
    {
      std::lock_guard lock(state->mu);
      if (!state->installed_authority || state->installed_authority != authority) return;
    }
    std::lock_guard lock(state->mu);
    ++state->revocation_epoch;
    std::vector<std::pair<SensingRowKey, MarkReason>> matches;
    for (const SensingRow& row : state->rows) {
      if (row.state == 3) continue;
      if (raises.empty()) {
        matches.emplace_back(row.key, MarkReason::FloorsReset);
        continue;
      }
      if (!row.binding) continue;
      bool below = std::any_of(raises.begin(), raises.end(), [&](const FloorRaise& r) {
        return r.org == row.binding->org && r.member == row.binding->member && row.generation < r.floor;
      });
      if (below) matches.emplace_back(row.key, MarkReason::BelowFloor);
    }
    for (const auto& [key, reason] : matches) state->marked.insert_or_assign(key, reason);
  };
}

}  // namespace orv::org
