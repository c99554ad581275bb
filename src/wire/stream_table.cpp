#include "wire/stream_table.h"

#include <algorithm>
#include <limits>
#include <utility>

#include "common/atomic_max.h"
#include "wire/cached_clock.h"

namespace orv::wire {

namespace {
constexpr uint32_t kU32Max = std::numeric_limits<uint32_t>::max();

// Adds to credit, saturating at 2^32 - 1.
void add_credit(std::atomic<uint32_t>& credit, uint64_t bytes) {
  uint32_t cur = credit.load();
  uint32_t next;
  do {
    next = uint32_t(std::min<uint64_t>(uint64_t(cur) + bytes, kU32Max));
  } while (!credit.compare_exchange_weak(cur, next));
}

// Subtracts, not below 0; returns how much was actually taken.
// The events of the packets among `unsettled` (a forgotten one has none).
uint64_t events_in(const std::vector<ReliabilityMode::Unsettled>& unsettled) {
  uint64_t n = 0;
  for (const auto& u : unsettled) n += u.packet ? u.packet->events.size() : 0;
  return n;
}

uint64_t sub_floor(std::atomic<uint64_t>& v, uint64_t bytes) {
  uint64_t cur = v.load();
  uint64_t take;
  do {
    take = std::min(cur, bytes);
  } while (!v.compare_exchange_weak(cur, cur - take));
  return take;
}
}  // namespace

struct RoomStepper::Shared {
  mutable std::mutex mu;
  SendRoomSignal::Ticket current;                      // guarded by mu
  std::vector<std::shared_ptr<RoomStepper>> steppers;  // guarded by mu
  bool retired = false;                                // guarded by mu
  // A ticket or a stepper is out. Sequentially consistent with the state a
  // waker changed before it looks: either the sender's try sees the change
  // or the waker sees the ticket.
  std::atomic<bool> armed{false};
};

RoomStepper::RoomStepper(std::function<bool()> step) : step_(std::move(step)) {}

void RoomStepper::close() {
  std::shared_ptr<Shared> room;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    step_ = nullptr;
    room = room_.lock();
  }
  if (!room) return;
  std::lock_guard lock(room->mu);
  std::erase_if(room->steppers, [this](const std::shared_ptr<RoomStepper>& p) { return p.get() == this; });
}

void RoomStepper::step_or_wake(const std::shared_ptr<RoomStepper>& self, const std::shared_ptr<Shared>& room) {
  // Held to the end, the wakes included: once the sender is woken, the next
  // caller finds it no longer parked and leaves it be.
  std::lock_guard lock(self->mu_);
  if (self->closed_) return;
  // Woken before it parked, or settled meanwhile: the sender is on its way
  // and looks itself; the step must not run beside it.
  if (!self->waiter_->parked()) {
    self->waiter_->wake();
    return;
  }
  {
    // Back on the list before the step looks, so that room freed after the
    // look reaches the sender again.
    std::lock_guard room_lock(room->mu);
    if (room->retired) {
      self->waiter_->wake();
      return;
    }
    room->steppers.push_back(self);
    room->armed.store(true, std::memory_order_seq_cst);
  }
  bool for_sender = true;
  try {
    for_sender = self->step_();
  } catch (...) {
    // A step that throws leaves the rest to the sender.
  }
  if (for_sender) self->waiter_->wake();
}

SendRoomSignal::SendRoomSignal() : s_(std::make_shared<RoomStepper::Shared>()) {}

SendRoomSignal::Ticket SendRoomSignal::ticket() {
  std::lock_guard lock(s_->mu);
  if (s_->retired) {
    Ticket ready;
    ready.close();
    return ready;
  }
  s_->armed.store(true, std::memory_order_seq_cst);
  return s_->current;
}

std::shared_ptr<RoomStepper> SendRoomSignal::add_stepper(std::function<bool()> step) {
  auto stepper = std::make_shared<RoomStepper>(std::move(step));
  stepper->room_ = s_;
  {
    std::lock_guard lock(s_->mu);
    if (!s_->retired) {
      s_->steppers.push_back(stepper);
      s_->armed.store(true, std::memory_order_seq_cst);
      return stepper;
    }
  }
  stepper->waiter()->wake();
  return stepper;
}

