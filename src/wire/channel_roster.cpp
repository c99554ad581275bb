/*
 * Keeps two maps in step: channel to its members (direct or in one named group) and peer to the
 * channels it is on. A join or leave changes the channel side first and the peer side second, and
 * leaving then drops entries that became empty on either side. Taking a peer off everywhere starts
 * from its channel set, so no scan over all channels is needed. Publishing reads the channel side
 * alone: the direct members are copied under their mutex, and each group's list is read from an
 * immutable snapshot that writers replace as a whole.
 */
#include "wire/channel_roster.h"

#include <algorithm>

#include "common/hash.h"
#include "common/le.h"
#include "common/random.h"

namespace orv::wire {

namespace {
// Removes `peer` from the group's list, moving the last member into its place.
bool remove_from_group(QueueGroup& g, uint64_t peer, bool* now_empty) {
  // Serializes the load, copy and store below. Without it two writers could start from the same
  // list and the later store would undo the earlier one.
  std::lock_guard lock(g.writer);
  auto cur = g.members.load();
  auto it = std::find(cur->begin(), cur->end(), peer);
  // `now_empty` is left untouched when the peer is absent, so the caller has to initialise it.
  if (it == cur->end()) return false;
  // Published lists are never edited in place: a reader may still be walking `cur`, which stays
  // alive as long as someone holds it.
  auto next = std::make_shared<std::vector<uint64_t>>(*cur);
  // The index carries over to the copy, while the iterator belongs to the old list. If the peer is
  // last, the step below assigns it to itself and the pop removes it.
  size_t i = size_t(it - cur->begin());
  (*next)[i] = next->back();
  next->pop_back();
  *now_empty = next->empty();
  g.members.store(std::move(next));
  return true;
}
}  // namespace

// ---- ChannelMembers ----

bool ChannelMembers::remove(uint64_t peer) {
  {
    // The direct set is tried first. A hit ends the search, because `add` keeps a peer in at most
    // one place of a channel.
    std::lock_guard lock(direct_mu_);
    if (direct_.erase(peer)) return true;
  }
  // Remembered past the shared lock, since erasing from the map needs the exclusive lock and a
  // shared one cannot be upgraded in place.
  std::shared_ptr<QueueGroup> emptied;
  std::string emptied_name;
  bool found = false;
  {
    // Shared is enough here: the map itself does not change, only a group's list, which has its
    // own writer lock.
    std::shared_lock lock(groups_mu_);
    for (auto& [name, g] : groups_) {
      bool now_empty = false;
      if (remove_from_group(*g, peer, &now_empty)) {
        found = true;
        if (now_empty) {
          emptied = g;
          emptied_name = name;
        }
        break;
      }
    }
  }
  if (emptied) {
    std::unique_lock lock(groups_mu_);
    auto it = groups_.find(emptied_name);
    // Checked again because the group may have been refilled, erased or replaced by another of the
    // same name between the two locks.
    if (it != groups_.end() && it->second == emptied && it->second->members.load()->empty()) groups_.erase(it);
  }
  return found;
}

// A group with an empty list counts as nobody. The direct set and the groups are looked at under
// separate locks, so a peer in the middle of a move could be missed; `add` moves peers under the
// channel shard's write lock, which the roster's own removals have to wait for.
bool ChannelMembers::is_empty() const {
  {
    std::lock_guard lock(direct_mu_);
    if (!direct_.empty()) return false;
  }
  std::shared_lock lock(groups_mu_);
  for (const auto& [name, g] : groups_)
    if (!g->members.load()->empty()) return false;
  return true;
}

std::vector<uint64_t> ChannelMembers::direct_members() const {
  std::lock_guard lock(direct_mu_);
  return {direct_.begin(), direct_.end()};
}

std::vector<std::pair<std::string, std::vector<uint64_t>>> ChannelMembers::groups_snapshot() const {
  std::vector<std::pair<std::string, std::vector<uint64_t>>> out;
  std::shared_lock lock(groups_mu_);
  // Each list is consistent in itself, but two groups' lists may be from slightly different
  // moments, as writers are not held off by the shared lock.
  for (const auto& [name, g] : groups_) out.emplace_back(name, *g->members.load());
  return out;
}

// ---- PeerChannels ----

void PeerChannels::insert(const ChannelName& c) {
  std::lock_guard lock(mu_);
  set_.insert(c);
}
void PeerChannels::erase(const ChannelName& c) {
  std::lock_guard lock(mu_);
  set_.erase(c);
}
bool PeerChannels::contains(const ChannelName& c) const {
  std::lock_guard lock(mu_);
  return set_.contains(c);
}
size_t PeerChannels::size() const {
  std::lock_guard lock(mu_);
  return set_.size();
}
std::vector<ChannelName> PeerChannels::list() const {
  std::lock_guard lock(mu_);
  return {set_.begin(), set_.end()};
}

// ---- ChannelRoster ----

size_t ChannelRoster::KeyedHash::operator()(uint64_t v) const noexcept {
  uint8_t b[8];
  // Hashes a fixed little-endian byte form of the id, so the result depends on the value and the
  // keys, not on the machine's byte order.
  le::put64(b, v);
  return size_t(hash::siphash13(k0, k1, {b, 8}));
}

size_t ChannelRoster::KeyedNameHash::operator()(const ChannelName& c) const noexcept {
  // Mixes the name's own hash with the random keys, so where a name lands in the map differs from
  // one roster to the next.
  return KeyedHash{k0, k1}(c.hash());
}

// Each map draws its own key pair, so placement in one says nothing about placement in the other.
ChannelRoster::ChannelRoster()
    : channels_(default_shard_count(), KeyedNameHash{random::u64(), random::u64()}),
      by_peer_(default_shard_count(), KeyedHash{random::u64(), random::u64()}) {}

std::shared_ptr<ChannelMembers> ChannelRoster::get(const ChannelName& channel) const {
  // An unknown channel gives a null pointer. A non-null one shares ownership, so it stays usable
  // even after the roster has dropped the channel.
  return channels_.get(channel).value_or(nullptr);
}

void ChannelRoster::add(const ChannelName& channel, uint64_t peer, std::optional<std::string> group) {
  // The `return`s inside this callback leave only the callback; the peer-side insert at the end
  // still runs, also when the peer was already in the right place.
  channels_.with_entry_locked(
      channel, [] { return std::make_shared<ChannelMembers>(); },
      [&](std::shared_ptr<ChannelMembers>& m) {
        // Finds out where the peer sits now. Each lock is confined to its own block because
        // `m->remove` takes the same non-recursive mutexes again.
        bool in_direct;
        {
          std::lock_guard lock(m->direct_mu_);
          in_direct = m->direct_.contains(peer);
        }
        if (in_direct) {
          if (!group) return;
          // Leaves the old place before entering the new one, so no reader can find the peer in
          // both.
          m->remove(peer);
        } else {
          std::optional<std::string> found_in;
          {
            std::shared_lock lock(m->groups_mu_);
            for (const auto& [name, g] : m->groups_) {
              auto list = g->members.load();
              if (std::find(list->begin(), list->end(), peer) != list->end()) {
                found_in = name;
                break;
              }
            }
          }
          if (found_in) {
            // Already in the wanted group. In the other cases, including a group member that now
            // joins directly, the peer is taken out first.
            if (group && *found_in == *group) return;
            m->remove(peer);
          }
        }
        if (!group) {
          std::lock_guard lock(m->direct_mu_);
          m->direct_.insert(peer);
          return;
        }
        std::shared_ptr<QueueGroup> g;
        {
          std::unique_lock lock(m->groups_mu_);
          auto& slot = m->groups_[*group];
          if (!slot) slot = std::make_shared<QueueGroup>();
          // The copied pointer keeps the group alive once the map lock is released, so the map is
          // not blocked while the list is copied.
          g = slot;
        }
        std::lock_guard lock(g->writer);
        auto cur = g->members.load();
        if (std::find(cur->begin(), cur->end(), peer) == cur->end()) {
          auto next = std::make_shared<std::vector<uint64_t>>(*cur);
          next->push_back(peer);
          g->members.store(std::move(next));
        }
      });
  // Inserted under the peer's shard lock: a concurrent remove() of the peer's
  // last other channel drops an empty set under that same lock, so the join
  // cannot land in a set that is already gone from by_peer.
  by_peer_.with_entry_locked(
      peer, [] { return std::make_shared<PeerChannels>(); },
      [&](std::shared_ptr<PeerChannels>& set) { set->insert(channel); });
}

void ChannelRoster::remove(const ChannelName& channel, uint64_t peer) {
  // Read access to the shard is enough, since the members object guards its contents with its own
  // locks.
  channels_.read_locked(channel, [&](const std::shared_ptr<ChannelMembers>& m) { m->remove(peer); });
  if (auto set = by_peer_.get(peer)) (*set)->erase(channel);
  // Emptiness is judged as part of the removal, so a channel that someone joined in the meantime
  // stays.
  channels_.remove_if(channel, [](const std::shared_ptr<ChannelMembers>& m) { return m->is_empty(); });
  by_peer_.remove_if(peer, [](const std::shared_ptr<PeerChannels>& s) { return s->size() == 0; });
}

std::vector<ChannelName> ChannelRoster::remove_peer(uint64_t peer) {
  // Detaches the whole set first, so a second call for the same peer finds nothing and returns an
  // empty list.
  auto set = by_peer_.remove(peer);
  if (!set) return {};
  auto names = (*set)->list();
  for (const auto& c : names) {
    channels_.read_locked(c, [&](const std::shared_ptr<ChannelMembers>& m) { m->remove(peer); });
    channels_.remove_if(c, [](const std::shared_ptr<ChannelMembers>& m) { return m->is_empty(); });
  }
  return names;
}

std::vector<uint64_t> ChannelRoster::subscribers_of(const ChannelName& channel) const {
  std::vector<uint64_t> out;
  auto m = get(channel);
  if (!m) return out;
  out.reserve(4);
  {
    std::lock_guard lock(m->direct_mu_);
    out.insert(out.end(), m->direct_.begin(), m->direct_.end());
  }
  // Keyed afresh per call: the ids come from peers, and an unkeyed set would
  // let a crafted population degrade every publish to quadratic probing.
  std::unordered_set<uint64_t, KeyedHash> seen(0, KeyedHash{random::u64(), random::u64()});
  // Small fan-outs are checked for duplicates by a linear scan. Once a group pick brings the list
  // above 31 entries, the set is filled from it and answers the later checks.
  bool use_set = false;
  std::shared_lock lock(m->groups_mu_);
  for (const auto& [name, g] : m->groups_) {
    auto list = g->members.load();
    if (list->empty()) continue;
    // Publishers share the map lock, so the counter has to be atomic; relaxed order suffices
    // because it orders no other data. With members {3, 4}, counts 0, 1, 2 pick 3, 4, 3.
    uint64_t i = g->next.fetch_add(1, std::memory_order_relaxed);
    uint64_t pick = (*list)[i % list->size()];
    bool dup = use_set ? seen.contains(pick) : std::find(out.begin(), out.end(), pick) != out.end();
    // A peer moving between the direct set and a group during this call can turn up twice; the
    // second sighting is skipped, and the group gives no replacement for this event.
    if (dup) continue;
    out.push_back(pick);
    if (use_set) {
      seen.insert(pick);
    } else if (out.size() > 31) {
      seen.insert(out.begin(), out.end());
      use_set = true;
    }
  }
  return out;
}

std::vector<std::pair<ChannelName, std::optional<std::string>>> ChannelRoster::memberships_of(uint64_t peer) const {
  std::vector<std::pair<ChannelName, std::optional<std::string>>> out;
  auto set = channels_of(peer);
  if (!set) return out;
  for (auto& c : set->list()) {
    auto m = get(c);
    // The two maps are updated one after the other, so a listed channel may be gone already;
    // likewise one that no longer holds the peer adds nothing.
    if (!m) continue;
    {
      std::lock_guard lock(m->direct_mu_);
      if (m->direct_.contains(peer)) {
        // Moving the name out is fine only because the loop goes straight on to the next channel.
        out.emplace_back(std::move(c), std::nullopt);
        continue;
      }
    }
    std::shared_lock lock(m->groups_mu_);
    for (const auto& [name, g] : m->groups_) {
      auto list = g->members.load();
      if (std::find(list->begin(), list->end(), peer) != list->end()) {
        out.emplace_back(c, name);
        break;
      }
    }
  }
  return out;
}

std::shared_ptr<PeerChannels> ChannelRoster::channels_of(uint64_t peer) const {
  return by_peer_.get(peer).value_or(nullptr);
}

}  // namespace orv::wire
