// The process-wide record of revocation stores whose durability is in doubt
// (a rename landed but the directory sync failed), consulted by every user
// of a store before it trusts the floors, and cleared when the store is
// opened again.
//
// Keys are the identity of a store's ".lock" sidecar (device and inode) and
// the canonical backing path; paths compare by their components, so
// separators and a trailing separator do not matter. The canonical path
// cache and the registry have separate mutexes that are never held
// together.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>

namespace orv::org {

// What names a sidecar's underlying file uniquely on this system.
struct SidecarIdentity {
  uint64_t device = 0;
  uint64_t inode = 0;
  friend bool operator==(const SidecarIdentity&, const SidecarIdentity&) = default;
  friend auto operator<=>(const SidecarIdentity&, const SidecarIdentity&) = default;
};

// True when the identity, or the canonical form of the backing path, is
// recorded as poisoned.
bool is_poisoned(const SidecarIdentity& identity, const std::filesystem::path& backing_path);

// Records a store as poisoned: its identity, and its canonical backing path
// with that identity.
void poison(const SidecarIdentity& identity, const std::filesystem::path& backing_path);
// Either half alone (the registry's two keys are independent).
void poison_identity(const SidecarIdentity& identity);
void poison_path(const std::filesystem::path& backing_path, const SidecarIdentity& identity);

// Removes the canonical backing path with every identity recorded for it,
// and `identity` itself.
void clear_poison(const SidecarIdentity& identity, const std::filesystem::path& backing_path);

// The canonical (absolute, links resolved) form of `path`, cached for the
// process; `path` itself, uncached, when it cannot be resolved.
std::filesystem::path canonical_path_cached(const std::filesystem::path& path);

// The path rebuilt from its non-empty components: the key under which paths
// are compared.
std::filesystem::path component_form(const std::filesystem::path& path);

}  // namespace orv::org
