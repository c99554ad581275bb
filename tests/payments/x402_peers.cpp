#include "payments/x402_peers.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "payments/http_client.h"

namespace orv::payments::testing {

namespace {
json::Value get_json(const std::string& url) {
  PolicedHttpClient::Options o;
  o.policy = DestinationPolicy::Unrestricted;
  o.total_timeout_ms = 60'000;  // a peer that stops answering fails the test instead of holding it
  auto client = PolicedHttpClient::build(o).value();
  HttpRequest r;
  r.url = url;
  auto resp = client->send_blocking(r);
  if (!resp) return json::Value();
  return json::parse(resp->body).value_or(json::Value());
}
}  // namespace

X402Peers& X402Peers::get() {
  static X402Peers* peers = [] {
    auto* p = new X402Peers;
    if (!std::filesystem::exists(x402_dir() + "/node_modules/@x402/express")) {
      ADD_FAILURE() << "x402 test peers are not installed: run scripts/install-deps (npm ci in tests/x402)";
      return p;
    }
    p->node_ = std::make_unique<ChildProcess>(std::vector<std::string>{"node", "server.mjs"}, true, x402_dir());
    auto line = p->node_->read_line(std::chrono::seconds(60));
    if (!line) {
      ADD_FAILURE() << "x402 peers did not start";
      return p;
    }
    auto ports = json::parse(*line).value();
    p->resource_port_ = static_cast<int>(*ports.find("resource")->as_u64());
    p->facilitator_port_ = static_cast<int>(*ports.find("facilitator")->as_u64());
    return p;
  }();
  return *peers;
}

std::string X402Peers::resource(std::string_view path) const {
  return "http://127.0.0.1:" + std::to_string(resource_port_) + std::string(path);
}
std::string X402Peers::facilitator_url() const { return "http://127.0.0.1:" + std::to_string(facilitator_port_); }
json::Value X402Peers::resource_stats() const { return get_json(resource("/stats")); }
json::Value X402Peers::facilitator_stats() const { return get_json(facilitator_url() + "/stats"); }

}  // namespace orv::payments::testing
