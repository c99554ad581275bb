// Driving node processes (tests/nat_peer.cpp) inside a NAT lab's
// namespaces (tests/nat_lab.h), for the lab tests and the lab benchmarks.
#pragma once

#include <dirent.h>
#include <signal.h>

#include <chrono>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "nat_lab.h"
#include "support/line_child.h"

namespace orv::testing {

using namespace std::chrono_literals;

inline constexpr const char* kPskHex = "3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c3c";

// One node process inside a lab namespace, bound to `ip`.
class LabNode {
 public:
  // `program`: the node program (tests/nat_peer.cpp).
  LabNode(const std::string& program, const std::string& ns, const std::string& ip,
          std::vector<std::string> flags = {})
      : ip_(ip) {
    std::vector<std::string> args{program, kPskHex, ip + ":0"};
    args.insert(args.end(), flags.begin(), flags.end());
    child_ = std::make_unique<LineChild>(NatLab::in_ns(ns, args));
    std::istringstream ready(child_->answer());
    std::string word;
    ready >> word >> node_id_ >> key_hex_ >> port_;
    if (word != "ready") throw std::runtime_error("node did not start in " + ns + ": " + ready.str());
    std::istringstream pid(child_->ask("pid"));
    pid >> word >> pid_;
  }
  ~LabNode() { child_->quit(); }

  void send(const std::string& line) { child_->send(line); }
  std::string answer() { return child_->answer(); }
  std::string ask(const std::string& line) { return child_->ask(line); }
  void kill() { child_->kill(); }
  void signal(int sig) { ::kill(pid_, sig); }
  // Whether every thread of the process has taken a SIGSTOP: until then one
  // may still be forwarding.
  bool stopped() const {
    const std::string dir = "/proc/" + std::to_string(pid_) + "/task";
    DIR* d = ::opendir(dir.c_str());
    if (!d) return false;
    bool all = true;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] == '.') continue;
      std::FILE* f = std::fopen((dir + "/" + e->d_name + "/stat").c_str(), "r");
      if (!f) continue;
      char buf[512] = {};
      const size_t n = std::fread(buf, 1, sizeof buf - 1, f);
      std::fclose(f);
      // "<tid> (<name>) <state> ...": the state follows the last ')'.
      const std::string stat(buf, n);
      const auto close = stat.rfind(')');
      if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') all = false;
    }
    ::closedir(d);
    return all;
  }

  uint64_t node_id() const { return node_id_; }
  std::string id() const { return std::to_string(node_id_); }
  std::string addr() const { return ip_ + ":" + std::to_string(port_); }
  uint16_t port() const { return port_; }
  // "<id> <key hex>", as "direct" and "auto" take a peer.
  std::string peer() const { return id() + " " + key_hex_; }
  // "<addr> <key hex> <id>", as "connect" takes one.
  std::string target() const { return addr() + " " + key_hex_ + " " + id(); }

 private:
  std::unique_ptr<LineChild> child_;
  std::string ip_;
  uint64_t node_id_ = 0;
  std::string key_hex_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Asks `node` `line` until the answer satisfies `ok` or a generous deadline
// passes; returns the last answer.
template <class Ok>
std::string ask_until(LabNode& node, const std::string& line, Ok ok, std::chrono::seconds deadline = 60s) {
  const auto end = std::chrono::steady_clock::now() + deadline;
  std::string got;
  for (;;) {
    got = node.ask(line);
    if (ok(got) || std::chrono::steady_clock::now() > end) return got;
    std::this_thread::sleep_for(100ms);
  }
}

inline bool has_word(const std::string& line, const std::string& word) {
  std::istringstream in(line);
  for (std::string w; in >> w;)
    if (w == word) return true;
  return false;
}

// The value of "<name>=<n>" in a stats line.
inline uint64_t stat(const std::string& line, const std::string& name) {
  std::istringstream in(line);
  for (std::string w; in >> w;)
    if (w.rfind(name + "=", 0) == 0) return std::stoull(w.substr(name.size() + 1));
  throw std::runtime_error("no " + name + " in: " + line);
}

// `connector` opens a session with `acceptor` at its bound address: empty,
// or what went wrong.
inline std::string link_nodes(LabNode& acceptor, LabNode& connector) {
  acceptor.send("accept " + connector.id());
  const std::string connected = connector.ask("connect " + acceptor.target());
  const std::string accepted = acceptor.answer();
  if (connected != "connected" || accepted != "accepted") return "connect: " + connected + ", accept: " + accepted;
  return {};
}

}  // namespace orv::testing