void SendRoomSignal::wake() {
  if (!s_->armed.load(std::memory_order_seq_cst)) return;
  Ticket woken;
  std::vector<std::shared_ptr<RoomStepper>> stepping;
  {
    std::lock_guard lock(s_->mu);
    if (s_->retired) return;
    s_->armed.store(false, std::memory_order_relaxed);
    woken = std::exchange(s_->current, Ticket());
    stepping.swap(s_->steppers);
  }
  woken.close();
  for (auto& stepper : stepping) {
    std::function<void()> step = [stepper, room = s_] { RoomStepper::step_or_wake(stepper, room); };
    if (!detail::WakeStepScope::defer(step)) stepper->waiter()->wake();
  }
}

void SendRoomSignal::retire() {
  Ticket woken;
  std::vector<std::shared_ptr<RoomStepper>> stepping;
  {
    std::lock_guard lock(s_->mu);
    if (s_->retired) return;
    s_->retired = true;
    s_->armed.store(false, std::memory_order_relaxed);
    woken = s_->current;
    stepping.swap(s_->steppers);
  }
  woken.close();
  for (auto& stepper : stepping) stepper->waiter()->wake();
}

bool SendRoomSignal::retired() const {
  std::lock_guard lock(s_->mu);
  return s_->retired;
}

void StreamEntry::note_received(uint64_t seq) noexcept {
  raise_to(highest_received, seq);
}

bool upgrade_to_reliable(StreamEntry& e, bool anchored, uint64_t anchor) {
  if (e.reliable.load() && (!anchored || e.anchored.load())) return false;
  std::lock_guard lock(e.mode_mu);
  if (!e.reliable.load()) {
    // A position short of the one taken over is an unreliable mode's own
    // count from 0, not where the peer's sequence stands.
    if (!anchored) anchor = std::max(e.mode->receive_position().value_or(0), e.resumed_receive);
    // A start mark from before the close (a copy the sender sent again) is
    // not where the peer's sequence stands: what the closed stream took
    // would be delivered a second time.
    else anchor = std::max(anchor, e.resumed_receive);
    auto mode = ReliabilityMode::make(true, mode_window_for_bytes(e.credit_window), e.clock);
    mode->set_receive_position(anchor);
    e.mode = std::move(mode);
    e.receive_anchor.store(anchor);
    e.anchored.store(anchored ? 1 : 0);
    e.reliable.store(1);
    return true;
  }
  if (!anchored || e.anchored.load()) return false;  // another upgrade got here first
  e.anchored.store(1);
  e.receive_anchor.store(anchor);
  return e.mode->advance_receive_to(anchor);
}

std::shared_ptr<StreamTable> StreamTable::make(uint64_t session_id, bool default_reliable,
                                               std::shared_ptr<const Clock> clock) {
  return std::shared_ptr<StreamTable>(new StreamTable(session_id, default_reliable, std::move(clock)));
}

StreamTable::StreamTable(uint64_t session_id, bool default_reliable, std::shared_ptr<const Clock> clock)
    : session_id_(session_id), default_reliable_(default_reliable), clock_(std::move(clock)) {
  if (!clock_) clock_ = Clock::system();
}

std::shared_ptr<StreamEntry> StreamTable::new_entry(bool reliable, uint64_t mode_window, uint32_t credit_window,
                                                    uint8_t weight) {
  auto e = std::make_shared<StreamEntry>();
  e->clock = clock_;
  e->mode = ReliabilityMode::make(reliable, mode_window, clock_);
  e->last_activity.store(cached_unix_nanos());
  e->receive_anchor.store(reliable ? 0 : kNoSequence);
  e->generation = next_generation_.fetch_add(1);
  e->credit_window = credit_window;
  e->credit.store(credit_window);
  e->reliable.store(reliable ? 1 : 0);
  e->fairness_weight.store(std::max<uint8_t>(weight, 1));
  return e;
}

std::shared_ptr<StreamEntry> StreamTable::open_stream(uint64_t stream_id) {
  return streams_.get_or_insert_with(stream_id, [&] {
    auto e = new_entry(default_reliable_, kTableModeWindow, DEFAULT_STREAM_WINDOW_BYTES, 1);
    resume_receive(stream_id, *e);
    return e;
  });
}

