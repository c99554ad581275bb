// Which addresses an HTTP request that carries credentials or payments may
// reach, and the rule that such material travels only over https (or
// plaintext to a literal loopback address).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "payments/url.h"

namespace orv::payments {

enum class DestinationPolicy : uint8_t { PublicOnly = 0, PublicOrLoopback = 1, AllowPrivate = 2, Unrestricted = 3 };

std::string_view display_name(DestinationPolicy p);
// "public_only", "public_or_loopback", "allow_private"; the error text names
// the three.
Result<DestinationPolicy, std::string> parse_destination_policy(std::string_view option);

bool is_public(const IpAddress& a);
bool is_loopback(const IpAddress& a);
bool is_private(const IpAddress& a);
bool admits(DestinationPolicy p, const IpAddress& a);

// https passes; http only to a literal loopback address.
Result<void, std::string> check_endpoint(std::string_view endpoint);
// A literal host the policy refuses: "destination policy ({}) refuses the
// address `{}`". Names pass (they are checked when resolved).
Result<void, std::string> check_url_host(DestinationPolicy p, const Url& url);

}  // namespace orv::payments
