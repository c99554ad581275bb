// How many handshake datagrams may reach Noise: per window at most 256 in
// all; per source 5 ordinary admissions, beyond them burst admissions from a
// shared allowance of 32. The last 32 of the 256 are kept for sources the
// table has not seen (or has forgotten after two idle windows): sources that
// keep sending cannot use them, so a flood from many repeating sources cannot
// shut a new peer out, while the Diffie-Hellman work of a window stays
// within 256.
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
  explicit HandshakePacingBudget(std::shared_ptr<const Clock> clock) : HandshakePacer(limits(), std::move(clock)) {}

  size_t tracked() const { return table_size(); }

 private:
  static Config limits() {
    Config c;
    c.new_source_reserve = 32;
    return c;
  }
};

}  // namespace orv::mesh
