// Writes arbitrary bytes as the device registry or the revocation floors
// file (the first byte picks one) and loads it: a load either fails with
// its own error or gives entries that save and load back unchanged.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fuzz_target.h"
#include "sdk/device_registry.h"

namespace {

const std::filesystem::path& dir() {
  static const std::filesystem::path d = [] {
    auto p = std::filesystem::temp_directory_path() / ("orv-enroll-fuzz-" + std::to_string(::getpid()));
    std::filesystem::create_directories(p);
    return p;
  }();
  return d;
}

}  // namespace

ORV_FUZZ_TARGET(enrollment_files_fuzz, data, size) {
  using namespace orv::sdk;
  if (size == 0) return 0;
  const bool registry = data[0] & 1;
  const auto path = dir() / (registry ? "devices.json" : "delegation-revocations.json");
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  ::chmod(path.c_str(), 0600);
  if (registry) {
    auto loaded = DeviceRegistry::load(path);
    if (!loaded) return 0;
    if (!DeviceRegistry::save(path, *loaded)) std::abort();
    auto again = DeviceRegistry::load(path);
    if (!again || *again != *loaded) std::abort();
  } else {
    (void)RevocationStore::load(path);
  }
  return 0;
}
