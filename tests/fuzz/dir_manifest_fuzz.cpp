// Decodes arbitrary bytes as a directory manifest, as a fetch receives one
// from another node. A manifest that decodes re-encodes to bytes that decode
// to the same manifest (varints read in longer forms come out shortest),
// renders as JSON, and each of its paths and link targets goes through the
// path checks without crashing; a joined path never leaves its root.
#include <cstdint>
#include <cstdlib>

#include "dir/manifest.h"
#include "dir/path_safety.h"
#include "fuzz_target.h"

ORV_FUZZ_TARGET(dir_manifest_fuzz, data, size) {
  using namespace orv::dir;
  auto m = DirManifest::decode({data, size});
  if (!m) return 0;
  auto bytes = m->encode();
  auto again = DirManifest::decode(bytes);
  if (!again || *again != *m) std::abort();
  (void)m->to_json();
  LinkSet links;
  for (const auto& e : m->entries)
    if (std::holds_alternative<SymlinkEntry>(e.kind))
      if (auto n = normalized_components(e.path)) links.insert(*n);
  for (const auto& e : m->entries) {
    for (auto syntax : {PathSyntax::Posix, PathSyntax::Windows}) {
      auto joined = safe_join_manifest_path("/R", e.path, syntax);
      if (joined && joined->lexically_normal().string().rfind("/R/", 0) != 0) std::abort();
      if (const auto* l = std::get_if<SymlinkEntry>(&e.kind)) (void)check_symlink_entry(e.path, l->target, links, syntax);
    }
  }
  return 0;
}