uint64_t StreamTable::get_or_open(uint64_t stream_id, bool reliable, uint8_t fairness_weight,
                                  uint32_t window_bytes) {
  bool inserted = false;
  auto e = streams_.get_or_insert_with(
      stream_id,
      [&] {
        auto e = new_entry(reliable, mode_window_for_bytes(window_bytes), window_bytes, fairness_weight);
        resume_receive(stream_id, *e);
        return e;
      },
      &inserted);
  if (inserted) {
    e->opened_locally.store(1);
    resume_sequence(stream_id, *e);
    return e->generation;
  }
  // An existing stream keeps its window and weight: the first open wins.
  if (reliable) upgrade_to_reliable(*e, false, 0);
  // Opened by the peer's packets after a close here, with nothing sent on it
  // yet: the first local open goes on from the closed stream's sequence.
  if (e->opened_locally.exchange(1) == 0 && e->first_sent_sequence.load() == kNoSequence) resume_sequence(stream_id, *e);
  return e->generation;
}

bool StreamTable::raise_window(uint64_t stream_id, uint64_t generation, uint32_t window_bytes) {
  auto e = get(stream_id);
  if (!e || e->generation != generation) return false;
  uint32_t cur = e->credit_window.load();
  do {
    if (cur == 0 || cur >= window_bytes) return false;
  } while (!e->credit_window.compare_exchange_weak(cur, window_bytes));
  // The window is stored first: an addition capped by the old window is
  // refused by the credit's change below and tried again under the new one.
  add_credit(e->credit, window_bytes - cur);
  send_room_.wake();
  return true;
}

std::shared_ptr<StreamEntry> StreamTable::get(uint64_t stream_id) const {
  return streams_.get(stream_id).value_or(nullptr);
}

ReserveResult StreamTable::reserve_for_send(uint64_t stream_id, uint64_t session_id, uint64_t generation,
                                            uint32_t bytes, uint32_t packets, bool mark_first) {
  ReserveResult r;
  if (session_id != session_id_) {
    r.status = ReserveStatus::SessionMismatch;
    return r;
  }
  auto e = get(stream_id);
  if (!e || e->generation != generation) {
    r.status = ReserveStatus::StreamGone;
    return r;
  }
  if (e->credit_window != 0) {
    uint32_t cur = e->credit.load();
    do {
      if (cur < bytes) {
        e->backpressure_events.fetch_add(1);
        r.status = ReserveStatus::Backpressure;
        return r;
      }
    } while (!e->credit.compare_exchange_weak(cur, cur - bytes));
    e->bytes_in_flight.fetch_add(bytes);
  }
  e->last_activity.store(cached_unix_nanos());
  uint64_t first = e->send_sequence.fetch_add(std::max<uint32_t>(packets, 1));
  if (mark_first) {
    uint64_t none = kNoSequence;
    r.is_first = e->first_sent_sequence.compare_exchange_strong(none, first);
  }
  r.status = ReserveStatus::Reserved;
  r.permit = StreamSendPermit(shared_from_this(), stream_id, e->generation, first, bytes);
  return r;
}

ReserveResult StreamTable::try_reserve_credit(uint64_t stream_id, uint32_t bytes) {
  ReserveResult r;
  auto e = get(stream_id);
  if (!e) {
    r.status = ReserveStatus::StreamGone;
    return r;
  }
  return reserve_for_send(stream_id, session_id_, e->generation, bytes, 1, false);
}

StreamSendPermit StreamTable::commit(uint64_t stream_id, uint32_t bytes) {
  auto e = open_stream(stream_id);
  if (e->credit_window != 0) {
    uint32_t cur = e->credit.load();
    uint32_t take;
    do {
      take = std::min(cur, bytes);
    } while (!e->credit.compare_exchange_weak(cur, cur - take));
    if (bytes > take) e->credit_debt.fetch_add(bytes - take);
    e->bytes_in_flight.fetch_add(bytes);
  }
  e->last_activity.store(cached_unix_nanos());
  uint64_t seq = e->send_sequence.fetch_add(1);
  return StreamSendPermit(shared_from_this(), stream_id, e->generation, seq, bytes);
}

std::shared_ptr<StreamEntry> StreamTable::entry_of(const StreamSendPermit& p) const {
  auto e = get(p.stream_id_);
  if (!e || e->generation != p.generation_) return nullptr;
  return e;
}

