// Row keys and subscribers of the sensing tables, and the randomly keyed hash
// every sensing map uses (peers choose names and digests, so they must not be
// able to aim their keys at one bucket).
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include "common/hash.h"
#include "common/random.h"
#include "sensing/interest.h"

namespace orv::sensing {

// One interest as served by one producer node.
struct SensingRowKey {
  std::string name;
  Digest32 interest_digest{};
  uint64_t target_node = 0;
  friend bool operator==(const SensingRowKey&, const SensingRowKey&) = default;
};

// A subscriber of a row. Only kPeer carries a node id; the factories keep it
// zero for the other kinds so that plain equality is the right one.
struct SensingTarget {
  enum class Kind : uint8_t { kLocal = 0, kLocalRoute = 1, kRelay = 2, kPeer = 3 };
  Kind kind = Kind::kLocal;
  uint64_t node = 0;

  static SensingTarget local() { return {Kind::kLocal, 0}; }
  static SensingTarget local_route() { return {Kind::kLocalRoute, 0}; }
  static SensingTarget relay() { return {Kind::kRelay, 0}; }
  static SensingTarget peer(uint64_t id) { return {Kind::kPeer, id}; }
  bool is_local_kind() const noexcept { return kind == Kind::kLocal || kind == Kind::kLocalRoute; }
  friend bool operator==(const SensingTarget&, const SensingTarget&) = default;
};

class KeyedHash {
 public:
  KeyedHash() : k0_(random::u64()), k1_(random::u64()) {}

  size_t operator()(const SensingRowKey& k) const {
    hash::Bytes name(reinterpret_cast<const uint8_t*>(k.name.data()), k.name.size());
    uint64_t h = hash::siphash13(k0_, k1_, name);
    h = mix(h, hash::siphash13(k0_, k1_, k.interest_digest));
    return static_cast<size_t>(mix(h, k.target_node));
  }
  size_t operator()(const SensingTarget& t) const {
    return static_cast<size_t>(mix(static_cast<uint64_t>(t.kind), t.node));
  }
  size_t operator()(const std::pair<SensingRowKey, SensingTarget>& p) const {
    return static_cast<size_t>(mix((*this)(p.first), (*this)(p.second)));
  }
  size_t operator()(const Digest32& d) const { return static_cast<size_t>(hash::siphash13(k0_, k1_, d)); }
  size_t operator()(const std::pair<uint64_t, Digest32>& p) const {
    return static_cast<size_t>(mix(p.first, hash::siphash13(k0_, k1_, p.second)));
  }

 private:
  uint64_t mix(uint64_t a, uint64_t b) const {
    uint8_t buf[16];
    for (int i = 0; i < 8; ++i) {
      buf[i] = static_cast<uint8_t>(a >> (8 * i));
      buf[8 + i] = static_cast<uint8_t>(b >> (8 * i));
    }
    return hash::siphash13(k0_, k1_, hash::Bytes(buf, 16));
  }

  uint64_t k0_;
  uint64_t k1_;
};

}  // namespace orv::sensing
