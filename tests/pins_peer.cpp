// A core program over the shared pin file, the other process of the
// cross-process pin tests:
//   orv_pins_peer approve <path> <id>...         approve each id in turn
//   orv_pins_peer request <path> <id>...         request each id in turn
//   orv_pins_peer approve-many <path> <prefix> <n>   approve <prefix>/0 .. /n-1
//   orv_pins_peer hold-lock <path>               take the store's lock, print
//                                                "locked", hold it until a line
//                                                (or end) on standard input
// Prints "done" after the last transaction; any failure goes to standard
// error with exit status 1.
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

#include "sdk/pin_store.h"

namespace {

using orv::sdk::CapabilityId;
using orv::sdk::PinVerb;

int run(const std::string& path, PinVerb verb, const std::string& text) {
  auto id = CapabilityId::parse(text);
  if (!id) {
    std::cerr << id.error().to_string() << "\n";
    return 1;
  }
  auto r = orv::sdk::transact_blocking(path, verb, *id);
  if (!r) {
    std::cerr << r.error().to_string() << "\n";
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: orv_pins_peer approve|request|approve-many|hold-lock <path> ...\n";
    return 2;
  }
  std::string cmd = argv[1];
  std::string path = argv[2];
  if (cmd == "hold-lock") {
    auto lock = orv::sdk::PinStoreLock::acquire_blocking(path);
    if (!lock) {
      std::cerr << lock.error().to_string() << "\n";
      return 1;
    }
    std::cout << "locked" << std::endl;
    std::string line;
    std::getline(std::cin, line);
    return 0;
  }
  if (cmd == "approve-many" && argc == 5) {
    int n = std::atoi(argv[4]);
    for (int i = 0; i < n; ++i) {
      if (run(path, PinVerb::Approve, std::string(argv[3]) + "/" + std::to_string(i)) != 0) return 1;
    }
  } else if (cmd == "approve" || cmd == "request") {
    PinVerb verb = cmd == "approve" ? PinVerb::Approve : PinVerb::Request;
    for (int i = 3; i < argc; ++i) {
      if (run(path, verb, argv[i]) != 0) return 1;
    }
  } else {
    std::cerr << "unknown command " << cmd << "\n";
    return 2;
  }
  std::cout << "done" << std::endl;
  return 0;
}