void StreamSendPermit::release() {
  auto table = std::move(table_);
  if (!table) return;
  auto e = table->entry_of(*this);
  if (!e) return;
  if (e->credit_window != 0 && bytes_ > 0) {
    uint64_t paid = sub_floor(e->credit_debt, bytes_);
    add_credit(e->credit, bytes_ - paid);
    sub_floor(e->bytes_in_flight, bytes_);
    table->send_room_.wake();
  }
  uint64_t expected = sequence_ + 1;
  if (e->send_sequence.compare_exchange_strong(expected, sequence_)) return;
  // A later send took the next number: this one is never sent, and a
  // reliable receiver must be told so rather than wait for it.
  if (e->reliable.load()) {
    std::lock_guard lock(e->mode_mu);
    e->mode->forget_sequence(sequence_);
  }
}

void StreamSendPermit::grant_credit() {
  auto table = std::move(table_);
  if (!table) return;
  auto e = table->entry_of(*this);
  if (!e || e->credit_window == 0) return;
  add_credit(e->credit, bytes_);
  sub_floor(e->bytes_in_flight, bytes_);
  table->send_room_.wake();
}

bool StreamTable::attach_inbox(uint64_t stream_id, std::shared_ptr<StreamInbox> inbox) {
  auto e = get(stream_id);
  if (!e) return false;
  std::lock_guard lock(e->inbox_mu);
  // close_stream() takes the entry out of the map before it takes the inbox
  // lock: an entry still in the map here has its inbox dropped (and counted
  // down) after this attach, one already out of it would keep the inbox and
  // the count forever.
  auto now = get(stream_id);
  if (now != e) return false;
  if (!e->inbox && inbox) inbox_count_.fetch_add(1);
  if (e->inbox && !inbox) inbox_count_.fetch_sub(1);
  e->inbox = std::move(inbox);
  return true;
}

void StreamTable::close_stream(uint64_t stream_id, bool keep_receive) {
  auto e = streams_.remove(stream_id);
  if (e) retire(stream_id, **e, keep_receive);
}

StreamTable::FencedClose StreamTable::close_stream_if(uint64_t stream_id, uint64_t generation, bool keep_receive) {
  std::shared_ptr<StreamEntry> removed;
  bool other = false;
  streams_.remove_if(stream_id, [&](const std::shared_ptr<StreamEntry>& e) {
    if (e->generation != generation) {
      other = true;
      return false;
    }
    removed = e;
    return true;
  });
  if (other) return FencedClose::OtherGeneration;
  if (!removed) return FencedClose::Absent;
  retire(stream_id, *removed, keep_receive);
  return FencedClose::Closed;
}

void StreamTable::resume_sequence(uint64_t stream_id, StreamEntry& e) {
  uint64_t next = 0;
  std::vector<ReliabilityMode::Unsettled> unsettled;
  uint64_t given_up = 0;
  {
    std::lock_guard lock(resume_mu_);
    auto it = resume_points_.find(stream_id);
    if (it == resume_points_.end()) return;
    next = std::exchange(it->second.send_next, 0);
    unsettled = std::exchange(it->second.unsettled, {});
    given_up = std::exchange(it->second.given_up, 0);
    if (!it->second.receive) resume_points_.erase(it);
  }
  // Only forward: a send that raced the open keeps its sequence.
  uint64_t cur = e.send_sequence.load();
  while (cur < next && !e.send_sequence.compare_exchange_weak(cur, next)) {
  }
  // Packets of the closed stream the peer had not acknowledged lie below
  // `next`: unless this stream sends them (or closes their holes), the peer
  // holds every later packet behind them for good.
  if (!unsettled.empty()) {
    std::lock_guard lock(e.mode_mu);
    if (e.reliable.load()) {
      e.mode->take_over_unsettled(unsettled);
      // The stream does not start anew: a start mark on its next packet
      // would move the peer past the packets it takes over.
      uint64_t lowest = kNoSequence;
      for (const auto& u : unsettled) {
        if (u.packet) lowest = std::min(lowest, u.sequence);
      }
      uint64_t none = kNoSequence;
      if (lowest != kNoSequence) e.first_sent_sequence.compare_exchange_strong(none, lowest);
    } else {
      given_up += events_in(unsettled);
    }
  }
  if (given_up != 0) e.tx_given_up.fetch_add(given_up, std::memory_order_relaxed);
}

