// Pieces of the Prometheus text exposition format shared by every metrics
// renderer.
#pragma once

#include <string>
#include <string_view>

namespace orv {

// A label value: backslash, double quote, line feed and carriage return
// escaped; everything else copied.
std::string escape_label_value(std::string_view value);

}  // namespace orv
