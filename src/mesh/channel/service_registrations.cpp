/*
 * Keeps local channel handlers in lists keyed by the low 16 bits of their registration id and
 * hands a packet's events to them. A published list is not modified: add, take and replace build a
 * changed copy under the exclusive lock and swap it in. A list that lookup returned therefore
 * stays intact while deliver, which takes no lock, walks it and runs the handlers. Removal takes
 * the registration out first and drops its key in a second locked step. For delivery, target_of
 * sorts events into those for one registration, those for all of them and those for none.
 */
#include "mesh/channel/service_registrations.h"

#include <limits>
#include <mutex>

#include "common/le.h"

namespace orv::mesh {

namespace {

// RPC frames: a 24-byte frame header whose first byte is the kind, then the
// id of the registration the frame is for.
constexpr size_t kAddressedMin = 24;
constexpr size_t kAddressedLen = 32;
constexpr uint8_t kFirstFrameKind = 0x10;
constexpr uint8_t kLastFrameKind = 0x16;

// Both markers sit at the very top of size_t, where no list index can reach, so one return value
// carries either an index or a verdict.
constexpr size_t kDropped = std::numeric_limits<size_t>::max();
constexpr size_t kEveryone = kDropped - 1;

// Where one event goes: the index of its one registration, everyone, or
// nowhere.
size_t target_of(const std::vector<ServiceRegistrationTable::Registration>& list, const wire::SharedBytes& event) {
  const auto bytes = event.span();
  if (bytes.size() < kAddressedMin || bytes[0] < kFirstFrameKind || bytes[0] > kLastFrameKind) return kEveryone;
  // A frame of 24 to 31 bytes is addressed but its id is cut off; reading it would run past the
  // end, and broadcasting it would reach handlers it was not meant for.
  if (bytes.size() < kAddressedLen) return kDropped;
  const uint64_t id = le::u64(bytes.data() + kAddressedMin);
  // Starting at kDropped covers an id that nobody holds, and doubles as the mark that no match was
  // seen yet.
  size_t found = kDropped;
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].registration_id != id) continue;
    if (found != kDropped) return kDropped;  // two registrations claim it: neither gets it
    found = i;
  }
  return found;
}

}  // namespace

ServiceRegistrationTable::Added ServiceRegistrationTable::add(uint64_t registration_id,
                                                              std::shared_ptr<const ChannelHandler> handler) {
  std::unique_lock lock(mu_);
  // Different channels can share a key: ids 0x10001 and 0x20001 both land under key 1, which is
  // why the full id is compared everywhere below.
  auto [it, fresh] = keys_.try_emplace(uint16_t(registration_id));
  if (fresh) keys_count_.fetch_add(1, std::memory_order_acq_rel);
  auto list = it->second ? std::make_shared<std::vector<Registration>>(*it->second)
                         : std::make_shared<std::vector<Registration>>();
  // A key made just now has no registrations to clash with, so a refusal here cannot leave a new,
  // empty key behind.
  for (const Registration& r : *list) {
    if (r.registration_id == registration_id) return {};
  }
  // The first token is 1, so the 0 in a refused Added matches no registration made here.
  const uint64_t owner = next_owner_.fetch_add(1, std::memory_order_acq_rel) + 1;
  list->push_back(Registration{registration_id, owner, std::move(handler)});
  it->second = std::move(list);
  return {true, owner};
}

std::shared_ptr<const ChannelHandler> ServiceRegistrationTable::take(uint64_t registration_id, uint64_t owner) {
  std::unique_lock lock(mu_);
  auto it = keys_.find(uint16_t(registration_id));
  if (it == keys_.end() || !it->second) return nullptr;
  const auto& current = *it->second;
  for (size_t i = 0; i < current.size(); ++i) {
    if (current[i].registration_id != registration_id || current[i].owner != owner) continue;
    // Copied before the swap: `current` refers to the vector that it->second holds, and the
    // assignment below may free it.
    auto handler = current[i].handler;
    auto list = std::make_shared<std::vector<Registration>>(current);
    list->erase(list->begin() + ptrdiff_t(i));
    it->second = std::move(list);
    return handler;
  }
  return nullptr;
}

