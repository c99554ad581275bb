/*
 * Parses chain and asset identifiers by splitting on ':' and '/' and checking the length and
 * characters of each piece, stopping at the first rule broken. parse_caip19 hands the part before
 * its first '/' to parse_caip2 and keeps the result inside the asset id. A parsed id owns a copy
 * of the text and records offsets into it, so the views its accessors return last no longer than
 * the id.
 */
#include "payments/caip.h"

#include <array>

namespace orv::payments {

std::string CaipError::to_string() const {
  std::string out = kind == Kind::Caip2 ? "CAIP-2 chain id `" : "CAIP-19 asset id `";
  out += input;
  out += "` is malformed: ";
  out += reason;
  return out;
}

namespace {

bool lower_alnum_dash(char c) { return c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'); }
bool alnum(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool ref2_char(char c) { return c == '-' || c == '_' || alnum(c); }
bool ref19_char(char c) { return c == '-' || c == '.' || c == '%' || alnum(c); }

template <class P>
bool all_of(std::string_view s, P p) {
  for (char c : s) {
    if (!p(c)) return false;
  }
  return true;
}

}  // namespace

std::string_view network_namespace(std::string_view network) { return network.substr(0, network.find(':')); }

Result<Caip2Id, CaipError> parse_caip2(std::string_view text) {
  // The error copies the input but holds the reason as a view, so a reason must outlive the error;
  // string literals do.
  auto refuse = [&](std::string_view reason) { return fail(CaipError{CaipError::Kind::Caip2, reason, std::string(text)}); };
  std::size_t colon = text.find(':');
  if (colon == std::string_view::npos) return refuse("missing `:`");
  std::string_view ns = text.substr(0, colon);
  std::string_view ref = text.substr(colon + 1);
  if (ns.size() < 3 || ns.size() > 8) return refuse("namespace must be 3-8 chars");
  if (!all_of(ns, lower_alnum_dash)) return refuse("namespace chars must be [-a-z0-9]");
  if (ref.empty() || ref.size() > 32) return refuse("reference must be 1-32 chars");
  // The split is at the first ':', so a second one lands in the reference and is refused here:
  // "eip155:1:2" has the reference "1:2".
  if (!all_of(ref, ref2_char)) return refuse("reference chars must be [-_a-zA-Z0-9]");
  return Caip2Id{std::string(text), colon};
}

Result<AssetId, CaipError> parse_caip19(std::string_view text) {
  auto refuse = [&](std::string_view reason) { return fail(CaipError{CaipError::Kind::Caip19, reason, std::string(text)}); };
  std::size_t slash = text.find('/');
  if (slash == std::string_view::npos) return refuse("missing `/` between chain and asset");
  auto chain = parse_caip2(text.substr(0, slash));
  if (!chain) return refuse("chain segment is not valid CAIP-2");
  std::size_t rest = slash + 1;
  std::size_t second = text.find('/', rest);
  std::size_t seg_end = second == std::string_view::npos ? text.size() : second;
  std::string_view segment = text.substr(rest, seg_end - rest);
  std::size_t colon = segment.find(':');
  if (colon == std::string_view::npos) return refuse("missing `:` in asset segment");
  std::string_view ns = segment.substr(0, colon);
  std::string_view ref = segment.substr(colon + 1);
  if (ns.size() < 3 || ns.size() > 8) return refuse("asset namespace must be 3-8 chars");
  if (!all_of(ns, lower_alnum_dash)) return refuse("asset namespace chars must be [-a-z0-9]");
  if (ref.empty() || ref.size() > 128) return refuse("asset reference must be 1-128 chars");
  if (!all_of(ref, ref19_char)) return refuse("asset reference chars must be [-.%a-zA-Z0-9]");
  AssetId id;
  if (second != std::string_view::npos) {
    std::string_view token = text.substr(second + 1);
    if (token.empty() || token.size() > 78) return refuse("token id must be 1-78 chars");
    // A third '/' would be part of the token id and fails here, since ref19_char does not admit
    // it.
    if (!all_of(token, ref19_char)) return refuse("token id chars must be [-.%a-zA-Z0-9]");
    id.token_begin = second + 1;
  }
  id.text = std::string(text);
  id.chain = std::move(*chain);
  // The colon was found within the segment, so the segment's start is added to get offsets into
  // the whole text. For "eip155:1/erc20:0xab/7" rest is 9 and colon 5: namespace 9 to 14,
  // reference 15 to 19, token from 20.
  id.ns_begin = rest;
  id.ns_end = rest + colon;
  id.ref_begin = rest + colon + 1;
  id.ref_end = seg_end;
  return id;
}

// A chain outside the two cases below counts as production, so a further test network must be
// listed to be told apart.
bool caip2_is_production(const Caip2Id& chain) {
  if (chain.name_space() == "mock") return false;
  if (chain.name_space() == "eip155") {
    static constexpr std::array<std::string_view, 7> kTestnets = {"5", "84532", "17000", "80002", "421614",
                                                                   "11155111", "11155420"};
    for (auto t : kTestnets) {
      if (chain.reference() == t) return false;
    }
  }
  return true;
}

}  // namespace orv::payments
