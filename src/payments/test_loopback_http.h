// A loopback HTTP/1.1 server for tests of clients that must not wait on a
// server for ever. Each request is read whole (head, then a body of its
// content-length) and handed to `answer`; the reply it returns is written
// and the connection closed, and a request it answers with nothing is held
// open, unanswered, until the server goes. One connection at a time, on a
// thread of its own.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace orv::payments::testing {

class LoopbackHttpServer {
 public:
  // The request as read; its head lower-cased (the request line too).
  struct Request {
    std::string method;
    std::string path;
    std::string head;
  };
  using Answer = std::function<std::optional<std::string>(const Request&)>;

  explicit LoopbackHttpServer(Answer answer) : answer_(std::move(answer)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0) {
      throw std::runtime_error("listener");
    }
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;
  ~LoopbackHttpServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (int c : held_) ::close(c);
  }

  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::string request;
      char buf[4096];
      std::size_t end = std::string::npos;
      while ((end = request.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      if (end == std::string::npos) {
        ::close(c);
        continue;
      }
      Request r;
      const std::string line = request.substr(0, request.find("\r\n"));
      r.method = line.substr(0, line.find(' '));
      r.path = line.substr(r.method.size() + 1, line.find(' ', r.method.size() + 1) - r.method.size() - 1);
      r.head = request.substr(0, end);
      std::transform(r.head.begin(), r.head.end(), r.head.begin(), [](unsigned char ch) { return char(std::tolower(ch)); });
      std::size_t body_len = 0;
      if (auto at = r.head.find("\r\ncontent-length:"); at != std::string::npos) {
        std::size_t from = r.head.find_first_not_of(' ', at + 17);
        std::from_chars(r.head.data() + from, r.head.data() + r.head.size(), body_len);
      }
      while (request.size() < end + 4 + body_len) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, size_t(n));
      }
      std::optional<std::string> reply = answer_(r);
      if (!reply) {
        held_.push_back(c);
        continue;
      }
      (void)::write(c, reply->data(), reply->size());
      ::close(c);
    }
  }

  Answer answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::vector<int> held_;  // the serving thread's own until it is joined
  std::thread thread_;
};

}  // namespace orv::payments::testing
