// Who gets a channel's events on a publishing node. A subscriber is a
// direct member (gets every event) or a member of one named queue group of
// the channel (each publish goes to one member of each group, round robin).
//
// Safe for concurrent use without a global lock: both maps are sharded;
// `add` holds the channel shard's write lock while it moves a peer, so a peer
// is never in two places of one channel; readers of a group's members take a
// copy-on-write snapshot without locking; writers of a group take its small
// writer lock. `channels` and `by_peer` are updated one after the other, so a
// reader may briefly see a peer in one and not the other.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/atomic_shared_ptr.h"
#include "wire/channel_name.h"
#include "wire/sharded_map.h"

namespace orv::wire {

struct QueueGroup {
  AtomicSharedPtr<const std::vector<uint64_t>> members{std::make_shared<const std::vector<uint64_t>>()};
  std::atomic<uint64_t> next{0};
  std::mutex writer;
};

class ChannelMembers {
 public:
  // True when the peer was found (directly or in a group) and removed.
  bool remove(uint64_t peer);
  bool is_empty() const;

  std::vector<uint64_t> direct_members() const;
  // Group name -> snapshot of its member list.
  std::vector<std::pair<std::string, std::vector<uint64_t>>> groups_snapshot() const;

 private:
  friend class ChannelRoster;
  mutable std::mutex direct_mu_;
  std::unordered_set<uint64_t> direct_;
  mutable std::shared_mutex groups_mu_;
  std::unordered_map<std::string, std::shared_ptr<QueueGroup>> groups_;
};

// A peer's channel set (the by_peer side).
class PeerChannels {
 public:
  void insert(const ChannelName& c);
  void erase(const ChannelName& c);
  bool contains(const ChannelName& c) const;
  size_t size() const;
  std::vector<ChannelName> list() const;

 private:
  mutable std::mutex mu_;
  std::unordered_set<ChannelName> set_;
};

class ChannelRoster {
 public:
  ChannelRoster();

  std::shared_ptr<ChannelMembers> get(const ChannelName& channel) const;
  void add(const ChannelName& channel, uint64_t peer, std::optional<std::string> group);
  void remove(const ChannelName& channel, uint64_t peer);
  // Takes the peer off every channel; returns the channels it was on.
  std::vector<ChannelName> remove_peer(uint64_t peer);
  // Every channel the peer is on, with the queue group it is in there
  // (none: a direct member); `add` of each puts the same roster back.
  std::vector<std::pair<ChannelName, std::optional<std::string>>> memberships_of(uint64_t peer) const;
  // Fan-out list of one published event: every direct member, then one
  // round-robin pick per non-empty group (each peer listed once).
  std::vector<uint64_t> subscribers_of(const ChannelName& channel) const;
  std::shared_ptr<PeerChannels> channels_of(uint64_t peer) const;

  size_t channel_count() const { return channels_.size(); }
  size_t peer_count() const { return by_peer_.size(); }

 private:
  struct KeyedHash {
    uint64_t k0, k1;
    size_t operator()(uint64_t v) const noexcept;
  };
  struct KeyedNameHash {
    uint64_t k0, k1;
    size_t operator()(const ChannelName& c) const noexcept;
  };
  ShardedMap<ChannelName, std::shared_ptr<ChannelMembers>, KeyedNameHash> channels_;
  ShardedMap<uint64_t, std::shared_ptr<PeerChannels>, KeyedHash> by_peer_;
};

}  // namespace orv::wire
