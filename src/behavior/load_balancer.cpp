/*
 * Chooses an endpoint for a request and reserves one of its in-flight slots, which the returned
 * Selection gives back on release. Registering and removing work on copies of the endpoint list
 * and the hash ring and then publish them as new snapshots, so a selection can keep reading the
 * old ones. A selection filters its snapshot with eligible, lets pick apply the strategy, looks
 * the node up again and claims the breaker probe and the slot atomically. If another thread gets
 * there first it starts over, up to four times.
 */
#include "behavior/load_balancer.h"

#include <algorithm>
#include <cmath>
#include <compare>
#include <cstring>
#include <map>

#include "common/random.h"

namespace orv::behavior {

namespace {

constexpr std::string_view kRandomFatal =
    "FATAL: behavior::loadbalance::random_usize getrandom failure ({}); aborting to avoid panic across the FFI "
    "boundary";

uint64_t draw() { return random::u64(kRandomFatal); }

double health_factor(EndpointHealth h) {
  switch (h) {
    case EndpointHealth::Healthy: return 1.0;
    case EndpointHealth::Degraded: return 0.5;
    case EndpointHealth::Unhealthy: return 0.0;
    case EndpointHealth::Suspect: return 0.25;
  }
  // Reached only for a value outside the enum, which then carries no weight.
  return 0.0;
}

// Time from `since` to `now`; a clock that went backwards counts as none.
uint64_t elapsed(uint64_t now, uint64_t since) { return now > since ? now - since : 0; }

// Index of the smallest key by IEEE total order; ties keep the earlier.
template <class Key>
size_t min_by_total_order(const std::vector<Endpoint*>& c, Key key) {
  // The first key is read without a check, so the candidate list must not be empty.
  size_t best = 0;
  double best_v = key(*c[0]);
  for (size_t i = 1; i < c.size(); ++i) {
    const double v = key(*c[i]);
    // Total order gives NaN a fixed place, with a positive NaN after infinity. For the keys NaN
    // and 0.3 this picks 0.3, whereas a plain < would be false and keep the NaN.
    if (std::strong_order(v, best_v) < 0) {
      best = i;
      best_v = v;
    }
  }
  return best;
}

// Gives text such as "[1, 2, 3]-0" for an id of bytes 1, 2, 3 and point 0. The ring positions are
// hashes of this text, so changing even a space moves every point and with it the keys each node
// serves.
std::string ring_text(const MemberNodeId& n, uint32_t i) {
  std::string s = "[";
  for (size_t k = 0; k < n.size(); ++k) {
    if (k) s += ", ";
    s += std::to_string(n[k]);
  }
  s += "]-";
  s += std::to_string(i);
  return s;
}

}  // namespace

uint64_t fnv1a64(std::string_view bytes) noexcept {
  uint64_t h = 0xcbf29ce484222325ULL;
  // Bytes are read as unsigned so that values from 0x80 up are not sign-extended before the XOR.
  // Ring points and routing keys both use this hash, which puts them in one number space.
  for (unsigned char c : bytes) {
    h ^= c;
    h *= 0x100000001b3ULL;
  }
  return h;
}

// The match is exact and case-sensitive. These five strategies are the ones that can be named in
// text; any other name, including those of the remaining enum values, gives the error.
Result<LoadBalanceStrategy, std::string> parse_lb_strategy(std::string_view text) {
  if (text == "round-robin") return LoadBalanceStrategy::RoundRobin;
  if (text == "least-connections") return LoadBalanceStrategy::LeastConnections;
  if (text == "random") return LoadBalanceStrategy::Random;
  if (text == "consistent-hash") return LoadBalanceStrategy::ConsistentHash;
  if (text == "least-load") return LoadBalanceStrategy::LeastLoaded;
  return fail("group: invalid-config: unknown lb strategy '" + std::string(text) + "'");
}

double EndpointLoad::score() const {
  // The factors add up to 1, and backlog and latency are capped at 10,000 and 1,000 ms so that
  // neither can outgrow its share. With load_a and load_b at 0.5, a backlog of 5,000, 200 ms and
  // load_c 0 the score is 0.15 + 0.1 + 0.1 + 0.03 = 0.38.
  return 0.3 * load_a + 0.2 * load_b + 0.2 * std::min(backlog / 10'000.0, 1.0) +
         0.15 * std::min(latency_ms / 1'000.0, 1.0) + 0.15 * load_c;
}

EndpointHealth Endpoint::health() const { return health_.load(std::memory_order_acquire); }

void Endpoint::set_health(EndpointHealth h) { health_.store(h, std::memory_order_release); }

double Endpoint::effective_weight() const {
  // Disabled endpoints weigh nothing. A weight of 4 on a degraded endpoint counts as 4 * 0.5 = 2.
  return config_.enabled ? config_.weight * health_factor(health()) : 0.0;
}

void Endpoint::open_breaker(uint64_t now_ns) {
  std::lock_guard lock(breaker_lock_);
  // The time is set before the flag, and both under the lock, so eligible, which reads the flag
  // first and then the time under the same lock, does not meet a freshly opened breaker without
  // its time.
  opened_at_ns_ = now_ns;
  breaker_open_.store(true, std::memory_order_release);
}

void Endpoint::close_breaker() {
  std::lock_guard lock(breaker_lock_);
  // A thread in eligible that still saw the flag set finds no time here and passes over the
  // endpoint for that attempt.
  opened_at_ns_.reset();
  breaker_open_.store(false, std::memory_order_release);
}

Selection& Selection::operator=(Selection&& other) noexcept {
  if (this != &other) {
    // The slot already held must be given back before another is taken over, or its count would
    // stay raised. The self-assignment check keeps an object from releasing the very slot it is
    // meant to keep.
    release();
    origin_hash_ = other.origin_hash_;
    endpoint_ = std::move(other.endpoint_);
  }
  return *this;
}

void Selection::release() noexcept {
  if (endpoint_) {
    endpoint_->in_flight_.fetch_sub(1, std::memory_order_acq_rel);
    // Clearing the pointer makes a second release do nothing, so one selection lowers the count
    // once.
    endpoint_.reset();
  }
}

std::size_t LoadBalancer::NodeHash::operator()(const MemberNodeId& n) const noexcept {
  // Member ids are entity keys: uniform already.
  uint64_t v;
  std::memcpy(&v, n.data(), sizeof v);
  return static_cast<std::size_t>(v);
}

LoadBalancer::LoadBalancer(LoadBalanceStrategy strategy, LoadBalancerSettings settings,
                           std::shared_ptr<const Clock> clock)
    : strategy_(strategy), settings_(settings), clock_(std::move(clock)) {}

std::shared_ptr<Endpoint> LoadBalancer::register_endpoint(EndpointConfig config, uint64_t origin_hash) {
  // Held to the end so that registrations and removals run one after another. Each copies a
  // snapshot, changes it and stores it, and two at once would lose one of the changes.
  std::lock_guard reg(registration_lock_);
  // Copied out first, because the config is moved into the endpoint on the next line.
  const MemberNodeId node = config.node_id;
  auto ep = std::make_shared<Endpoint>(std::move(config));

  // Readers may be walking the published list, so the change is made on a copy. A node that is
  // already listed gets a new Endpoint in its old position, and selections made earlier keep the
  // old object alive.
  auto list = std::make_shared<Snapshot>(*endpoints_.load());
  auto same = std::find_if(list->begin(), list->end(), [&](const auto& e) { return e->config().node_id == node; });
  if (same != list->end()) {
    *same = ep;
  } else {
    list->push_back(ep);
  }

  std::map<uint64_t, MemberNodeId> ring;
  const auto current = ring_.load();  // held for the loop, not dropped at its start
  for (const auto& [point, owner] : *current) ring.emplace(point, owner);
  std::vector<uint64_t> mine;
  for (uint32_t i = 0; i < settings_.virtual_nodes; ++i) {
    uint64_t point = fnv1a64(ring_text(node, i));
    for (;;) {
      auto it = ring.find(point);
      // A free point is taken and a point the node already owns is kept, so registering again does
      // not move it. A point owned by another node is left alone and the next number is tried: if
      // 100 is taken, 101.
      if (it == ring.end()) {
        ring.emplace(point, node);
        mine.push_back(point);
        break;
      }
      if (it->second == node) {
        mine.push_back(point);
        break;
      }
      ++point;  // wraps from 2^64 - 1 to 0
    }
  }
  // Sorted because the binary search below needs it.
  std::sort(mine.begin(), mine.end());
  // Drops points from an earlier registration that were not produced this time. If a node had to
  // move from 100 to 101 because of a neighbour that has since left, it now gets 100 and gives up
  // 101.
  std::erase_if(ring, [&](const auto& kv) {
    return kv.second == node && !std::binary_search(mine.begin(), mine.end(), kv.first);
  });
  // The map iterates in ascending order, so the published ring is sorted, as the lower_bound in
  // consistent_hash requires.
  auto ring_snapshot = std::make_shared<Ring>(ring.begin(), ring.end());

  {
    std::unique_lock maps(maps_lock_);
    // The maps are filled before the snapshots are published, so a selection that sees the new
    // list also finds the node here.
    by_node_[node] = ep;
    origins_[node] = origin_hash;
  }
  endpoints_.store(std::move(list));
  ring_.store(std::move(ring_snapshot));
  return ep;
}

// An unknown node is not an error; the lists are simply published again unchanged. Selections
// already handed out keep their Endpoint and can still release it.
void LoadBalancer::remove_endpoint(const MemberNodeId& node) {
  std::lock_guard reg(registration_lock_);
  std::shared_ptr<Endpoint> ep;
  {
    std::unique_lock maps(maps_lock_);
    if (auto it = by_node_.find(node); it != by_node_.end()) {
      ep = it->second;
      by_node_.erase(it);
    }
    origins_.erase(node);
  }
  // A selection may still be working on an older snapshot that lists this endpoint; the flag makes
  // eligible turn it down there too.
  if (ep) ep->removed_.store(true, std::memory_order_release);
  auto list = std::make_shared<Snapshot>(*endpoints_.load());
  std::erase_if(*list, [&](const auto& e) { return e->config().node_id == node; });
  auto ring = std::make_shared<Ring>(*ring_.load());
  std::erase_if(*ring, [&](const auto& kv) { return kv.second == node; });
  endpoints_.store(std::move(list));
  ring_.store(std::move(ring));
}

void LoadBalancer::mark_failed(const MemberNodeId& node) {
  if (auto ep = endpoint(node)) ep->set_health(EndpointHealth::Unhealthy);
}

std::shared_ptr<Endpoint> LoadBalancer::endpoint(const MemberNodeId& node) const {
  std::shared_lock maps(maps_lock_);
  auto it = by_node_.find(node);
  return it == by_node_.end() ? nullptr : it->second;
}

std::vector<std::pair<uint64_t, MemberNodeId>> LoadBalancer::ring_points() const { return *ring_.load(); }

// Not a pure check: it withdraws a breaker probe that was never answered, which is why the
// endpoint is not const.
bool LoadBalancer::eligible(Endpoint& e, const RouteContext& ctx, uint64_t now) {
  if (e.removed() || !e.config().enabled) return false;
  // Compares the enum's number, so only values 0 and 1 pass. Reordering EndpointHealth would
  // change which endpoints get traffic.
  if (static_cast<uint8_t>(e.health()) > 1) return false;
  uint64_t recovery;
  // Milliseconds become nanoseconds, with a minimum of 1 ms: 1,500 gives 1,500,000,000. A product
  // too large for 64 bits becomes the maximum instead of wrapping to a short wait.
  if (__builtin_mul_overflow(std::max<uint64_t>(settings_.breaker_recovery_ms, 1), uint64_t{1'000'000}, &recovery)) {
    recovery = UINT64_MAX;
  }
  if (e.breaker_open_.load(std::memory_order_acquire)) {
    {
      std::lock_guard lock(e.breaker_lock_);
      // With a recovery of 5 s, a breaker opened at 10 s keeps the endpoint out until 15 s. From
      // then on it is offered again, one probe at a time.
      if (!e.opened_at_ns_ || elapsed(now, *e.opened_at_ns_) < recovery) return false;
    }
    if (e.probe_in_flight_.load(std::memory_order_acquire)) {
      std::lock_guard lock(e.probe_lock_);
      // select sets the probe flag just before it stores the start time, so a missing time means a
      // probe that is only now starting, not an old one.
      if (!e.probe_started_at_ns_ || elapsed(now, *e.probe_started_at_ns_) < recovery) return false;
      // The probe was never answered within the recovery time: offer again.
      e.probe_started_at_ns_.reset();
      e.probe_in_flight_.store(false, std::memory_order_release);
    }
  }
  // Only an early filter, since other threads may take slots after it; the limit itself is
  // enforced where select raises the count.
  if (e.in_flight() >= settings_.max_in_flight) return false;
  for (const std::string& t : ctx.required_tags) {
    if (std::find(e.config().tags.begin(), e.config().tags.end(), t) == e.config().tags.end()) return false;
  }
  return true;
}

// Splits the total weight into t steps and lets a walk through them. Weights 1 and 3 give t = 4
// and targets 0, 1, 2, 3: the first endpoint is chosen for 0 and the second for the other three.
size_t LoadBalancer::weighted_round_robin(const std::vector<Endpoint*>& c, uint64_t a) const {
  double total = 0, smallest = 0;
  std::vector<double> w(c.size());
  for (size_t i = 0; i < c.size(); ++i) {
    w[i] = c[i]->effective_weight();
    total += w[i];
    // Zero weights are skipped so that the division below never has a zero divisor.
    if (w[i] > 0 && (smallest == 0 || w[i] < smallest)) smallest = w[i];
  }
  // Written as a negation so that a NaN total also falls back to plain rotation, as do weights
  // that are all zero.
  if (!(total > 0)) return a % c.size();
  const uint64_t t = std::max<uint64_t>(static_cast<uint64_t>(std::ceil(total / smallest)), 1);
  const double target = total * static_cast<double>(a % t) / static_cast<double>(t);
  double running = 0;
  for (size_t i = 0; i < c.size(); ++i) {
    running += w[i];
    if (running > target) return i;
  }
  return 0;
}

size_t LoadBalancer::least_connections(const std::vector<Endpoint*>& c) const {
  size_t best = 0;
  for (size_t i = 1; i < c.size(); ++i) {
    if (c[i]->in_flight() < c[best]->in_flight()) best = i;
  }
  return best;
}

size_t LoadBalancer::consistent_hash(const std::vector<Endpoint*>& c, const RouteContext& ctx) {
  // The most specific key wins: routing key, then session, then request id. Without any of them
  // the choice rotates.
  const std::optional<std::string>& key =
      ctx.routing_key ? ctx.routing_key : (ctx.session_id ? ctx.session_id : ctx.request_id);
  auto rotate = [&] { return rr_counter_.fetch_add(1, std::memory_order_relaxed) % c.size(); };
  if (!key) return rotate();
  std::shared_ptr<const Ring> ring = ring_.load();
  // An empty ring must leave here, because the modulo by its size below would divide by zero.
  if (ring->empty()) return rotate();
  const uint64_t h = fnv1a64(*key);
  auto start = std::lower_bound(ring->begin(), ring->end(), h, [](const auto& p, uint64_t v) { return p.first < v; });
  const size_t n = ring->size();
  // The first point at or after the hash owns the key, and past the last one it wraps to the
  // start. With points 10, 50 and 90, a hash of 60 goes to 90 and a hash of 95 to 10.
  size_t at = static_cast<size_t>(start - ring->begin()) % n;
  // Walks on until a point belongs to a candidate. Keys of an endpoint that is left out move to
  // the next eligible owner, while the keys of the others stay where they are.
  for (size_t step = 0; step < n; ++step, at = (at + 1) % n) {
    const MemberNodeId& owner = (*ring)[at].second;
    for (size_t i = 0; i < c.size(); ++i) {
      if (c[i]->config().node_id == owner) return i;
    }
  }
  return rotate();
}

// Returns an index into c, which must not be empty. For the two round-robin strategies the attempt
// number shifts the position, so a retry does not insist on the same candidate.
size_t LoadBalancer::pick(const std::vector<Endpoint*>& c, const RouteContext& ctx, uint64_t rr, uint32_t attempt) {
  const size_t n = c.size();
  switch (strategy_) {
    case LoadBalanceStrategy::RoundRobin: return (rr + attempt) % n;
    case LoadBalanceStrategy::WeightedRoundRobin: return weighted_round_robin(c, rr + attempt);
    case LoadBalanceStrategy::LeastConnections: return least_connections(c);
    case LoadBalanceStrategy::WeightedLeastConnections:
      return min_by_total_order(c, [](const Endpoint& e) {
        // The lower bound on the weight avoids a division by zero. Four in flight at weight 2
        // gives 2 and beats three in flight at weight 1, which gives 3.
        return static_cast<double>(e.in_flight()) / std::max(e.effective_weight(), 0.000001);
      });
    case LoadBalanceStrategy::Random: return draw() % n;
    case LoadBalanceStrategy::WeightedRandom: {
      double total = 0;
      for (Endpoint* e : c) total += e->effective_weight();
      if (!(total > 0)) return draw() % n;
      // The top 53 bits fill a double exactly, so u is at least 0 and below 1.
      const double u = static_cast<double>(draw() >> 11) * 0x1.0p-53;
      double running = 0;
      for (size_t i = 0; i < n; ++i) {
        // The weights are read a second time and may have dropped since they were summed. If the
        // running sum then never reaches the target, the first candidate is used.
        running += c[i]->effective_weight();
        if (running >= total * u) return i;
      }
      return 0;
    }
    case LoadBalanceStrategy::ConsistentHash: return consistent_hash(c, ctx);
    case LoadBalanceStrategy::LeastLatency:
      return min_by_total_order(c, [](const Endpoint& e) { return e.load()->latency_ms; });
    case LoadBalanceStrategy::LeastLoaded:
      return min_by_total_order(c, [](const Endpoint& e) { return e.load()->score(); });
    case LoadBalanceStrategy::PowerOfTwoChoices: {
      if (n == 1) return 0;
      const size_t i = draw() % n;
      size_t j = draw() % n;
      // Two equal draws would compare an endpoint with itself, so the second moves on by one and
      // wraps: with n = 3 and both at 2, j becomes 0.
      if (j == i) j = i + 1 == n ? 0 : i + 1;
      return c[j]->in_flight() < c[i]->in_flight() ? j : i;
    }
    case LoadBalanceStrategy::Adaptive: {
      double sum = 0;
      for (Endpoint* e : c) sum += e->load()->score();
      // Above an average score of 0.7, spreading the load matters more than keeping keys in place.
      // Below it, requests with a routing key or session are hashed, and a request id alone does
      // not count as a key.
      if (sum / static_cast<double>(n) > 0.7) return least_connections(c);
      if (!ctx.routing_key && !ctx.session_id) {
        return weighted_round_robin(c, rr_counter_.fetch_add(1, std::memory_order_relaxed));
      }
      return consistent_hash(c, ctx);
    }
  }
  return 0;
}

std::optional<Selection> LoadBalancer::select(const RouteContext& ctx) {
  selections_.fetch_add(1, std::memory_order_relaxed);
  const uint64_t rr = rr_counter_.fetch_add(1, std::memory_order_relaxed);
  // Reused by every selection on this thread, so selecting allocates nothing;
  // one object, so one guard in the thread-local block (the Python module
  // keeps that block within the loader's static reserve).
  struct Candidates {
    std::vector<Endpoint*> zone, general;
  };
  thread_local Candidates candidates;
  std::vector<Endpoint*>& zone = candidates.zone;
  std::vector<Endpoint*>& general = candidates.general;
  for (uint32_t attempt = 0; attempt < 4; ++attempt) {
    // Held for the whole attempt, because the candidate lists contain raw pointers into this
    // snapshot. They are cleared before each refill, so pointers from an earlier snapshot are not
    // used.
    const std::shared_ptr<const Snapshot> snapshot = endpoints_.load();
    const uint64_t now = clock_->monotonic_ns();
    zone.clear();
    general.clear();
    for (const auto& e : *snapshot) {
      if (!eligible(*e, ctx, now)) continue;
      const bool same_zone =
          settings_.zone_affinity && ctx.zone && e->config().zone && *e->config().zone == *ctx.zone;
      (same_zone ? zone : general).push_back(e.get());
    }
    const std::vector<Endpoint*>* candidates = &zone;
    if (zone.empty()) {
      // Without cross-zone fallback, a request that names a zone gets nothing rather than an
      // endpoint elsewhere.
      if (settings_.zone_affinity && ctx.zone && !settings_.cross_zone_fallback) return std::nullopt;
      if (general.empty()) return std::nullopt;
      candidates = &general;
    }
    const MemberNodeId node = (*candidates)[pick(*candidates, ctx, rr, attempt)]->config().node_id;

    std::shared_ptr<Endpoint> ep;
    std::optional<uint64_t> origin;
    {
      std::shared_lock maps(maps_lock_);
      if (auto it = by_node_.find(node); it != by_node_.end()) ep = it->second;
      if (auto it = origins_.find(node); it != origins_.end()) origin = it->second;
    }
    // The node was removed after the snapshot was taken, so the next attempt starts from a newer
    // one. If it was registered again instead, the lookup has returned the new object.
    if (!ep) continue;
    const bool breaker = ep->breaker_open_.load(std::memory_order_acquire);
    if (breaker) {
      bool expected = false;
      // With the breaker open, only the thread that flips this flag may send the probe; the others
      // try again.
      if (!ep->probe_in_flight_.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) continue;
      std::lock_guard lock(ep->probe_lock_);
      ep->probe_started_at_ns_ = now;
    }
    uint32_t cur = ep->in_flight_.load(std::memory_order_acquire);
    bool took = false;
    while (cur < settings_.max_in_flight) {
      // A failed exchange reloads cur, so the limit is checked against the latest count. With a
      // limit of 10 and 9 in flight, one of two threads gets the slot and the other sees 10 and
      // stops. A plain increment could go past the limit.
      if (ep->in_flight_.compare_exchange_weak(cur, cur + 1, std::memory_order_acq_rel)) {
        took = true;
        break;
      }
    }
    if (!took) {
      // The probe claimed above was never sent, so it is given back. Otherwise the endpoint would
      // be refused until the recovery time had passed.
      if (breaker) {
        std::lock_guard lock(ep->probe_lock_);
        ep->probe_started_at_ns_.reset();
        ep->probe_in_flight_.store(false, std::memory_order_release);
      }
      continue;
    }
    ep->selected_.fetch_add(1, std::memory_order_relaxed);
    Selection selection(origin.value_or(0), std::move(ep));
    // Without an origin the caller gets nothing to release, so the slot goes
    // back at once.
    if (!origin) return std::nullopt;
    return selection;
  }
  // Counts only selections that lost all four attempts; returning early because no endpoint was
  // eligible is not counted here.
  exhausted_.fetch_add(1, std::memory_order_relaxed);
  return std::nullopt;
}

}  // namespace orv::behavior
