// The payer's machine-shared spend-policy document: the operator's limits
// and the library's running state (day counters, approvals, reservations).
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/json_record.h"
#include "payments/amount.h"

namespace orv::payments {

struct SpendLimits {
  std::optional<u128> max_per_call;
  std::optional<u128> max_per_day;
  std::vector<std::string> allowed_networks;
  std::vector<std::string> allowed_assets;
  bool operator==(const SpendLimits&) const = default;
};

enum class ApprovalState : uint8_t { Pending, Approved };

struct ApprovalRecord {
  ApprovalState state = ApprovalState::Pending;
  std::string capability;
  std::string quote_b64;
  bool operator==(const ApprovalRecord&) const = default;
};

struct Reservation {
  uint64_t day = 0;
  std::string network;
  std::string asset;
  u128 amount = 0;
  uint32_t holders = 1;
  bool operator==(const Reservation&) const = default;
};

struct SpendPolicyFile {
  SpendLimits defaults;
  std::map<std::string, SpendLimits> per_capability;
  // Values are kept as text: a bad one only stops the spends that use it.
  std::map<std::string, std::string> counters;
  std::map<std::string, ApprovalRecord> approvals;
  std::map<std::string, Reservation> reservations;
  bool operator==(const SpendPolicyFile&) const = default;
};

void decode_json(const json::Node& n, SpendLimits& out);
void decode_json(const json::Node& n, ApprovalRecord& out);
void decode_json(const json::Node& n, Reservation& out);
void decode_json(const json::Node& n, SpendPolicyFile& out);
std::string encode_store(const SpendPolicyFile& doc);

inline constexpr uint64_t kNsPerDay = 86'400'000'000'000ULL;
inline uint64_t spend_day(uint64_t now_ns) { return now_ns / kNsPerDay; }
std::string counter_key(uint64_t day, std::string_view network, std::string_view asset);
// The day a counter key begins with: digits after at most one '+', within
// 64 bits; none for anything else.
std::optional<uint64_t> counter_key_day(std::string_view key);

}  // namespace orv::payments
