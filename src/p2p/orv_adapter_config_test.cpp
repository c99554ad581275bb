/*
 * Pins the adapter settings' defaults, the order and exact wording of their rules, and the place
 * where the rules are enforced. Two builders give a valid configuration for each role; table cases
 * edit a copy of one and compare what validate answers. The last two tests follow the same
 * settings outwards: create turns a broken rule into a fatal error, while the bus configuration
 * carries settings along without applying these rules.
 */
#include "p2p/orv_adapter_config.h"

#include <gtest/gtest.h>

#include <functional>
#include <variant>

#include "bus/config.h"
#include "p2p/orv_adapter.h"

namespace orv::p2p {
namespace {

using namespace std::chrono_literals;

// The defaults pass validate for this role once a peer key is present. No test here calls init, so
// neither address is bound or contacted.
OrvAdapterConfig initiator() {
  OrvAdapterConfig c;
  c.bind_addr = *SocketAddr::parse("127.0.0.1:0");
  c.peer_addr = *SocketAddr::parse("127.0.0.1:9");
  c.peer_static_pubkey = PublicKey32{};
  return c;
}

// Drops the inherited peer key, so this configuration passes through its keypair alone.
OrvAdapterConfig responder() {
  OrvAdapterConfig c = initiator();
  c.role = AdapterRole::Responder;
  c.peer_static_pubkey.reset();
  c.static_keypair = OrvKeypair{};
  return c;
}

TEST(P2pConfig, DefaultsMatchTheFaces) {
  OrvAdapterConfig c;
  EXPECT_EQ(c.role, AdapterRole::Initiator);
  EXPECT_EQ(c.reliability, ReliabilityLevel::None);
  EXPECT_EQ(c.heartbeat_interval, 5s);
  EXPECT_EQ(c.session_timeout, 30s);
  EXPECT_EQ(c.handshake_timeout, 5s);
  EXPECT_EQ(c.handshake_retries, 3u);
  EXPECT_EQ(c.packet_pool_size, 64u);
  EXPECT_EQ(c.num_shards, 1);
  EXPECT_FALSE(c.batched_io);
  EXPECT_FALSE(c.recv_buffer_size || c.send_buffer_size);
  // The numeric values are pinned too, so reordering the enumerators fails here.
  EXPECT_EQ(static_cast<int>(AdapterRole::Responder), 1);
  EXPECT_EQ(static_cast<int>(ReliabilityLevel::Full), 2);
}

struct Case {
  const char* name;
  std::function<OrvAdapterConfig()> make;
  const char* error;  // nullptr: valid
};

// A case that breaks two rules shows the order: with no peer key and zero shards, the key's text
// must come back.
TEST(P2pConfig, RulesInOrderWithExactTexts) {
  // The returned lambda outlives this call, so it captures both arguments by value; references
  // would dangle. Each run edits a fresh copy of the base.
  auto with = [](OrvAdapterConfig base, std::function<void(OrvAdapterConfig&)> edit) {
    return [base, edit] {
      OrvAdapterConfig c = base;
      edit(c);
      return c;
    };
  };
  // Limits are tried on both sides: a pool of 16384 passes and 16385 fails, a heartbeat of 10ms
  // passes and 9999999ns fails. The latter must print as 9.999999ms, since rounding it would claim
  // that 10ms is below 10ms. The micro sign is written as its two UTF-8 bytes.
  const std::vector<Case> cases = {
      {"initiator_ok", initiator, nullptr},
      {"responder_ok", responder, nullptr},
      {"responder_with_peer_key_too", with(responder(), [](auto& c) { c.peer_static_pubkey = PublicKey32{}; }), nullptr},
      {"responder_without_keypair", with(responder(), [](auto& c) { c.static_keypair.reset(); }),
       "responder requires static_keypair"},
      {"initiator_without_peer_key", with(initiator(), [](auto& c) { c.peer_static_pubkey.reset(); }),
       "initiator requires peer_static_pubkey"},
      {"role_rule_first", with(initiator(), [](auto& c) { c.peer_static_pubkey.reset(); c.num_shards = 0; }),
       "initiator requires peer_static_pubkey"},
      {"shards0", with(initiator(), [](auto& c) { c.num_shards = 0; }), "num_shards must be > 0"},
      {"pool0", with(initiator(), [](auto& c) { c.packet_pool_size = 0; }), "packet_pool_size must be > 0"},
      {"pool16384", with(initiator(), [](auto& c) { c.packet_pool_size = 16384; }), nullptr},
      {"pool16385", with(initiator(), [](auto& c) { c.packet_pool_size = 16385; }),
       "packet_pool_size 16385 exceeds upper bound 16384"},
      {"retries0", with(initiator(), [](auto& c) { c.handshake_retries = 0; }), nullptr},
      {"retries1024", with(initiator(), [](auto& c) { c.handshake_retries = 1024; }), nullptr},
      {"retries1025", with(initiator(), [](auto& c) { c.handshake_retries = 1025; }),
       "handshake_retries 1025 exceeds upper bound 1024"},
      {"heartbeat0", with(initiator(), [](auto& c) { c.heartbeat_interval = 0s; }), "heartbeat_interval must be > 0"},
      {"heartbeat9ms", with(initiator(), [](auto& c) { c.heartbeat_interval = 9ms; }),
       "heartbeat_interval 9ms is below the 10ms minimum"},
      {"heartbeat9999999ns", with(initiator(), [](auto& c) { c.heartbeat_interval = 9999999ns; }),
       "heartbeat_interval 9.999999ms is below the 10ms minimum"},
      {"heartbeat500us", with(initiator(), [](auto& c) { c.heartbeat_interval = 500us; }),
       "heartbeat_interval 500\xC2\xB5s is below the 10ms minimum"},
      {"heartbeat10ms", with(initiator(), [](auto& c) { c.heartbeat_interval = 10ms; c.session_timeout = 11ms; }),
       nullptr},
      {"timeout0", with(initiator(), [](auto& c) { c.session_timeout = 0s; }), "session_timeout must be > 0"},
      {"timeout_eq_heartbeat", with(initiator(), [](auto& c) { c.session_timeout = c.heartbeat_interval; }),
       "session_timeout must be > heartbeat_interval"},
      {"timeout_below_heartbeat", with(initiator(), [](auto& c) { c.session_timeout = 1s; }),
       "session_timeout must be > heartbeat_interval"},
      {"queue0", with(initiator(), [](auto& c) { c.receive_queue_capacity = 0; }),
       "receive_queue_capacity must be > 0"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto r = tc.make().validate();
    if (tc.error == nullptr) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Must be an ASSERT: the error may only be read from a failed result. It leaves the whole
      // test, so later cases do not run after it trips.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), tc.error);
    }
  }
}

TEST(P2pConfig, ConstructionFailsWithFatalInvalidConfig) {
  OrvAdapterConfig c = initiator();
  c.heartbeat_interval = 9ms;
  // Passes a copy, so the same variable can be repaired and used again below.
  auto r = OrvAdapter::create(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, bus::AdapterError::Kind::Fatal);
  // The text is built in layers: validate supplies the rule, create puts "invalid config: " before
  // it, and the error's kind adds "fatal error: ".
  EXPECT_EQ(r.error().to_string(), "fatal error: invalid config: heartbeat_interval 9ms is below the 10ms minimum");
  c.heartbeat_interval = 10ms;
  c.session_timeout = 200ms;
  auto ok = OrvAdapter::create(c);
  ASSERT_TRUE(ok) << ok.error().to_string();
  EXPECT_EQ((*ok)->name(), "orv");
  EXPECT_FALSE((*ok)->local_addr());  // nothing bound before init
}

TEST(P2pConfig, BusConfigurationCarriesTheOrvVariant) {
  auto entry = orv_adapter_config(initiator());
  ASSERT_TRUE(std::holds_alternative<bus::OrvAdapterConfigRef>(entry));
  auto b = bus::EventBusConfig::set_adapter(bus::EventBusConfigBuilder{}.num_shards(1), entry);
  auto c = bus::EventBusConfig::resolve_defaults(b);
  ASSERT_TRUE(c) << c.error();
  // Refers into the resolved configuration, so it is valid only as long as that result lives.
  const auto& ref = std::get<bus::OrvAdapterConfigRef>(c->adapter);
  ASSERT_TRUE(ref.config);
  EXPECT_EQ(ref.config->peer_addr.to_string(), "127.0.0.1:9");
  // The Orv settings are checked when the adapter is built, not here.
  OrvAdapterConfig bad = initiator();
  // Breaks a rule of validate only; the bus has its own shard count, set to 1 below, so nothing
  // else could make resolving fail.
  bad.num_shards = 0;
  auto c2 = bus::EventBusConfig::resolve_defaults(
      bus::EventBusConfig::set_adapter(bus::EventBusConfigBuilder{}.num_shards(1), orv_adapter_config(bad)));
  EXPECT_TRUE(c2);
}

}  // namespace
}  // namespace orv::p2p