void StreamTable::resume_receive(uint64_t stream_id, StreamEntry& e) {
  ResumePoint point;
  {
    std::lock_guard lock(resume_mu_);
    auto it = resume_points_.find(stream_id);
    if (it == resume_points_.end() || !it->second.receive) return;
    point = it->second;
    it->second.receive = false;
    if (it->second.send_next == 0) resume_points_.erase(it);
  }
  e.bytes_consumed.store(point.consumed);
  e.resumed_receive = point.receive_next;
  if (e.reliable.load()) {
    e.mode->set_receive_position(point.receive_next);
    e.receive_anchor.store(point.receive_next);
  }
}

void StreamTable::retire(uint64_t stream_id, StreamEntry& e, bool keep_receive) {
  tombstones_.insert(stream_id, clock_->monotonic_ns());
  ResumePoint point;
  point.send_next = e.send_sequence.load();
  {
    std::lock_guard lock(e.mode_mu);
    // An unreliable entry counts from 0 whatever it took over: what it
    // took over still stands, unless its own count passed it.
    point.receive_next = e.mode->receive_position().value_or(0);
    if (!e.reliable.load()) point.receive_next = std::max(point.receive_next, e.resumed_receive);
    point.unsettled = e.mode->unsettled();
    point.given_up = e.tx_given_up.load() + e.mode->take_given_up_events();
  }
  point.consumed = e.bytes_consumed.load();
  point.receive = keep_receive && (point.receive_next != 0 || point.consumed != 0);
  if (point.send_next != 0 || point.receive) {
    std::lock_guard lock(resume_mu_);
    auto [it, fresh] = resume_points_.insert_or_assign(stream_id, point);
    (void)it;
    if (fresh) resume_order_.push_back(stream_id);
    bound_resume_points();
  }
  // A sender waiting on the stream finds it gone and opens it afresh.
  send_room_.wake();
  std::shared_ptr<StreamInbox> dropped;
  {
    std::lock_guard lock(e.inbox_mu);
    dropped = std::move(e.inbox);
  }
  if (dropped) inbox_count_.fetch_sub(1);
}

std::map<uint64_t, uint64_t> StreamTable::events_left_unsettled() {
  std::map<uint64_t, uint64_t> out;
  streams_.for_each([&](uint64_t id, const std::shared_ptr<StreamEntry>& e) {
    std::lock_guard lock(e->mode_mu);
    const uint64_t n = e->tx_given_up.load() + e->mode->take_given_up_events() + events_in(e->mode->unsettled());
    if (n != 0) out[id] += n;
  });
  std::lock_guard lock(resume_mu_);
  for (const auto& [id, point] : resume_points_) {
    const uint64_t n = point.given_up + events_in(point.unsettled);
    if (n != 0) out[id] += n;
  }
  return out;
}

void StreamTable::give_up_unsettled() {
  if (gave_up_unsettled_.exchange(true)) return;
  streams_.for_each([&](uint64_t, const std::shared_ptr<StreamEntry>& e) {
    std::lock_guard lock(e->mode_mu);
    const uint64_t n = e->mode->take_given_up_events() + events_in(e->mode->unsettled());
    if (n != 0) e->tx_given_up.fetch_add(n, std::memory_order_relaxed);
  });
}

void StreamTable::carry_given_up(const std::map<uint64_t, uint64_t>& events) {
  std::lock_guard lock(resume_mu_);
  for (const auto& [id, n] : events) {
    auto [it, fresh] = resume_points_.try_emplace(id);
    it->second.given_up += n;
    if (fresh) resume_order_.push_back(id);
  }
  bound_resume_points();
}

void StreamTable::bound_resume_points() {
  while (resume_points_.size() > kMaxResumePoints && !resume_order_.empty()) {
    resume_points_.erase(resume_order_.front());
    resume_order_.pop_front();
  }
  // Ids resumed since they closed leave stale places in the order.
  if (resume_order_.size() > 2 * kMaxResumePoints) {
    std::erase_if(resume_order_, [&](uint64_t id) { return !resume_points_.contains(id); });
  }
}

bool StreamTable::recently_closed(uint64_t stream_id) {
  auto t = tombstones_.get(stream_id);
  if (!t) return false;
  if (clock_->monotonic_ns() - *t < kTombstoneNs) return true;
  tombstones_.remove(stream_id);
  return false;
}

bool StreamTable::has_inbox(uint64_t stream_id) const {
  if (inbox_count_.load() == 0) return false;
  auto e = get(stream_id);
  if (!e) return false;
  std::lock_guard lock(e->inbox_mu);
  return e->inbox != nullptr;
}

}  // namespace orv::wire
