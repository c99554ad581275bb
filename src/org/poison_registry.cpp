/*
 * Keeps two process-wide tables, one of poisoned stores and one of resolved paths, each behind its
 * own mutex. Functions that take a backing path first turn it into a key, by resolving it through
 * the cache and then normalising its spelling, and only then lock the registry. The realpath call
 * therefore runs under neither mutex. A store matches by its identity or by its path, whichever
 * was recorded.
 */
#include "org/poison_registry.h"

#include <cstdlib>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>

#include "common/hash.h"
#include "common/random.h"

namespace orv::org {
namespace {

namespace stdfs = std::filesystem;

// Hashes a path's component form with a per-process key.
struct PathHash {
  // Drawn when a hasher is constructed, so each map has its own keys and a hash from one means
  // nothing in the other.
  uint64_t k0 = random::u64();
  uint64_t k1 = random::u64();
  size_t operator()(const std::string& s) const noexcept {
    return static_cast<size_t>(hash::siphash13(k0, k1, hash::as_bytes(s)));
  }
};

struct PoisonRegistry {
  std::mutex mu;
  std::set<SidecarIdentity> identities;
  std::unordered_map<std::string, std::set<SidecarIdentity>, PathHash> paths;
};

PoisonRegistry& registry() {
  static PoisonRegistry* r = new PoisonRegistry();  // outlives threads still asking at exit
  return *r;
}

struct PathCache {
  std::mutex mu;
  std::unordered_map<std::string, stdfs::path, PathHash> entries;
};

PathCache& cache() {
  static PathCache* c = new PathCache();
  return *c;
}

std::string key_of(const stdfs::path& p) { return component_form(p).native(); }

}  // namespace

stdfs::path component_form(const stdfs::path& path) {
  stdfs::path out;
  for (const auto& part : path) {
    // Iterating a path that ends in a separator yields a final empty part, and appending that
    // would put the separator back. With the skip, "/a//b/" and "/a/b" both give "/a/b"; "." and
    // ".." parts are kept.
    if (part.empty()) continue;
    out /= part;
  }
  return out;
}

stdfs::path canonical_path_cached(const stdfs::path& path) {
  const std::string key = key_of(path);
  {
    std::lock_guard lock(cache().mu);
    auto it = cache().entries.find(key);
    if (it != cache().entries.end()) return it->second;
  }
  char* real = ::realpath(path.c_str(), nullptr);
  // A failure isn't cached, so a path that can't be resolved yet is tried again on the next call.
  if (!real) return path;
  stdfs::path canonical(real);
  std::free(real);
  std::lock_guard lock(cache().mu);
  // Two threads can miss together and both resolve the path; the later one overwrites the entry.
  cache().entries.insert_or_assign(key, canonical);
  return canonical;
}

bool is_poisoned(const SidecarIdentity& identity, const stdfs::path& backing_path) {
  const std::string canonical = key_of(canonical_path_cached(backing_path));
  PoisonRegistry& r = registry();
  std::lock_guard lock(r.mu);
  if (!r.identities.empty() && r.identities.contains(identity)) return true;
  return !r.paths.empty() && r.paths.contains(canonical);
}

void poison_identity(const SidecarIdentity& identity) {
  PoisonRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.identities.insert(identity);
}

void poison_path(const stdfs::path& backing_path, const SidecarIdentity& identity) {
  const std::string canonical = key_of(canonical_path_cached(backing_path));
  PoisonRegistry& r = registry();
  std::lock_guard lock(r.mu);
  r.paths[canonical].insert(identity);
}

void poison(const SidecarIdentity& identity, const stdfs::path& backing_path) {
  // Each half locks by itself, so a query between the two already matches by path.
  poison_path(backing_path, identity);
  poison_identity(identity);
}

void clear_poison(const SidecarIdentity& identity, const stdfs::path& backing_path) {
  const std::string canonical = key_of(canonical_path_cached(backing_path));
  PoisonRegistry& r = registry();
  std::lock_guard lock(r.mu);
  if (auto it = r.paths.find(canonical); it != r.paths.end()) {
    // One path can hold several identities: if {1,10} and {1,11} were recorded for it, clearing
    // with {1,12} removes both.
    for (const SidecarIdentity& recorded : it->second) r.identities.erase(recorded);
    r.paths.erase(it);
  }
  // Needed even after the loop, since poison_identity records an identity that no path lists.
  r.identities.erase(identity);
}

}  // namespace orv::org
