// The reference of an asset-registry revision, pinned in terms and quotes.
#pragma once

#include <string>

#include "common/json_record.h"

namespace orv::payments {

struct RegistryRef {
  std::string version;
  std::string hash;
  bool operator==(const RegistryRef&) const = default;
  json::Value to_json() const;
};
// One JSON object; both members required; unknown members skipped and not
// kept.
void decode_json(const json::Node& n, RegistryRef& out);

inline json::Value RegistryRef::to_json() const {
  json::Value v = json::Object{};
  v.set("version", version);
  v.set("hash", hash);
  return v;
}

inline void decode_json(const json::Node& n, RegistryRef& out) {
  if (!n.value().is_object()) {
    n.invalid_type("struct RegistryRef");
    return;
  }
  json::RecordReader r(n, "struct RegistryRef", 2);
  out.version = r.required<std::string>("version");
  out.hash = r.required<std::string>("hash");
}

}  // namespace orv::payments
