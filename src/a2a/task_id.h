// Fresh task and admission ids.
#pragma once

#include <string>

namespace orv::a2a {

// 16 bytes of the operating system's random source as 32 lower-case hex
// digits. A failing source ends the process: an id that could repeat would
// merge two callers' tasks.
std::string new_a2a_task_id();

}  // namespace orv::a2a
