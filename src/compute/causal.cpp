/*
 * Runs events through registered daemons and links their outputs into one hash chain per daemon.
 * The registry finds a cell by origin hash under a shard lock, and the cell's own mutex then
 * guards the host inside it. Because a daemon can be removed or replaced between those two locks,
 * operations on a host look the origin up again once they hold the mutex. causal_append is the
 * main path: it records the sender, calls the daemon, then gives each output a link built from the
 * previous one. The binding codec turns a subscription list into bytes and back.
 */
#define XXH_STATIC_LINKING_ONLY
#include <xxhash.h>

#include "compute/causal.h"

#include <algorithm>
#include <limits>

#include "common/clock.h"
#include "common/hash.h"

namespace orv::compute {

// Shifting fixes the byte order whatever the host's own is, so nodes agree on the hashes. A
// sequence of 1 gives byte 16 the value 1 and bytes 17 to 23 zero.
std::array<uint8_t, 32> CausalLink::bytes() const {
  std::array<uint8_t, 32> out{};
  const uint64_t words[4] = {origin_hash, horizon_encoded, sequence, parent_hash};
  for (size_t w = 0; w < 4; ++w) {
    for (size_t i = 0; i < 8; ++i) out[w * 8 + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
  return out;
}

uint64_t parent_hash_of(const CausalLink& link, std::span<const uint8_t> payload) {
  // One pass over link and payload without copying the payload.
  XXH3_state_t st;
  // The state sits on the stack, which needs its full definition: XXH_STATIC_LINKING_ONLY must
  // stay defined before xxhash.h is included.
  XXH3_64bits_reset(&st);
  const auto head = link.bytes();
  XXH3_64bits_update(&st, head.data(), head.size());
  XXH3_64bits_update(&st, payload.data(), payload.size());
  return XXH3_64bits_digest(&st);
}

// Derives three bit positions from one hash by stepping h2 from h1. The `| 1` makes the step odd,
// so the positions always differ: h1 % 64 = 10 and h2 % 64 = 5 set bits 10, 15 and 20. Bits are
// only OR-ed in, so order and duplicates do not change the result, and an empty list gives 0.
uint64_t horizon_of(const std::vector<uint64_t>& origins) {
  uint64_t bits = 0;
  for (uint64_t o : origins) {
    uint8_t le[8];
    for (size_t i = 0; i < 8; ++i) le[i] = static_cast<uint8_t>(o >> (8 * i));
    const uint64_t h1 = hash::xxh3_64({le, 8});
    const uint64_t h2 = (h1 >> 32) | 1;
    bits |= uint64_t{1} << (h1 % 64);
    bits |= uint64_t{1} << ((h1 + h2) % 64);
    bits |= uint64_t{1} << ((h1 + 2 * h2) % 64);
  }
  return bits;
}

std::string_view control_kind_name(ControlKind k) noexcept {
  switch (k) {
    case ControlKind::Shutdown:
      return "Shutdown";
    case ControlKind::DrainStart:
      return "DrainStart";
    case ControlKind::DrainFinish:
      return "DrainFinish";
    case ControlKind::BackpressureOn:
      return "BackpressureOn";
    case ControlKind::BackpressureOff:
      return "BackpressureOff";
  }
  // Reached only by a value outside the enumerators, such as one cast from an integer.
  return "Shutdown";
}

// The keypair must not be null, as its origin hash is read here. The head starts at sequence 0
// with an empty payload, so the first output gets sequence 1.
DaemonHost::DaemonHost(std::unique_ptr<MeshDaemon> d, std::shared_ptr<const identity::EntityKeypair> k,
                       DaemonHostConfig c)
    : daemon(std::move(d)), keypair(std::move(k)), config(c) {
  head.origin_hash = keypair->origin_hash();
}

// Runs the observer on the calling thread. Callers release their shard and cell locks first, so an
// observer may call back into the registry.
void DaemonRegistry::report(uint8_t kind, uint64_t origin, std::string name) const {
  if (auto o = observer_.load()) (*o)(LifecycleEvent{kind, origin, unix_now_ns(), std::move(name)});
}

void DaemonRegistry::register_host(DaemonHost host) {
  const uint64_t origin = host.origin();
  std::string name = host.daemon->name();
  auto cell = std::make_shared<Cell>(std::move(host));
  std::shared_ptr<Cell> old;
  {
    std::unique_lock lock(shard(origin).mu);
    auto& slot = shard(origin).hosts[origin];
    // The old pointer is carried out of the locked block, so a replaced host is not destroyed
    // under the shard lock.
    old = std::exchange(slot, cell);
  }
  if (old) {
    std::string old_name;
    if (std::unique_lock l(old->mu, std::try_to_lock); l.owns_lock()) old_name = old->host.daemon->name();
    report(1, origin, std::move(old_name));
  }
  report(0, origin, std::move(name));
}

Result<void, DaemonHostError> DaemonRegistry::register_new(DaemonHost host) {
  const uint64_t origin = host.origin();
  std::string name = host.daemon->name();
  {
    std::unique_lock lock(shard(origin).mu);
    // The null slot is filled under the same lock, so no lookup can see it. Testing it first also
    // means the host is moved only when the origin is free.
    auto [it, inserted] = shard(origin).hosts.try_emplace(origin, nullptr);
    if (!inserted) return fail(DaemonHostError::process_failed("daemon " + hex_u64(origin) + " already registered"));
    it->second = std::make_shared<Cell>(std::move(host));
  }
  report(0, origin, std::move(name));
  return {};
}

Result<void, DaemonHostError> DaemonRegistry::unregister(uint64_t origin) {
  // The returned cell is dropped at once; an event still in progress holds its own reference and
  // keeps the host alive until it ends.
  if (!take(origin)) return fail(DaemonHostError::not_found(origin));
  return {};
}

std::shared_ptr<DaemonRegistry::Cell> DaemonRegistry::take(uint64_t origin) {
  std::shared_ptr<Cell> cell;
  {
    std::unique_lock lock(shard(origin).mu);
    auto it = shard(origin).hosts.find(origin);
    if (it == shard(origin).hosts.end()) return nullptr;
    cell = std::move(it->second);
    shard(origin).hosts.erase(it);
  }
  // A long event in progress keeps the lock: the notice then goes without
  // the name rather than waiting for it.
  std::string name;
  if (std::unique_lock l(cell->mu, std::try_to_lock); l.owns_lock()) {
    cell->host.stopped = true;
    name = cell->host.daemon->name();
  }
  report(1, origin, std::move(name));
  return cell;
}

Result<void, DaemonHostError> DaemonRegistry::reinstate(std::shared_ptr<Cell> cell) {
  std::string name;
  uint64_t origin;
  {
    // Waits for an event still running in this cell. The mutex is released before the shard lock
    // is taken.
    std::lock_guard l(cell->mu);
    cell->host.stopped = false;
    name = cell->host.daemon->name();
    origin = cell->host.origin();
  }
  {
    std::unique_lock lock(shard(origin).mu);
    auto [it, inserted] = shard(origin).hosts.try_emplace(origin, cell);
    if (!inserted) return fail(DaemonHostError::process_failed("daemon " + hex_u64(origin) + " already registered"));
  }
  report(0, origin, std::move(name));
  return {};
}

// The returned pointer keeps the cell alive but may be out of date as soon as the lock is gone.
// Callers may hold a cell mutex here, so nothing may lock a cell while holding a shard lock: the
// opposite order could deadlock.
std::shared_ptr<DaemonRegistry::Cell> DaemonRegistry::get(uint64_t origin) const {
  std::shared_lock lock(shard(origin).mu);
  auto it = shard(origin).hosts.find(origin);
  return it == shard(origin).hosts.end() ? nullptr : it->second;
}

std::vector<std::pair<uint64_t, std::string>> DaemonRegistry::origins() const {
  std::vector<std::pair<uint64_t, std::shared_ptr<Cell>>> cells;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    for (const auto& [o, c] : s.hosts) cells.emplace_back(o, c);
  }
  // As in unregister: a daemon in a long event keeps its lock, and its name
  // is left out rather than waited for, so a shutdown never waits on a
  // handler that may not return.
  std::vector<std::pair<uint64_t, std::string>> out;
  for (const auto& [origin, c] : cells) {
    std::string name;
    if (std::unique_lock l(c->mu, std::try_to_lock); l.owns_lock()) name = c->host.daemon->name();
    out.emplace_back(origin, std::move(name));
  }
  return out;
}

// Shards are counted one after another, so under concurrent changes the sum need not match any
// single moment.
size_t DaemonRegistry::size() const {
  size_t n = 0;
  for (auto& s : shards_) {
    std::shared_lock lock(s.mu);
    n += s.hosts.size();
  }
  return n;
}

std::shared_ptr<const identity::EntityKeypair> DaemonRegistry::keypair_of(uint64_t origin) const {
  auto cell = get(origin);
  if (!cell) return nullptr;
  std::lock_guard l(cell->mu);
  // The daemon may have been taken out or replaced while this thread waited for the mutex; the
  // second lookup keeps it from answering for a cell no longer registered.
  if (get(origin) != cell) return nullptr;
  return cell->host.keypair;
}

std::optional<std::vector<SubscriptionBinding>> DaemonRegistry::bindings_of(uint64_t origin) const {
  auto cell = get(origin);
  if (!cell) return std::nullopt;
  std::lock_guard l(cell->mu);
  if (get(origin) != cell) return std::nullopt;
  return cell->host.bindings;
}

Result<void, DaemonHostError> DaemonRegistry::add_binding(uint64_t origin, SubscriptionBinding binding) {
  auto cell = get(origin);
  if (!cell) return fail(DaemonHostError::not_found(origin));
  std::lock_guard l(cell->mu);
  if (get(origin) != cell) return fail(DaemonHostError::stale(origin));
  // encode_bindings writes the token length in two bytes, so a token of 65536 bytes would be
  // recorded with length 0.
  if (binding.token && binding.token->size() > 0xffff) {
    return fail(DaemonHostError::process_failed("subscription token of " + std::to_string(binding.token->size()) +
                                                " bytes exceeds 65535"));
  }
  auto& list = cell->host.bindings;
  for (auto& b : list) {
    if (b.publisher == binding.publisher && b.channel == binding.channel) {
      b = std::move(binding);
      return {};
    }
  }
  list.push_back(std::move(binding));
  return {};
}

std::vector<uint8_t> encode_bindings(const std::vector<SubscriptionBinding>& bindings) {
  std::vector<uint8_t> out;
  if (bindings.empty()) return out;
  size_t size = 4;
  // The 11 fixed bytes are publisher 8, name length 2 and flag 1. One binding with a 5-byte name
  // and a 3-byte token takes 4 + 11 + 5 + 2 + 3 = 25 bytes.
  for (const auto& b : bindings) size += 11 + b.channel.size() + (b.token ? 2 + b.token->size() : 0);
  out.reserve(size);
  auto put = [&](uint64_t v, int n) {
    for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(bindings.size(), 4);
  for (const auto& b : bindings) {
    put(b.publisher, 8);
    put(b.channel.size(), 2);
    out.insert(out.end(), b.channel.str().begin(), b.channel.str().end());
    if (!b.token) {
      out.push_back(0);
    } else {
      out.push_back(1);
      put(b.token->size(), 2);
      out.insert(out.end(), b.token->begin(), b.token->end());
    }
  }
  return out;
}

std::optional<std::vector<SubscriptionBinding>> decode_bindings(std::span<const uint8_t> in) {
  std::vector<SubscriptionBinding> out;
  if (in.empty()) return out;
  if (in.size() < 4) return std::nullopt;
  // Reads n little-endian bytes without a bounds check; the size tests before each call must cover
  // them.
  auto get = [&](size_t at, int n) {
    uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | in[at + i];
    return v;
  };
  const uint64_t count = get(0, 4);
  // Every entry takes at least 11 bytes: nothing is reserved for a count
  // the input cannot hold.
  if (count > (in.size() - 4) / 11) return std::nullopt;
  out.reserve(count);
  size_t at = 4;
  for (uint64_t i = 0; i < count; ++i) {
    // `at` never passes in.size(), so this subtraction cannot wrap; each later step checks what is
    // left before moving on.
    if (in.size() - at < 11) return std::nullopt;
    const uint64_t publisher = get(at, 8);
    const size_t name_len = get(at + 8, 2);
    at += 10;
    // The extra byte is the token flag, read right after the name.
    if (in.size() - at < name_len + 1) return std::nullopt;
    auto name = wire::ChannelName::parse(
        std::string_view(reinterpret_cast<const char*>(in.data() + at), name_len));
    if (!name) return std::nullopt;
    at += name_len;
    const uint8_t flag = in[at++];
    std::optional<std::vector<uint8_t>> token;
    if (flag == 1) {
      if (in.size() - at < 2) return std::nullopt;
      const size_t token_len = get(at, 2);
      at += 2;
      if (in.size() - at < token_len) return std::nullopt;
      token.emplace(in.begin() + at, in.begin() + at + token_len);
      at += token_len;
    } else if (flag != 0) {
      return std::nullopt;
    }
    SubscriptionBinding b{std::move(*name), publisher, std::move(token)};
    auto same = std::find_if(out.begin(), out.end(), [&](const SubscriptionBinding& o) {
      return o.publisher == b.publisher && o.channel == b.channel;
    });
    if (same != out.end()) {
      *same = std::move(b);
    } else {
      out.push_back(std::move(b));
    }
  }
  // Bytes left over after the last entry make the whole input invalid.
  if (at != in.size()) return std::nullopt;
  return out;
}

Result<void, DaemonHostError> restore_host(const DaemonRegistry& registry, uint64_t origin,
                                           std::span<const uint8_t> state, const CausalLink& head,
                                           std::span<const uint8_t> head_payload,
                                           const std::unordered_map<uint64_t, uint64_t>& observed) {
  auto cell = registry.get(origin);
  if (!cell) return fail(DaemonHostError::not_found(origin));
  std::lock_guard lock(cell->mu);
  if (registry.get(origin) != cell) return fail(DaemonHostError::stale(origin));
  DaemonHost& h = cell->host;
  // The daemon's restore comes first: if it fails, the head, payload and observed map stay as they
  // were.
  if (auto r = h.daemon->restore(state); !r) return fail(DaemonHostError{DaemonHostError::Kind::RestoreFailed, r.error(), 0});
  h.head = head;
  // origin() reads this field, so keeping the snapshot's origin would make the host disagree with
  // its registry key.
  h.head.origin_hash = h.keypair->origin_hash();
  h.head_payload.assign(head_payload.begin(), head_payload.end());
  h.observed = observed;
  return {};
}

// The cell mutex is held for the whole call, including process() and both guard callbacks. It is
// not recursive, so none of them may call an operation that locks the same daemon, such as
// add_binding for this origin.
Result<std::vector<CausalEvent>, DaemonHostError> causal_append(const DaemonRegistry& registry, uint64_t origin,
                                                                const CausalEvent& event, const AppendGuard* guard) {
  auto cell = registry.get(origin);
  if (!cell) return fail(DaemonHostError::not_found(origin));
  std::lock_guard lock(cell->mu);
  if (registry.get(origin) != cell) return fail(DaemonHostError::stale(origin));
  // Asked before any state changes, so a refused event leaves no trace in the host.
  if (guard && guard->admit && !guard->admit()) return fail(DaemonHostError::not_found(origin));
  DaemonHost& h = cell->host;

  // A new origin enters at 0 and counts towards the horizon even if its event has sequence 0. With
  // 5 recorded, an event at 3 changes nothing, while one at 7 raises the mark to 7 and adds one
  // advance. Older events still reach the daemon.
  auto [it, fresh] = h.observed.try_emplace(event.link.origin_hash, 0);
  if (event.link.sequence > it->second) {
    it->second = event.link.sequence;
    if (h.observed_advances != std::numeric_limits<uint64_t>::max()) ++h.observed_advances;
  }
  auto outputs = h.daemon->process(event);
  if (!outputs) {
    ++h.failures;
    return fail(DaemonHostError::process_failed(outputs.error()));
  }
  ++h.processed;
  if (guard && guard->after) guard->after(event, h.processed);
  std::vector<CausalEvent> emitted;
  // An event without outputs leaves the chain where it was.
  if (outputs->empty()) return emitted;
  std::vector<uint64_t> seen;
  seen.reserve(h.observed.size());
  for (const auto& [o, seq] : h.observed) seen.push_back(o);
  // Computed once, after this event's origin was recorded, and shared by all outputs of the event.
  const uint64_t horizon = horizon_of(seen);
  for (auto& payload : *outputs) {
    if (h.head.sequence == std::numeric_limits<uint64_t>::max()) {
      return fail(DaemonHostError::process_failed("causal sequence overflow"));
    }
    // The parent hash must be taken before the head is overwritten. From a head at sequence 4, two
    // outputs become 5 and 6, and the link of 6 hashes link 5 with its payload.
    CausalLink next{h.head.origin_hash, horizon, h.head.sequence + 1, parent_hash_of(h.head, h.head_payload)};
    h.head = next;
    // Copied because the next output's parent hash needs these bytes; the move into the emitted
    // event has to come after.
    h.head_payload = payload;
    ++h.outputs;
    emitted.push_back(CausalEvent{next, std::move(payload), unix_now_ns()});
  }
  return emitted;
}

}  // namespace orv::compute
