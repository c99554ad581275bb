/*
 * Builds the texts of serve errors, derives a service's request and reply channel names, and
 * validates or caches those names. The serving check and the caller's cache build names through
 * the same two helpers, so both sides agree on the text. One mutex guards the cache's map and is
 * not held while names are parsed.
 */
#include "rpc/service_name.h"

#include <cstdio>

namespace orv::rpc {

ServeError ServeError::invalid_service_name(std::string_view detail) {
  ServeError e;
  e.kind = ServeErrorKind::InvalidServiceName;
  e.message = "invalid service name: " + std::string(detail);
  return e;
}

ServeError ServeError::already_serving(std::string_view service) {
  ServeError e;
  e.kind = ServeErrorKind::AlreadyServing;
  e.message = "already serving service `" + std::string(service) + "` on this node";
  return e;
}

ServeError ServeError::node_authority_required(std::string_view service) {
  ServeError e;
  e.kind = ServeErrorKind::NodeAuthorityRequired;
  e.message = "protected service `" + std::string(service) +
              "` requires an installed node authority; adopt one before serving";
  return e;
}

ServeError ServeError::invalid_protected_registration(std::string_view detail) {
  ServeError e;
  e.kind = ServeErrorKind::InvalidProtectedRegistration;
  e.message = "invalid protected registration: " + std::string(detail);
  return e;
}

ServeError ServeError::subnet_export_not_authorized(std::string_view detail) {
  ServeError e;
  e.kind = ServeErrorKind::SubnetExportNotAuthorized;
  e.message = "subnet export not authorized: " + std::string(detail);
  return e;
}

std::string request_channel_name(std::string_view service) { return std::string(service) + ".requests"; }

std::string reply_channel_name(std::string_view service, uint64_t origin) {
  // Sixteen digits and the terminating NUL; origin 0x2a gives "000000000000002a".
  char hex[17];
  std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(origin));
  return std::string(service) + ".replies." + hex;
}

Result<void, ServeError> validate_served_service(std::string_view service) {
  // A refused request channel is told by the name rule it breaks; a
  // refused reply-family name (the request channel being fine) names the
  // service itself.
  if (auto ok = wire::ChannelName::validate(request_channel_name(service)); !ok) {
    return fail(ServeError::invalid_service_name(ok.error().to_string()));
  }
  // Origin 0 does for every origin, since the hex part is always 16 digits. The reply suffix adds
  // 25 bytes against 9 for ".requests", so a long name can pass the first check and fail here.
  for (const std::string& name : {reply_channel_name(service, 0), std::string(service) + ".replies.prefix"}) {
    if (!wire::ChannelName::validate(name)) return fail(ServeError::invalid_service_name(service));
  }
  return {};
}

Result<std::shared_ptr<const ServiceChannels>, std::string> ServiceChannelCache::get(std::string_view service) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = map_.find(service); it != map_.end()) return it->second;
  }
  auto request = wire::ChannelName::parse(request_channel_name(service));
  // Failures are not cached, so a bad name is parsed again on each call.
  if (!request) return fail("invalid service name: " + request.error().to_string());
  auto reply = wire::ChannelName::parse(reply_channel_name(service, origin_));
  if (!reply) return fail("invalid reply channel name: " + reply.error().to_string());
  auto entry = std::make_shared<const ServiceChannels>(ServiceChannels{std::move(*request), std::move(*reply)});
  std::lock_guard<std::mutex> lock(mu_);
  // Checked under the same lock as the insert, so concurrent misses cannot push the map past
  // kMaxEntries.
  if (map_.size() >= kMaxEntries) return entry;
  // Two threads may both miss and parse the same name; try_emplace keeps the first entry, and the
  // later thread gets that one instead of its own.
  return map_.try_emplace(std::string(service), entry).first->second;
}

size_t ServiceChannelCache::size() const {
  std::lock_guard<std::mutex> lock(mu_);
  return map_.size();
}

}  // namespace orv::rpc