// The lock was free since take, so an add may have refilled the list; the key then stays. A null
// list counts as empty.
void ServiceRegistrationTable::drop_key_if_empty(uint16_t key) {
  std::unique_lock lock(mu_);
  auto it = keys_.find(key);
  // Read again: a registration may have come in since it was emptied.
  if (it == keys_.end() || (it->second && !it->second->empty())) return;
  keys_.erase(it);
  keys_count_.fetch_sub(1, std::memory_order_acq_rel);
}

std::shared_ptr<const ChannelHandler> ServiceRegistrationTable::remove(uint64_t registration_id, uint64_t owner) {
  auto handler = take(registration_id, owner);
  if (handler) drop_key_if_empty(uint16_t(registration_id));
  return handler;
}

ServiceRegistrationTable::Added ServiceRegistrationTable::replace(uint64_t registration_id, uint64_t owner,
                                                                  std::shared_ptr<const ChannelHandler> handler) {
  std::unique_lock lock(mu_);
  auto it = keys_.find(uint16_t(registration_id));
  if (it == keys_.end() || !it->second) return {};
  const auto& current = *it->second;
  for (size_t i = 0; i < current.size(); ++i) {
    if (current[i].registration_id != registration_id || current[i].owner != owner) continue;
    auto list = std::make_shared<std::vector<Registration>>(current);
    Registration& r = (*list)[i];
    // A new token makes the old one useless for a later remove or replace, while the registration
    // keeps its place in the list.
    r.owner = next_owner_.fetch_add(1, std::memory_order_acq_rel) + 1;
    r.handler = std::move(handler);
    const uint64_t fresh = r.owner;
    it->second = std::move(list);
    return {true, fresh};
  }
  return {};
}

bool ServiceRegistrationTable::contains(uint64_t registration_id) const {
  std::shared_lock lock(mu_);
  auto it = keys_.find(uint16_t(registration_id));
  if (it == keys_.end() || !it->second) return false;
  for (const Registration& r : *it->second) {
    if (r.registration_id == registration_id) return true;
  }
  return false;
}

ServiceRegistrationTable::List ServiceRegistrationTable::lookup(uint16_t key) const {
  // With no keys at all, a lookup costs one atomic load and no lock.
  if (empty()) return nullptr;
  std::shared_lock lock(mu_);
  auto it = keys_.find(key);
  if (it == keys_.end()) return nullptr;
  if (!it->second) return std::make_shared<const std::vector<Registration>>();
  return it->second;
}

size_t ServiceRegistrationTable::key_count() const {
  std::shared_lock lock(mu_);
  return keys_.size();
}

bool ServiceRegistrationTable::addressed_to_one(const std::vector<Registration>& list,
                                                const wire::SharedBytes& event) {
  const size_t target = target_of(list, event);
  return target != kDropped && target != kEveryone;
}

void ServiceRegistrationTable::deliver(const std::vector<Registration>& list, std::span<const wire::SharedBytes> events,
                                       const ChannelDelivery& base) {
  if (list.empty() || events.empty()) return;
  // Consecutive events with the same destination go in one call: each
  // registration still sees its events in packet order.
  auto hand = [&](size_t from, size_t to, size_t target) {
    if (target == kDropped) return;
    ChannelDelivery d = base;
    d.events = events.subspan(from, to - from);
    if (target != kEveryone) {
      d.registration_id = list[target].registration_id;
      (*list[target].handler)(d);
      return;
    }
    for (const Registration& r : list) {
      d.registration_id = r.registration_id;
      (*r.handler)(d);
    }
  };
  // Runs of equal targets are cut here. Targets 0, 0, everyone, 0 give three runs, [0,2), [2,3)
  // and [3,4), so registration 0 is called three times and its order holds.
  size_t from = 0;
  size_t target = target_of(list, events[0]);
  for (size_t i = 1; i < events.size(); ++i) {
    const size_t next = target_of(list, events[i]);
    if (next == target) continue;
    hand(from, i, target);
    from = i;
    target = next;
  }
  // The loop hands over a run only when the target changes, so the last run is still open here, as
  // is the only one when there is a single event.
  hand(from, events.size(), target);
}

}  // namespace orv::mesh
