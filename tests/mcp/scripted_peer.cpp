// A stand-in MCP server on standard input and output that follows a script,
// for the invoker's offline tests. One command per line ('#' starts a
// comment); paths are relative to the script's folder.
//
//   expect METHOD          read one message; it must have this method
//   collect N METHOD       read N messages with this method
//   reply JSON             answer the last expected message
//   reply_result FILE      answer it with the recorded result in FILE
//   reply_all_reversed JSON  answer the collected messages, last first
//   send TEXT              write TEXT and a newline as they are
//   send_big N             write a JSON line of N bytes, newline included
//   expect_reply ID CODE   read our answer to the server's request ID: an
//                          error with CODE, or a result when CODE is "result"
//   expect_cancel          read a cancellation of the last expected message
//   stderr TEXT            write TEXT to standard error
//   stderr_flood N         write N bytes to standard error
//   stderr_pid             write "pid N" (this process) to standard error
//   sleep_ms N             pause
//   exit N                 end with status N
//   close_stdout           close standard output and go on with the script
//   drain                  read until the input ends, then exit 0
//
// In JSON, "$id" stands for the answered message's id, "$args" for its
// params.arguments and "$cursor" for its params.cursor. A message that does
// not match the script ends the peer with status 2 and a line on standard
// error.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/json.h"

namespace {

using orv::json::Value;

std::string folder;

[[noreturn]] void die(const std::string& why) {
  std::cerr << "scripted peer: " << why << std::endl;
  std::exit(2);
}

Value read_message() {
  std::string line;
  if (!std::getline(std::cin, line)) die("input ended");
  auto v = orv::json::parse(line);
  if (!v) die("unreadable message: " + line);
  return *v;
}

std::string method_of(const Value& m) {
  const Value* v = m.find("method");
  return v && v->as_string() ? *v->as_string() : std::string();
}

std::string compact(const Value& v) { return orv::json::to_string(v); }

std::string fill(std::string text, const Value& m) {
  const Value* id = m.find("id");
  const Value* params = m.find("params");
  const Value* args = params ? params->find("arguments") : nullptr;
  const Value* cursor = params ? params->find("cursor") : nullptr;
  for (auto [token, value] : {std::pair<std::string, std::string>{"$id", id ? compact(*id) : "null"},
                              {"$args", args ? compact(*args) : "null"},
                              {"$cursor", cursor ? compact(*cursor) : "null"}}) {
    for (std::size_t at; (at = text.find(token)) != std::string::npos;) text.replace(at, token.size(), value);
  }
  return text;
}

void write_line(const std::string& line) {
  std::string out = line + "\n";
  std::size_t off = 0;
  while (off < out.size()) {
    ssize_t w = ::write(1, out.data() + off, out.size() - off);
    if (w <= 0) std::exit(3);
    off += static_cast<std::size_t>(w);
  }
}

std::string read_file(const std::string& name) {
  std::ifstream f(name.starts_with("/") ? name : folder + "/" + name, std::ios::binary);
  if (!f) die("no file " + name);
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) die("usage: scripted_peer SCRIPT");
  std::string script_path = argv[1];
  auto slash = script_path.rfind('/');
  folder = slash == std::string::npos ? "." : script_path.substr(0, slash);
  std::ifstream script(script_path);
  if (!script) die("cannot open " + script_path);
  Value last;
  std::vector<Value> collected;
  std::string line;
  while (std::getline(script, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto sp = line.find(' ');
    std::string cmd = line.substr(0, sp);
    std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
    if (cmd == "expect") {
      last = read_message();
      if (method_of(last) != rest) die("expected " + rest + ", got " + compact(last));
    } else if (cmd == "collect") {
      auto sp2 = rest.find(' ');
      int n = std::stoi(rest.substr(0, sp2));
      std::string method = rest.substr(sp2 + 1);
      collected.clear();
      for (int i = 0; i < n; ++i) {
        Value m = read_message();
        if (method_of(m) != method) die("expected " + method + ", got " + compact(m));
        collected.push_back(m);
      }
    } else if (cmd == "reply") {
      write_line(fill(rest, last));
    } else if (cmd == "reply_result") {
      write_line(fill("{\"jsonrpc\":\"2.0\",\"id\":$id,\"result\":" + read_file(rest) + "}", last));
    } else if (cmd == "reply_all_reversed") {
      for (auto it = collected.rbegin(); it != collected.rend(); ++it) write_line(fill(rest, *it));
    } else if (cmd == "send") {
      write_line(rest);
    } else if (cmd == "send_big") {
      std::size_t n = std::stoul(rest);
      std::string big = "{\"jsonrpc\":\"2.0\",\"method\":\"x\",\"params\":\"";
      big.append(n - big.size() - 3, 'a');
      big.append("\"}");
      write_line(big);
    } else if (cmd == "expect_reply") {
      auto sp2 = rest.find(' ');
      Value id = *orv::json::parse(rest.substr(0, sp2));
      std::string want = rest.substr(sp2 + 1);
      Value m = read_message();
      const Value* got_id = m.find("id");
      const Value* err = m.find("error");
      const Value* got_code = err ? err->find("code") : nullptr;
      bool ok = got_id && *got_id == id && !m.find("method");
      if (want == "result") {
        ok = ok && m.find("result") && !err;
      } else {
        ok = ok && got_code && got_code->as_i64() == std::stoll(want);
      }
      if (!ok) die("expected a reply " + rest + ", got " + compact(m));
    } else if (cmd == "expect_cancel") {
      Value m = read_message();
      const Value* params = m.find("params");
      const Value* req = params ? params->find("requestId") : nullptr;
      const Value* id = last.find("id");
      if (method_of(m) != "notifications/cancelled" || !req || !id || !(*req == *id)) {
        die("expected a cancellation of " + (id ? compact(*id) : "?") + ", got " + compact(m));
      }
    } else if (cmd == "stderr") {
      std::cerr << rest << std::endl;
    } else if (cmd == "stderr_pid") {
      std::cerr << "pid " << ::getpid() << std::endl;
    } else if (cmd == "stderr_flood") {
      std::string chunk(4096, 'e');
      for (std::size_t left = std::stoul(rest); left > 0;) {
        std::size_t n = std::min(left, chunk.size());
        std::cerr.write(chunk.data(), static_cast<std::streamsize>(n));
        left -= n;
      }
      std::cerr << "END-OF-STDERR" << std::flush;
    } else if (cmd == "sleep_ms") {
      std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
    } else if (cmd == "exit") {
      std::cout.flush();
      std::_Exit(std::stoi(rest));
    } else if (cmd == "close_stdout") {
      std::cout.flush();
      ::close(STDOUT_FILENO);
    } else if (cmd == "drain") {
      while (std::getline(std::cin, line)) {
      }
      return 0;
    } else {
      die("unknown command " + cmd);
    }
  }
  // The script ended: wait for the client to go away.
  while (std::getline(std::cin, line)) {
  }
  return 0;
}
