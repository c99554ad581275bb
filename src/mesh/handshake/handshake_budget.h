// How many handshake datagrams may reach Noise: per window at most 256 in
// all; per source 5 ordinary admissions, beyond them burst admissions from a
// shared allowance of 32.
//
// Thread-safe: one mutex, held for one question.
#pragma once

#include <cstddef>
#include <memory>

#include "common/clock.h"
#include "wire/handshake_pacer.h"

namespace orv::mesh {

using Admission = wire::HandshakeAdmission;

class HandshakePacingBudget : public wire::HandshakePacer {
 public:
  explicit HandshakePacingBudget(std::shared_ptr<const Clock> clock) : HandshakePacer(Config{}, std::move(clock)) {}

  size_t tracked() const { return table_size(); }
};

}  // namespace orv::mesh
