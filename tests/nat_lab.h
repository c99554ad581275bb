// A small NAT lab built from Linux network namespaces, for tests that need
// real address translation between real node processes.
//
//   public namespace: bridge "br0" at 10.77.0.1/24 (public nodes bind there)
//   NAT i (1, 2, ...): outside leg "o<i>" at 10.77.0.1<i>/24 on the bridge,
//                      inside leg "i<i>" at 10.77.<i>.1/24, forwarding on
//   host i:            "e<i>" at 10.77.<i>.2/24, default route via its NAT
//
// Each NAT masquerades what leaves its outside leg, keeping the source port
// where it can (a cone) or picking a fresh random one per flow (symmetric),
// and drops every packet on the outside leg that would open a new conntrack
// entry: without that, a peer's early probe would create an entry first and
// the host's own flow would be remapped to another port.
//
// Namespaces are named "orvnat<pid>_<n><role>", so labs of parallel test
// processes never meet; the destructor removes them, a SIGINT/SIGTERM/SIGHUP
// handler removes them before the process dies, and a new lab first removes
// those left by processes that no longer exist (a SIGKILLed run).
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <string>
#include <vector>

namespace orv::testing {

// The full path of a system tool (`ip`, `nft`, `sysctl`), which may live in an
// sbin directory that is not on a test runner's PATH; the bare name when it
// is in none of them.
inline std::string system_tool(const std::string& name) {
  for (const char* dir : {"/usr/sbin/", "/sbin/", "/usr/bin/", "/bin/"}) {
    const std::string path = dir + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  return name;
}

// Runs `args` (a path or a name on PATH) and waits; its output and errors go
// to `output` when given. Returns the exit status, or -1 when it could not run.
inline int run_program(const std::vector<std::string>& args, std::string* output = nullptr,
                       const std::string& input = {}) {
  int out[2], in[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return -1;
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(out[0]);
    ::close(out[1]);
    return -1;
  }
  std::vector<std::string> copy = args;
  if (!copy.empty() && copy[0].find('/') == std::string::npos) copy[0] = system_tool(copy[0]);
  std::vector<char*> argv;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Its own process group, so a stop a test gives it holds: the kernel
    // continues the stopped members of a group orphaned meanwhile.
    ::setpgid(0, 0);
    ::dup2(in[0], 0);
    ::dup2(out[1], 1);
    ::dup2(out[1], 2);
    ::execvp(argv[0], argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(in[0]);
  if (pid < 0) {
    ::close(out[0]);
    ::close(in[1]);
    return -1;
  }
  // Small inputs only (rule sets): they fit in the pipe.
  if (!input.empty()) (void)!::write(in[1], input.data(), input.size());
  ::close(in[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    text.append(buf, size_t(n));
  }
  ::close(out[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = text;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class NatLab {
 public:
  enum class Nat { Cone, Symmetric };

  static constexpr const char* kPrefix = "orvnat";
  static constexpr const char* kPublicIp = "10.77.0.1";

  // Builds one NAT and host per entry of `nats`. When something cannot be
  // built (not root, no `ip netns`, no `nft`), everything made so far is
  // removed and `skip_reason()` says why.
  explicit NatLab(const std::vector<Nat>& nats) {
    if (::geteuid() != 0) {
      skip_ = "the NAT lab needs root (network namespaces and nftables)";
      return;
    }
    remove_orphans();
    static std::atomic<int> serial{0};
    base_ = std::string(kPrefix) + std::to_string(::getpid()) + "_" + std::to_string(serial++);
    if (!build(nats)) remove();
  }
  ~NatLab() { remove(); }
  NatLab(const NatLab&) = delete;
  NatLab& operator=(const NatLab&) = delete;

  const std::string& skip_reason() const { return skip_; }
  bool ready() const { return skip_.empty(); }

  std::string public_ns() const { return base_ + "p"; }
  std::string nat_ns(int i) const { return base_ + "n" + std::to_string(i); }
  std::string host_ns(int i) const { return base_ + "h" + std::to_string(i); }
  // NAT i's outside address, and its host's own (private) address.
  static std::string nat_outside_ip(int i) { return "10.77.0." + std::to_string(10 + i); }
  static std::string host_ip(int i) { return "10.77." + std::to_string(i) + ".2"; }

  // The argument list that runs `program args...` inside namespace `ns`.
  static std::vector<std::string> in_ns(const std::string& ns, std::vector<std::string> program) {
    if (!program.empty() && program[0].find('/') == std::string::npos) program[0] = system_tool(program[0]);
    std::vector<std::string> args{system_tool("ip"), "netns", "exec", ns};
    args.insert(args.end(), program.begin(), program.end());
    return args;
  }

  // The namespaces of this process that `ip netns list` shows.
  static std::vector<std::string> listed_namespaces_of(pid_t pid) {
    std::vector<std::string> out;
    const std::string mine = std::string(kPrefix) + std::to_string(pid) + "_";
    for (const auto& name : netns_names())
      if (name.rfind(mine, 0) == 0) out.push_back(name);
    return out;
  }

 private:
  static std::vector<std::string> netns_names() {
    std::vector<std::string> names;
    if (DIR* d = ::opendir("/run/netns")) {
      while (dirent* e = ::readdir(d)) {
        std::string n = e->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    }
    return names;
  }

  // Namespaces of lab processes that are gone.
  static void remove_orphans() {
    const std::string prefix = kPrefix;
    for (const auto& name : netns_names()) {
      if (name.rfind(prefix, 0) != 0) continue;
      const auto underscore = name.find('_', prefix.size());
      if (underscore == std::string::npos) continue;
      const std::string digits = name.substr(prefix.size(), underscore - prefix.size());
      if (digits.empty() || digits.find_first_not_of("0123456789") != std::string::npos) continue;
      const pid_t owner = pid_t(std::stol(digits));
      if (::kill(owner, 0) != 0 && errno == ESRCH) run_program({"ip", "netns", "del", name});
    }
  }

  bool step(const std::vector<std::string>& args, const std::string& input = {}) {
    std::string out;
    const int rc = run_program(args, &out, input);
    if (rc == 0) return true;
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
    skip_ = "could not build the NAT lab: `" + line + "` exited " + std::to_string(rc);
    if (!out.empty()) skip_ += ": " + out;
    return false;
  }
  bool in(const std::string& ns, std::vector<std::string> args, const std::string& input = {}) {
    return step(in_ns(ns, std::move(args)), input);
  }
  bool add_ns(const std::string& ns) {
    if (!step({"ip", "netns", "add", ns})) return false;
    made_.push_back(ns);
    register_for_signals(ns);
    return in(ns, {"ip", "link", "set", "lo", "up"});
  }

  bool build(const std::vector<Nat>& nats) {
    std::string out;
    if (run_program({"nft", "--version"}, &out) != 0) {
      skip_ = "the NAT lab needs nft (Debian package nftables)";
      return false;
    }
    const std::string pub = public_ns();
    if (!add_ns(pub)) return false;
    if (!in(pub, {"ip", "link", "add", "br0", "type", "bridge"})) return false;
    if (!in(pub, {"ip", "addr", "add", std::string(kPublicIp) + "/24", "dev", "br0"})) return false;
    if (!in(pub, {"ip", "link", "set", "br0", "up"})) return false;
    for (size_t k = 0; k < nats.size(); ++k) {
      const int i = int(k) + 1;
      const std::string n = std::to_string(i);
      const std::string nat = nat_ns(i), host = host_ns(i);
      if (!add_ns(nat) || !add_ns(host)) return false;
      // Outside leg: one end on the bridge, the other in the NAT.
      if (!in(nat, {"ip", "link", "add", "o" + n, "type", "veth", "peer", "name", "b" + n, "netns", pub})) return false;
      if (!in(pub, {"ip", "link", "set", "b" + n, "master", "br0"})) return false;
      if (!in(pub, {"ip", "link", "set", "b" + n, "up"})) return false;
      if (!in(nat, {"ip", "addr", "add", nat_outside_ip(i) + "/24", "dev", "o" + n})) return false;
      if (!in(nat, {"ip", "link", "set", "o" + n, "up"})) return false;
      // Inside leg to the host.
      if (!in(nat, {"ip", "link", "add", "i" + n, "type", "veth", "peer", "name", "e" + n, "netns", host}))
        return false;
      if (!in(nat, {"ip", "addr", "add", "10.77." + n + ".1/24", "dev", "i" + n})) return false;
      if (!in(nat, {"ip", "link", "set", "i" + n, "up"})) return false;
      if (!in(host, {"ip", "addr", "add", host_ip(i) + "/24", "dev", "e" + n})) return false;
      if (!in(host, {"ip", "link", "set", "e" + n, "up"})) return false;
      if (!in(host, {"ip", "route", "add", "default", "via", "10.77." + n + ".1"})) return false;
      if (!in(nat, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"})) return false;
      const std::string how = nats[k] == Nat::Cone ? "masquerade" : "masquerade random,fully-random";
      // The filter runs after the conntrack lookup (so `ct state` is known)
      // but before the new entry is confirmed: a dropped packet leaves none.
      const std::string rules = "table ip lab {\n"
                                "  chain pre {\n"
                                "    type filter hook prerouting priority -150; policy accept;\n"
                                "    iifname \"o" + n + "\" ct state new drop\n"
                                "  }\n"
                                "  chain post {\n"
                                "    type nat hook postrouting priority 100; policy accept;\n"
                                "    oifname \"o" + n + "\" " + how + "\n"
                                "  }\n"
                                "}\n";
      if (!in(nat, {"nft", "-f", "-"}, rules)) return false;
    }
    return true;
  }

  void remove() {
    for (auto it = made_.rbegin(); it != made_.rend(); ++it) {
      run_program({"ip", "netns", "del", *it});
      unregister_for_signals(*it);
    }
    made_.clear();
  }

  // ---- removal from a signal handler: only async-signal-safe calls ----
  static constexpr size_t kSlots = 64;
  struct Slot {
    std::atomic<bool> used{false};
    char path[128] = {};
  };
  static std::array<Slot, kSlots>& slots() {
    static std::array<Slot, kSlots> s;
    return s;
  }
  static void on_signal(int sig) {
    for (auto& s : slots()) {
      if (!s.used.load()) continue;
      // What `ip netns del` does: detach the namespace's mount and remove
      // its name; the namespace goes with its last process.
      ::umount2(s.path, MNT_DETACH);
      ::unlink(s.path);
    }
    ::signal(sig, SIG_DFL);
    ::raise(sig);
  }
  static void register_for_signals(const std::string& ns) {
    static std::atomic<bool> installed{false};
    if (!installed.exchange(true)) {
      for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, &NatLab::on_signal);
    }
    for (auto& s : slots()) {
      if (s.used.load()) continue;
      std::snprintf(s.path, sizeof s.path, "/run/netns/%s", ns.c_str());
      s.used.store(true);
      return;
    }
  }
  static void unregister_for_signals(const std::string& ns) {
    const std::string path = "/run/netns/" + ns;
    for (auto& s : slots())
      if (s.used.load() && path == s.path) s.used.store(false);
  }

  std::string base_;
  std::string skip_;
  std::vector<std::string> made_;
};

}  // namespace orv::testing
