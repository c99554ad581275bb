// What a provider offers: one offer per served service, its bounds on a
// task brief, and the catalog pages callers read them from. An offer's hash
// fixes what a paid purchase was made against.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace orv::json {
class Node;
class Writer;
}  // namespace orv::json

namespace orv::a2a {

// Ceilings on a brief; a value equal to its bound is accepted.
struct A2aBounds {
  uint64_t max_prompt_bytes = 0;
  uint64_t max_context_refs = 0;
  uint64_t max_tags = 0;
  uint64_t max_tag_bytes = 0;
  uint64_t max_in_flight = 0;
  bool operator==(const A2aBounds&) const = default;
};

struct A2aOffer {
  std::string service_id;
  std::string revision;
  std::optional<std::string> description;  // not covered by the offer hash
  // The whole pricing terms document as JSON text, carried verbatim; absent
  // means the service is free.
  std::optional<std::string> pricing_terms;
  A2aBounds bounds;
  uint64_t reservation_ttl_secs = 0;
  uint64_t reservation_retention_secs = 0;
  uint64_t retention_secs = 0;
  bool operator==(const A2aOffer&) const = default;
};

// One catalog entry: `paid` services are admitted through the payment gate.
struct CatalogEntry {
  bool paid = false;
  A2aOffer offer;
  bool operator==(const CatalogEntry&) const = default;
};

// Keyed by service id in plain byte order (std::string compares bytes as
// unsigned, a proper prefix first), which is also the paging order.
using A2aCatalog = std::map<std::string, CatalogEntry, std::less<>>;

struct A2aCatalogRequest {
  std::optional<std::string> after;  // absent: the first page
  bool operator==(const A2aCatalogRequest&) const = default;
};

struct A2aCatalogPage {
  std::vector<A2aOffer> offers;
  std::optional<std::string> next;  // present only when more offers follow
  uint64_t services = 0;            // the whole catalog's count
  bool operator==(const A2aCatalogPage&) const = default;
};

// Compact JSON in declaration order, absent optional members left out.
std::string to_json(const A2aOffer& offer);
std::string to_json(const A2aCatalogRequest& request);
std::string to_json(const A2aCatalogPage& page);
void write_json(json::Writer& w, const A2aOffer& offer);
void write_json(json::Writer& w, const A2aBounds& bounds);

// Readers of one JSON text (whitespace around it allowed). Errors are the
// reader's texts with " at line L column C" where a position is known.
Result<A2aOffer, std::string> parse_offer(std::string_view text);
Result<A2aCatalogRequest, std::string> parse_catalog_request(std::string_view text);
Result<A2aCatalogPage, std::string> parse_catalog_page(std::string_view text);

void decode_json(const json::Node& n, A2aBounds& out);
void decode_json(const json::Node& n, A2aOffer& out);
void decode_json(const json::Node& n, A2aCatalogRequest& out);
void decode_json(const json::Node& n, A2aCatalogPage& out);

// 64 lower-case hex digits of BLAKE3 over the offer's canonical text. The
// description does not enter it; absent pricing terms enter as null.
std::string compute_offer_hash(const A2aOffer& offer);

}  // namespace orv::a2a
