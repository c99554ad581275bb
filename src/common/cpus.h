// Whether this process may run on more than one CPU: a spin that waits for
// another thread only pays where that thread can run meanwhile.
#pragma once

#include <sched.h>

namespace orv {

inline bool several_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return false;
  return CPU_COUNT(&set) > 1;
}

}  // namespace orv
