#include "blob/registry.h"

#include <dlfcn.h>
#include <link.h>

#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/hash.h"
#include "common/random.h"

namespace orv::blob {
namespace {
// Distinct in each copy of the library loaded in the process.
const void* this_copy() {
  static const char token = 0;
  return &token;
}
}  // namespace

struct BlobAdapterRegistry::Shards {
  static constexpr size_t kCount = 16;
  struct Shard {
    mutable std::shared_mutex mu;
    // The layout is shared by every copy of the library in the process.
    struct Entry {
      std::shared_ptr<BlobAdapter> adapter;
      const void* owner;
    };
    std::map<std::string, Entry, std::less<>> entries;
  };
  uint64_t k0 = random::u64(), k1 = random::u64();
  Shard shard[kCount];

  Shard& of(std::string_view id) { return shard[hash::siphash13(k0, k1, hash::as_bytes(id)) % kCount]; }
};

}  // namespace orv::blob

namespace orv::blob {

BlobAdapterRegistry* BlobAdapterRegistry::this_copy_registry() {
  // Never destroyed: host threads may still use it while statics go away.
  static auto* registry = new BlobAdapterRegistry();
  return registry;
}

namespace {

// Each library that carries the blob store (liborv.so, the Python extension)
// has its own copy of this code. The registry must be one per process, so
// every copy looks for the entry point kRegistryEntry in the objects already
// loaded, in load order, and uses the registry of the first that has it.
// Only the Python extension defines the entry point (it is no part of the C
// interface): liborv.so joins the extension's registry, or keeps its own
// when no extension is loaded.
constexpr const char* kRegistryEntry = "orv_blob_registry_v1";

using RegistryEntry = void* (*)();

int collect_object(dl_phdr_info* info, size_t, void* out) {
  static_cast<std::vector<std::string>*>(out)->emplace_back(info->dlpi_name ? info->dlpi_name : "");
  return 0;
}

BlobAdapterRegistry* shared_registry() {
  std::vector<std::string> objects;
  dl_iterate_phdr(&collect_object, &objects);
  for (const std::string& name : objects) {
    void* handle = ::dlopen(name.empty() ? nullptr : name.c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (handle == nullptr) continue;
    // The handle is kept: the object that holds the registry stays loaded.
    if (auto entry = reinterpret_cast<RegistryEntry>(::dlsym(handle, kRegistryEntry))) {
      return static_cast<BlobAdapterRegistry*>(entry());
    }
    ::dlclose(handle);
  }
  return BlobAdapterRegistry::this_copy_registry();
}

}  // namespace

BlobAdapterRegistry& BlobAdapterRegistry::global() {
  static BlobAdapterRegistry* registry = shared_registry();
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
  s.entries.emplace(id, Shards::Shard::Entry{std::move(adapter), this_copy()});
  return {};
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::unregister(std::string_view id) {
  auto& s = shards_->of(id);
  std::shared_ptr<BlobAdapter> removed;
  {
    std::unique_lock<std::shared_mutex> lock(s.mu);
    auto it = s.entries.find(id);
    if (it == s.entries.end()) return nullptr;
    removed = std::move(it->second.adapter);
    s.entries.erase(it);
  }
  return removed;
}

std::shared_ptr<BlobAdapter> BlobAdapterRegistry::get(std::string_view id) const {
  auto& s = shards_->of(id);
  std::shared_lock<std::shared_mutex> lock(s.mu);
  auto it = s.entries.find(id);
  if (it == s.entries.end() || it->second.owner != this_copy()) return nullptr;
  return it->second.adapter;
}

bool BlobAdapterRegistry::contains(std::string_view id) const {
  auto& s = shards_->of(id);
  std::shared_lock<std::shared_mutex> lock(s.mu);
  return s.entries.find(id) != s.entries.end();
}

bool BlobAdapterRegistry::is_foreign(std::string_view id) const {
  auto& s = shards_->of(id);
  std::shared_lock<std::shared_mutex> lock(s.mu);
  auto it = s.entries.find(id);
  return it != s.entries.end() && it->second.owner != this_copy();
}

BlobError BlobAdapterRegistry::foreign_adapter(std::string_view id) {
  return backend("blob adapter " + std::string(id) +
                 " belongs to another copy of the orv library in this process and cannot run here");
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
