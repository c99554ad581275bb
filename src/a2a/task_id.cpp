/*
 * Fills a 16-byte buffer through random::fill and returns its hex text as the id.
 */
#include "a2a/task_id.h"

#include <cstdint>

#include "common/hex.h"
#include "common/random.h"

namespace orv::a2a {

std::string new_a2a_task_id() {
  uint8_t bytes[16];
  random::fill(bytes, "FATAL: A2A task-id getrandom failure ({}); aborting");
  return hex::encode(bytes);
}

}  // namespace orv::a2a
