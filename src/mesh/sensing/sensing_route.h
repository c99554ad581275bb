// What the node's sensing route is asked and what it answers: one
// registration (or its withdrawal) at a remote holder, recorded in the
// node's own sensing state and then put on the wire by the fan-out.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "sensing/control_message.h"
#include "sensing/duration.h"
#include "sensing/registrations.h"
#include "sensing/withdrawal.h"

namespace orv::mesh {

struct SensingRouteRequest {
  enum class Kind : uint8_t { kRegister = 0, kWithdraw = 1, kNothing = 2 };
  Kind kind = Kind::kNothing;
  std::shared_ptr<const sensing::SensingRegistrationData> data;
  sensing::Duration period;  // kRegister

  static SensingRouteRequest reg(std::shared_ptr<const sensing::SensingRegistrationData> data,
                                 sensing::Duration period) {
    return {Kind::kRegister, std::move(data), period};
  }
  static SensingRouteRequest withdraw(std::shared_ptr<const sensing::SensingRegistrationData> data) {
    return {Kind::kWithdraw, std::move(data), {}};
  }
  static SensingRouteRequest nothing() { return {}; }
};

struct SensingRouteOutcome {
  enum class Kind : uint8_t { kRouted = 0, kRefused = 1 };
  Kind kind = Kind::kRouted;

  // kRouted: who gets a withdrawal for which digest, in order.
  std::vector<std::pair<sensing::Digest32, uint64_t>> notify;
  uint64_t holder = 0;
  std::shared_ptr<const sensing::SensingRegistrationData> data;
  sensing::Duration period;
  sensing::Duration lifetime;
  // The registration the fan-out is left to send (audience-bound ones only).
  std::optional<sensing::SensingControlMessage> primary;
  bool pooled = false;

  // kRefused.
  sensing::DeclineReason reason = sensing::DeclineReason::kSensingDisabled;
  sensing::Duration requested;       // kPeriodOutOfRange
  sensing::Duration refresh_period;  // kPeriodOutOfRange
  sensing::Duration minimum;         // kPeriodBelowMinimum

  bool local_delivery = false;

  bool routed() const noexcept { return kind == Kind::kRouted; }
  static SensingRouteOutcome refused(sensing::DeclineReason reason, bool local_delivery = false) {
    SensingRouteOutcome o;
    o.kind = Kind::kRefused;
    o.reason = reason;
    o.local_delivery = local_delivery;
    return o;
  }
};

}  // namespace orv::mesh
