#include "blob/registry.h"

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/hash.h"
#include "common/random.h"

namespace orv::blob {

struct BlobAdapterRegistry::Shards {
  static constexpr size_t kCount = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    std::map<std::string, std::shared_ptr<BlobAdapter>, std::less<>> entries;
  };
  uint64_t k0 = random::u64(), k1 = random::u64();
  Shard shard[kCount];

  Shard& of(std::string_view id) { return shard[hash::siphash13(k0, k1, hash::as_bytes(id)) % kCount]; }
};

BlobAdapterRegistry& BlobAdapterRegistry::global() {
  // Never destroyed: host threads may still use it while statics go away.
  static BlobAdapterRegistry* registry = new BlobAdapterRegistry();
  return *registry;
}

BlobAdapterRegistry::BlobAdapterRegistry() : shards_(std::make_unique<Shards>()) {}
BlobAdapterRegistry::~BlobAdapterRegistry() = default;

Result<void, std::string> BlobAdapterRegistry::register_adapter(std::shared_ptr<BlobAdapter> adapter) {
  const std::string& id = adapter->id();
  auto& s = shards_->of(id);
  std::unique_lock<std::shared_mutex> lock(s.mu);
  if (s.entries.contains(id)) {
    std::string message = "blob adapter id already registered: " + id;
    lock.unlock();
    return fail(std::move(message));  // the refused adapter goes with `adapter`, outside the lock
  }
  s.entries.emplace(id, std::move(adapter));
  return {};
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::unregister(std::string_view id) {
  auto& s = shards_->of(id);
  std::shared_ptr<BlobAdapter> removed;
  {
    std::unique_lock<std::shared_mutex> lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return nullptr;
    removed = std::move(it->second);
    s.entries.erase(it);
  }
  return removed;
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::get(std::string_view id) const {
  auto& s = shards_->of(id);
  std::shared_lock<std::shared_mutex> lock(s.mu);
  auto it = s.entries.find(id);
  return it == s.entries.end() ? nullptr : it->second;
}

std::vector<std::string> BlobAdapterRegistry::ids() const {
  std::vector<std::string> out;
  for (const auto& s : shards_->shard) {
    std::shared_lock<std::shared_mutex> lock(s.mu);
    for (const auto& [id, a] : s.entries) out.push_back(id);
  }
  return out;
}

}  // namespace orv::blob
