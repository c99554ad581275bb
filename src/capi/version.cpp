/*
 * Hands C callers a static string they must not free.
 */
#include "orv/orv.h"

namespace {
constexpr char kVersion[] = "0.37.1";
}

extern "C" ORV_API const char* orv_version(void) { return kVersion; }
