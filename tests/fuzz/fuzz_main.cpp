// orv_fuzz: every libFuzzer target of tests/fuzz in one program, one target
// per process. `orv_fuzz <name> [libFuzzer arguments]` runs that target,
// `orv_fuzz --list` names them all. Linking one program instead of one per
// target saves most of the fuzz build's link time and disk: each program
// carries the sanitizer runtime and the libraries linked in whole.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz_target.h"

extern "C" int LLVMFuzzerRunDriver(int* argc, char*** argv, int (*run)(const uint8_t* data, size_t size));

namespace {

struct Target {
  std::string name;
  orv::fuzz::TestOneInput run = nullptr;
  orv::fuzz::Initialize init = nullptr;
};

// Built on first use: the targets add themselves while the globals of their
// files are built, in an order no file controls.
std::vector<Target>& targets() {
  static std::vector<Target> all;
  return all;
}

Target& entry(const char* name) {
  auto& all = targets();
  for (auto& t : all) {
    if (t.name == name) return t;
  }
  all.push_back(Target{name});
  return all.back();
}

Target* find(const std::string& name) {
  for (auto& t : targets()) {
    if (t.name == name && t.run) return &t;
  }
  return nullptr;
}

// libFuzzer starts its child processes (-fork, -jobs, -merge,
// -minimize_crash) with its own arguments, which no longer hold the target's
// name; the name passes to them in the environment instead.
constexpr const char* kTargetVariable = "ORV_FUZZ_TARGET";

int usage(const char* program) {
  std::fprintf(stderr,
               "usage: %s <target> [libFuzzer arguments]\n"
               "       %s --list   (names the targets)\n",
               program, program);
  return 2;
}

}  // namespace

namespace orv::fuzz {

bool add_target(const char* name, TestOneInput run) {
  Target& t = entry(name);
  if (t.run) {
    std::fprintf(stderr, "orv_fuzz: two fuzz targets are named \"%s\"\n", name);
    std::abort();
  }
  t.run = run;
  return true;
}

bool add_initialize(const char* name, Initialize init) {
  Target& t = entry(name);
  if (t.init) {
    std::fprintf(stderr, "orv_fuzz: two initialize hooks for the fuzz target \"%s\"\n", name);
    std::abort();
  }
  t.init = init;
  return true;
}

}  // namespace orv::fuzz

int main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "orv_fuzz";
  if (argc > 1 && std::strcmp(argv[1], "--list") == 0) {
    std::vector<std::string> names;
    for (const auto& t : targets()) {
      if (t.run) names.push_back(t.name);
    }
    std::sort(names.begin(), names.end());
    for (const auto& n : names) std::printf("%s\n", n.c_str());
    return 0;
  }
  std::string name;
  int first_flag = 1;
  if (argc > 1 && argv[1][0] != '-') {
    name = argv[1];
    first_flag = 2;
  } else if (const char* inherited = std::getenv(kTargetVariable); inherited && *inherited) {
    name = inherited;
  } else {
    return usage(program);
  }
  Target* target = find(name);
  if (!target) {
    std::fprintf(stderr, "orv_fuzz: no fuzz target named \"%s\" (%s --list names them)\n", name.c_str(), program);
    return 2;
  }
  if (setenv(kTargetVariable, name.c_str(), 1) != 0) {
    std::perror("orv_fuzz: setenv");
    return 2;
  }
  // libFuzzer sees the program's name and the arguments after the target's.
  std::vector<char*> args;
  args.push_back(argv[0]);
  for (int i = first_flag; i < argc; ++i) args.push_back(argv[i]);
  args.push_back(nullptr);
  int fuzz_argc = static_cast<int>(args.size()) - 1;
  char** fuzz_argv = args.data();
  if (target->init && target->init(&fuzz_argc, &fuzz_argv) != 0) {
    std::fprintf(stderr, "orv_fuzz: %s: initialize failed\n", name.c_str());
    return 1;
  }
  return LLVMFuzzerRunDriver(&fuzz_argc, &fuzz_argv, target->run);
}
