// The two kinds of channel a service lives on, and the checks a service name
// must pass before it is served or called.
//
// Requests: "{service}.requests". Replies: "{service}.replies.{origin}", the
// caller's origin hash as exactly 16 lower-case hex digits; so the longest
// servable name is 230 bytes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/error.h"
#include "wire/channel_name.h"

namespace orv::rpc {

// The values are the variants' places in the error's table of texts.
enum class ServeErrorKind {
  InvalidServiceName = 0,
  AlreadyServing = 1,
  NodeAuthorityRequired = 6,
  InvalidProtectedRegistration = 7,
  SubnetExportNotAuthorized = 8,
};

// "invalid service name: {}", "already serving service `{}` on this node",
// "protected service `{}` requires an installed node authority; adopt one
// before serving", "invalid protected registration: {}", "subnet export not
// authorized: {}".
struct ServeError : AreaError<ServeErrorKind> {
  static ServeError invalid_service_name(std::string_view detail);
  static ServeError already_serving(std::string_view service);
  static ServeError node_authority_required(std::string_view service);
  static ServeError invalid_protected_registration(std::string_view detail);
  static ServeError subnet_export_not_authorized(std::string_view detail);
};

// The detail of InvalidProtectedRegistration for a protected registration
// whose admission mode is the public one.
inline constexpr std::string_view kNotOrgProtected =
    "protected registration requires an org-protected admission mode, not PublicAuthenticated";

std::string request_channel_name(std::string_view service);
std::string reply_channel_name(std::string_view service, uint64_t origin);

// Serving side: the request channel, a reply channel of the family and the
// reply-prefix probe must all be valid channel names. The error carries the
// channel-name text.
Result<void, ServeError> validate_served_service(std::string_view service);

// A service's channels as a caller uses them.
// Hashes service names so that a map keyed by them is searched with a view,
// without building a string for each call.
struct ServiceNameHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const noexcept { return std::hash<std::string_view>{}(s); }
};
template <class V>
using ServiceNameMap = std::unordered_map<std::string, V, ServiceNameHash, std::equal_to<>>;

struct ServiceChannels {
  wire::ChannelName request;
  wire::ChannelName reply;
};

// Caller side, one per node: service name to its validated channels, at most
// 256 entries; entries are never replaced or removed (a full cache still
// answers, uncached). Errors: "invalid service name: {}", "invalid reply
// channel name: {}".
class ServiceChannelCache {
 public:
  static constexpr size_t kMaxEntries = 256;
  explicit ServiceChannelCache(uint64_t local_origin) : origin_(local_origin) {}
  Result<std::shared_ptr<const ServiceChannels>, std::string> get(std::string_view service);
  size_t size() const;

 private:
  uint64_t origin_;
  mutable std::mutex mu_;
  ServiceNameMap<std::shared_ptr<const ServiceChannels>> map_;
};

}  // namespace orv::rpc
