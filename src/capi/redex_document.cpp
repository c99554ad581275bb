/*
 * Turns a channel's JSON configuration text into a redex::RedexFileConfig in two steps.
 * read_redex_file_doc parses the text through the decode_json overloads, which check only its
 * shape and types; redex_file_config then applies the value rules and leaves the core's default
 * where a member is absent. The split is visible to C callers: orv_redex_open_file answers
 * kInvalidArgument for a failure in the first step and kRedexFailed for one in the second.
 */
#include "capi/redex_document.h"

#include "common/json_record.h"

namespace orv::capi {

void decode_json(const json::Node& n, RedexReplicationDoc& out) {
  // The reader is given a member count, not a list of names, so the order of the reads below is
  // also the order of the array form. Keep the 7 equal to the number of members read.
  json::RecordReader r(n, "struct RedexReplicationConfigJson", 7);
  out.factor = r.optional<uint8_t>("factor");
  out.heartbeat_ms = r.optional<uint64_t>("heartbeat_ms");
  out.placement = r.optional<std::string>("placement");
  out.pinned_nodes = r.optional<std::vector<uint64_t>>("pinned_nodes");
  out.leader_pinned = r.optional<uint64_t>("leader_pinned");
  out.on_under_capacity = r.optional<std::string>("on_under_capacity");
  out.replication_budget_fraction = r.optional<float>("replication_budget_fraction");
  // Comes after the reads, which are what tell the reader the known names. One unknown key passes,
  // while {"note":1,"note":1} is refused.
  r.deny_repeated_unknown();
}

void decode_json(const json::Node& n, RedexFileDoc& out) {
  json::RecordReader r(n, "struct RedexFileConfigJson", 7);
  // Absent means false; unlike the other members, null is refused.
  auto persistent = r.field("persistent", json::Presence::Optional);
  out.persistent = persistent ? persistent->as<bool>() : false;
  out.fsync_every_n = r.optional<uint64_t>("fsync_every_n");
  out.fsync_interval_ms = r.optional<uint64_t>("fsync_interval_ms");
  out.retention_max_events = r.optional<uint64_t>("retention_max_events");
  out.retention_max_bytes = r.optional<uint64_t>("retention_max_bytes");
  out.retention_max_age_ms = r.optional<uint64_t>("retention_max_age_ms");
  out.replication = r.optional<RedexReplicationDoc>("replication");
  r.deny_repeated_unknown();
}

Result<RedexFileDoc, std::string> read_redex_file_doc(std::string_view text) {
  // The outer object counts as the first level, so 127 arrays inside it are still read and 128 are
  // not.
  auto doc = json::read<RedexFileDoc>(text, 128);
  if (!doc) return fail(doc.error().to_string());
  return std::move(*doc);
}

namespace {

Result<redex::RedexReplicationConfig, std::string> replication_config(const RedexReplicationDoc& d) {
  redex::RedexReplicationConfig c;
  if (d.factor) c.factor = *d.factor;
  if (d.heartbeat_ms) c.heartbeat_ms = *d.heartbeat_ms;
  c.leader_pinned = d.leader_pinned;
  if (d.replication_budget_fraction) c.replication_budget_fraction = *d.replication_budget_fraction;
  // No document member sets this one, so it is the same for each replicated channel opened from
  // here.
  c.background_fraction = 0.3f;
  if (!d.placement || *d.placement == "standard") {
    c.placement = redex::PlacementStandard{};
  } else if (*d.placement == "colocation_strict" || *d.placement == "colocation-strict") {
    c.placement = redex::PlacementColocationStrict{};
  } else if (*d.placement == "pinned") {
    // pinned_nodes matters only in this branch; with another placement it is ignored without an
    // error.
    if (!d.pinned_nodes) return fail(std::string("pinned placement requires pinned_nodes"));
    if (d.pinned_nodes->empty()) return fail(std::string("pinned placement requires non-empty pinned_nodes"));
    c.placement = redex::PlacementPinned{*d.pinned_nodes};
  } else {
    return fail(std::string("unknown placement strategy"));
  }
  if (!d.on_under_capacity || *d.on_under_capacity == "withdraw") {
    c.on_under_capacity = redex::OnUnderCapacity::Withdraw;
  } else if (*d.on_under_capacity == "evict_oldest" || *d.on_under_capacity == "evict-oldest") {
    c.on_under_capacity = redex::OnUnderCapacity::EvictOldest;
  } else {
    return fail(std::string("unknown on_under_capacity policy"));
  }
  // Runs last so that it sees the whole configuration.
  if (auto v = c.validate(); !v) return fail(std::string("replication config invalid"));
  return c;
}

}  // namespace

Result<redex::RedexFileConfig, std::string> redex_file_config(const RedexFileDoc& doc) {
  redex::RedexFileConfig c;
  c.persistent = doc.persistent;
  if (doc.fsync_every_n) {
    // Tested before the zero checks, so two zero values get this message. With neither key the
    // policy stays at the core's default.
    if (doc.fsync_interval_ms) return fail(std::string("fsync_every_n and fsync_interval_ms are mutually exclusive"));
    if (*doc.fsync_every_n == 0) return fail(std::string("fsync_every_n must be > 0"));
    c.fsync_policy = redex::FsyncEveryN{*doc.fsync_every_n};
  } else if (doc.fsync_interval_ms) {
    if (*doc.fsync_interval_ms == 0) return fail(std::string("fsync_interval_ms must be > 0"));
    c.fsync_policy = redex::FsyncInterval{redex::interval_from_ms(*doc.fsync_interval_ms)};
  }
  for (auto [value, key] : {std::pair{doc.retention_max_events, "retention_max_events"},
                            std::pair{doc.retention_max_bytes, "retention_max_bytes"},
                            std::pair{doc.retention_max_age_ms, "retention_max_age_ms"}}) {
    if (value && *value == 0) return fail(std::string(key) + " must be > 0");
  }
  c.retention_max_events = doc.retention_max_events;
  c.retention_max_bytes = doc.retention_max_bytes;
  // The factor is a million, so from 18446744073710 ms on the product no longer fits 64 bits; it
  // is capped there and does not wrap to a short age.
  if (doc.retention_max_age_ms) c.retention_max_age_ns = redex::ms_to_ns_saturating(*doc.retention_max_age_ms);
  if (doc.replication) {
    auto r = replication_config(*doc.replication);
    if (!r) return fail(std::move(r.error()));
    c.replication = std::move(*r);
  }
  return c;
}

}  // namespace orv::capi
