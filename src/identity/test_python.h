// Test helper: runs /usr/bin/python3 as an independent oracle.
#pragma once

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

namespace orv::identity::testing {

// Runs `script` (read from a here-document) and returns its standard output.
inline std::string run_python(const std::string& script) {
  std::string cmd = "/usr/bin/python3 - <<'ORV_PY_EOF'\n" + script + "\nORV_PY_EOF\n";
  FILE* f = ::popen(cmd.c_str(), "r");
  if (!f) {
    ADD_FAILURE() << "popen failed";
    return {};
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  int rc = ::pclose(f);
  EXPECT_EQ(rc, 0) << "python failed for:\n" << script;
  return out;
}

}  // namespace orv::identity::testing
