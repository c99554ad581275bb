// What the org classes share between their files.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/py_class.h"
#include "sdk/org_credentials.h"

namespace orv::py::org {

// An OrgCredentials object: the verified set until a bind takes it. The
// secrets it holds are wiped when the set goes, taken or not.
class CredentialsValue {
 public:
  explicit CredentialsValue(orv::sdk::OrgCredentials set) : slot_(std::make_shared<Slot>()) {
    slot_->set.emplace(std::move(set));
  }
  // The set, once: of two binds racing on one object, one gets it.
  std::optional<orv::sdk::OrgCredentials> take();
  bool unbound() const;

 private:
  struct Slot {
    std::mutex mu;
    std::optional<orv::sdk::OrgCredentials> set;
  };
  std::shared_ptr<Slot> slot_;
};

const Class<CredentialsValue>& org_credentials_class();

}  // namespace orv::py::org
