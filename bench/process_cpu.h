// CPU time of the whole benchmark process, for figures a shared machine's
// load moves less than it moves throughput.
#pragma once

#include <sys/resource.h>

namespace orv::bench {

// User and system time of every thread of this process so far, in ns.
inline double process_cpu_ns() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e6 +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec)) *
         1e3;
}

}  // namespace orv::bench
