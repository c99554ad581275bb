/*
 * Makes a uniquely named directory on construction and deletes it on destruction.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace orv::testing {

TempDir::TempDir() {
  std::filesystem::path base = std::filesystem::temp_directory_path();
  // An empty ORV_TEST_TMP counts as unset.
  if (const char* env = std::getenv("ORV_TEST_TMP"); env && *env) {
    base = env;
    std::filesystem::create_directories(base);
  }
  std::string tmpl = (base / "orv-test-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real name.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With ec, a failed removal is ignored instead of throwing from the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

}  // namespace orv::testing
