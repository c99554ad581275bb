/*
 * Chooses which nodes serve a sensing interest and keeps subscribers scheduled on them.
 * register_interest picks targets through select_targets when a name and digest are new, stores
 * them in registrations_, and has schedule_delivery put the subscriber on the row of each primary.
 * reselect_targets later weighs the stored choice against fresh candidates, moves subscribers and
 * drops rows that lost their place. The subscription table, continuity records and delivery
 * entries are shared through sensing_, so dropping a row here takes both drop_row and forget_row.
 */
#include "sensing/controller.h"

#include <algorithm>

namespace orv::sensing {

// The meaning of a and b depends on the kind: eligible count and limit for kAllTooMany, required
// count and maximum for kCountAboveMax, unused for kNothingScheduled.
std::string RegistrationError::to_string() const {
  switch (kind) {
    case Kind::kAllTooMany:
      return "all targets requested but " + std::to_string(a) + " are eligible, more than " + std::to_string(b);
    case Kind::kNothingScheduled:
      return "no target accepted the registration";
    case Kind::kCountAboveMax:
      return "required " + std::to_string(a) + " targets, more than the maximum " + std::to_string(b);
  }
  return "unknown registration error";
}

// Null when the key is not registered. The pointer goes stale once the entry is erased, which
// register_interest and reselect_targets can both do.
const ControllerEntry* SensingController::find(const RegistrationKey& key) const {
  auto it = registrations_.find(key);
  return it == registrations_.end() ? nullptr : &it->second;
}

bool SensingController::candidate_matches(const SensingCandidate& c, const TargetSelector& selector,
                                          const Digest32& owner_root) {
  // Tested before the selector, so even kAny takes only reachable candidates with a matching
  // owner.
  if (!c.owner_match || !c.reachable) return false;
  switch (selector.kind) {
    case TargetSelector::Kind::kAny:
      return true;
    case TargetSelector::Kind::kNode:
      return c.node_id == selector.node;
    case TargetSelector::Kind::kNodes:
      return std::ranges::find(selector.nodes, c.node_id) != selector.nodes.end();
    case TargetSelector::Kind::kGroup:
      return std::ranges::find(c.groups, selector.group) != c.groups.end();
    case TargetSelector::Kind::kAttributes:
      // Each requested pair needs an attribute with the same key and value under this very owner
      // root. An empty list of pairs matches, since all_of holds for no elements.
      return std::ranges::all_of(selector.attributes, [&](const auto& pair) {
        return std::ranges::any_of(c.attributes, [&](const auto& attr) {
          return std::get<0>(attr) == pair.first && std::get<1>(attr) == pair.second &&
                 std::get<2>(attr) == owner_root;
        });
      });
  }
  return false;
}

Result<std::pair<std::vector<uint64_t>, std::vector<uint64_t>>, RegistrationError> SensingController::select_targets(
    const TargetSelector& selector, const TargetCount& count, std::span<const SensingCandidate> candidates,
    const Digest32& owner_root, const SelectionLimits& limits) {
  using Lists = std::pair<std::vector<uint64_t>, std::vector<uint64_t>>;
  // A named node is taken as given: candidates, count and limits are not consulted, so it is
  // returned even if unlisted, and it has no standby.
  if (selector.kind == TargetSelector::Kind::kNode) return Lists{{selector.node}, {}};
  std::vector<const SensingCandidate*> eligible;
  for (const auto& c : candidates) {
    if (candidate_matches(c, selector, owner_root)) eligible.push_back(&c);
  }
  // Lowest latency first. The stable sort keeps candidates of equal latency in the caller's order,
  // so the same input gives the same choice.
  std::ranges::stable_sort(eligible, [](const auto* a, const auto* b) { return a->latency < b->latency; });
  uint64_t e = eligible.size();
  uint64_t n = 0;
  switch (count.kind) {
    case TargetCount::Kind::kDefault:
      n = limits.default_targets;
      break;
    case TargetCount::Kind::kPrefer:
      // The default is the floor and the maximum the ceiling. With a default of 2 and a maximum of
      // 8, prefer 1 gives 2, prefer 5 gives 5 and prefer 20 gives 8.
      n = std::min(limits.max_targets, std::max<uint64_t>(limits.default_targets, count.n));
      break;
    case TargetCount::Kind::kAll:
      // Too many eligible nodes is an error, not a reason to cut the list, because a shortened
      // list would no longer be all of them.
      if (e > limits.max_all_targets) {
        return fail(RegistrationError{RegistrationError::Kind::kAllTooMany, e, limits.max_all_targets});
      }
      n = e;
      break;
    case TargetCount::Kind::kRequire:
      if (count.n > limits.max_targets) {
        return fail(RegistrationError{RegistrationError::Kind::kCountAboveMax, count.n, limits.max_targets});
      }
      n = std::min(limits.max_targets, std::max<uint64_t>(limits.default_targets, count.n));
      break;
  }
  Lists out;
  // Too few eligible candidates shorten the list, possibly to nothing, instead of failing here.
  uint64_t primary = std::min(n, e);
  for (uint64_t i = 0; i < primary; ++i) out.first.push_back(eligible[i]->node_id);
  if (limits.standby_targets > 0 && e > primary) {
    // Standbys are the next best by latency after the primaries. With 5 eligible, 3 primaries and
    // a limit of 4, the two left over are taken.
    uint64_t extra = std::min(limits.standby_targets, e - primary);
    for (uint64_t i = primary; i < primary + extra; ++i) out.second.push_back(eligible[i]->node_id);
  }
  return out;
}

ScheduleOutcome SensingController::schedule_delivery(const SensingRowKey& row_key, const SensingTarget& target,
                                                     Duration requested_interval, Duration lease,
                                                     const Digest32& owner_root, Instant now) {
  // The table decides first. On a refusal the method returns before it creates a continuity record
  // or a delivery entry for a subscriber that has no place.
  ScheduleOutcome out{sensing_.table.upsert(row_key, target, requested_interval, lease, owner_root, now), target, {}};
  if (!out.upsert.accepted()) return out;
  auto effective = sensing_.table.effective_interval(row_key, now);
  auto rec = sensing_.records.find(row_key);
  if (rec == sensing_.records.end()) {
    rec = sensing_.records
              .emplace(row_key, ContinuityRecord{std::nullopt, ContinuityState::fresh(
                                                                   requested_interval,
                                                                   sensing_.continuity_multiplier, now)})
              .first;
  }
  ContinuityRecord& record = rec->second;
  // The record serves the whole row, so it follows the row's effective interval, read after the
  // upsert, and not just what this subscriber requested.
  if (effective) record.state.set_interval(*effective);
  // A renewal finds its entry and leaves it alone, so delivery progress is kept. Only a new entry
  // can get the catch-up snapshot below.
  auto [d, inserted] = sensing_.deliveries.try_emplace({row_key, target}, DeliveryEntry{std::nullopt, now, false, {}});
  if (inserted && record.last_sample) {
    const SensingSample& s = *record.last_sample;
    // The stored sample is handed back as the snapshot, so it is noted as delivered and the next
    // one falls due a full interval later. Without a stored sample the entry stays due at once.
    d->second.last_delivered = std::pair{s.epoch, s.sequence};
    d->second.last_verdict = s.verdict;
    d->second.next_due = saturating_add(now, requested_interval);
    d->second.pending = false;
    out.snapshot = s;
  }
  return out;
}

Result<RegistrationOutcome, RegistrationError> SensingController::register_interest(
    const SensingInterest& interest, uint64_t peer_node_id, Duration requested_interval, Duration lease,
    std::span<const SensingCandidate> candidates, Instant now) {
  RegistrationOutcome out;
  out.key = RegistrationKey{interest.name, interest.digest()};
  auto it = registrations_.find(out.key);
  // Candidates matter only for a new key; a known one keeps its stored targets until
  // reselect_targets changes them. A failed selection returns before anything is stored.
  if (it == registrations_.end()) {
    auto picked = select_targets(interest.selector, interest.target_count, candidates, interest.owner_root, limits_);
    if (!picked) return fail(picked.error());
    it = registrations_
             .emplace(out.key, ControllerEntry{interest, interest.owner_root, std::move(picked->first),
                                               std::move(picked->second)})
             .first;
    out.created = true;
  }
  out.targets = it->second.primary_targets;
  SensingTarget subscriber = SensingTarget::peer(peer_node_id);
  for (uint64_t w : out.targets) {
    SensingRowKey row{interest.name, out.key.interest_digest, w};
    ScheduleOutcome s = schedule_delivery(row, subscriber, requested_interval, lease, interest.owner_root, now);
    if (s.upsert.accepted()) out.accepted.push_back(w);
    if (s.snapshot) out.catch_up.emplace_back(w, std::move(s));
  }
  if (!out.accepted.empty()) return out;
  // One accepted row is enough for success. With none, the registration stays only if some row
  // still has a live interval from other subscribers; a new one without eligible targets is
  // removed again here.
  bool any_live = std::ranges::any_of(out.targets, [&](uint64_t w) {
    return sensing_.table.effective_interval({interest.name, out.key.interest_digest, w}, now).has_value();
  });
  if (!any_live) registrations_.erase(out.key);
  return fail(RegistrationError{RegistrationError::Kind::kNothingScheduled, 0, 0});
}

ReselectOutcome SensingController::reselect_targets(std::string_view name,
                                                    std::span<const SensingCandidate> candidates, Instant now) {
  ReselectOutcome out;
  // Keys are copied first because the loop below erases from registrations_, which must not happen
  // while iterating over it.
  std::vector<RegistrationKey> keys;
  for (const auto& [key, entry] : registrations_) {
    if (entry.interest.name == name) keys.push_back(key);
  }
  struct Subscriber {
    SensingTarget target;
    Duration interval;
    Duration lease;
  };
  for (const auto& key : keys) {
    auto it = registrations_.find(key);
    if (it == registrations_.end()) continue;
    ControllerEntry& entry = it->second;
    const Digest32 owner = entry.owner;
    auto picked = select_targets(entry.interest.selector, entry.interest.target_count, candidates, owner, limits_);
    // If selection fails, for instance with too many nodes for All, the current targets stay as
    // they are.
    if (!picked) continue;
    const auto& [fresh_primary, fresh_standby] = *picked;
    std::vector<uint64_t> wanted_order = fresh_primary;
    wanted_order.insert(wanted_order.end(), fresh_standby.begin(), fresh_standby.end());
    size_t wanted = fresh_primary.size();
    auto row_of = [&](uint64_t w) { return SensingRowKey{entry.interest.name, key.interest_digest, w}; };
    auto in = [](const std::vector<uint64_t>& v, uint64_t id) { return std::ranges::find(v, id) != v.end(); };

    // Gathered before any row is dropped, since the table is the only source for them here. A
    // subscriber found on several rows is merged to its shortest interval and longest lease: 2 s
    // for 30 s and 5 s for 60 s become 2 s for 60 s.
    std::vector<Subscriber> subscribers;
    for (uint64_t w : entry.primary_targets) {
      SensingRowKey row = row_of(w);
      for (const SensingTarget& t : sensing_.table.live_targets(row, now)) {
        auto e = sensing_.table.entry(row, t);
        if (!e) continue;
        auto known = std::ranges::find_if(subscribers, [&](const Subscriber& s) { return s.target == t; });
        if (known == subscribers.end()) {
          subscribers.push_back({t, e->interval, e->lease});
        } else {
          known->interval = std::min(known->interval, e->interval);
          known->lease = std::max(known->lease, e->lease);
        }
      }
    }

    // A current primary stays even if it now ranks only as a standby, which avoids needless moves.
    // With primaries 1, 2, 3 and a fresh choice of 4, 1 plus standby 2, nodes 1 and 2 stay, 3 is
    // dropped and 4 is not needed.
    std::vector<uint64_t> kept;
    for (uint64_t w : entry.primary_targets) {
      if (in(wanted_order, w)) {
        kept.push_back(w);
        continue;
      }
      SensingRowKey row = row_of(w);
      sensing_.table.drop_row(row);
      sensing_.forget_row(row);
      out.removed_rows.push_back(row);
    }

    // Fills free places in order of preference, standbys after primaries. A node counts only if
    // its row ends up with a live subscriber; otherwise the row is removed again and the next node
    // is tried.
    for (uint64_t x : wanted_order) {
      if (kept.size() >= wanted) break;
      if (in(kept, x)) continue;
      SensingRowKey row = row_of(x);
      for (const auto& s : subscribers) schedule_delivery(row, s.target, s.interval, s.lease, owner, now);
      if (!sensing_.table.live_targets(row, now).empty()) {
        kept.push_back(x);
        out.added_rows.emplace_back(row, entry.interest);
      } else {
        sensing_.table.drop_row(row);
        sensing_.forget_row(row);
      }
    }

    if (!kept.empty()) {
      // A subscriber may have lost its only row and been refused on the new ones. It is offered
      // the kept rows in order until one accepts.
      for (const auto& s : subscribers) {
        bool seated = std::ranges::any_of(
            kept, [&](uint64_t k) { return sensing_.table.entry(row_of(k), s.target).has_value(); });
        if (seated) continue;
        for (uint64_t k : kept) {
          if (schedule_delivery(row_of(k), s.target, s.interval, s.lease, owner, now).upsert.accepted()) break;
        }
      }
    }

    std::vector<uint64_t> standby;
    for (uint64_t s : fresh_standby) {
      if (!in(kept, s)) standby.push_back(s);
    }
    // Compared before the lists are moved into the entry. Order counts too, but kept follows the
    // old order, so an unchanged set of primaries compares equal.
    if (kept != entry.primary_targets || standby != entry.standby_targets) out.changed = true;
    if (!kept.empty()) {
      entry.primary_targets = std::move(kept);
      entry.standby_targets = std::move(standby);
    } else {
      // No primary is left, so the registration goes as well. The entry reference is dead from
      // here on.
      registrations_.erase(it);
      out.changed = true;
    }
  }
  return out;
}

}  // namespace orv::sensing
