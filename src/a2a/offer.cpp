/*
 * Turns offers, their bounds, catalog requests and catalog pages into JSON text and back, and
 * derives an offer's hash. The writers nest: a page writes its offers and an offer writes its
 * bounds, through one json::Writer that fills a single string. The decoders take the same keys
 * from a parsed node, and the parse functions hand the whole job to read_text. The hash is built
 * from its own list of keys, not from the JSON output, so a new offer field has to be considered
 * in the writer, the decoder and the hasher separately.
 */
#include "a2a/offer.h"

#include "a2a/canonical_hash.h"
#include "a2a/read_text.h"
#include "common/json.h"
#include "common/json_record.h"

namespace orv::a2a {

void write_json(json::Writer& w, const A2aBounds& b) {
  w.begin_object();
  w.key("max_prompt_bytes").value(b.max_prompt_bytes);
  w.key("max_context_refs").value(b.max_context_refs);
  w.key("max_tags").value(b.max_tags);
  w.key("max_tag_bytes").value(b.max_tag_bytes);
  w.key("max_in_flight").value(b.max_in_flight);
  w.end_object();
}

void write_json(json::Writer& w, const A2aOffer& o) {
  w.begin_object();
  w.key("service_id").value(o.service_id);
  w.key("revision").value(o.revision);
  if (o.description) w.key("description").value(*o.description);
  if (o.pricing_terms) w.key("pricing_terms").value(*o.pricing_terms);
  // The key goes out first and the nested call then supplies its value as an object, so nothing
  // may be written between the two.
  w.key("bounds");
  write_json(w, o.bounds);
  w.key("reservation_ttl_secs").value(o.reservation_ttl_secs);
  w.key("reservation_retention_secs").value(o.reservation_retention_secs);
  w.key("retention_secs").value(o.retention_secs);
  w.end_object();
}

std::string to_json(const A2aOffer& offer) {
  std::string out;
  json::Writer w(out);
  write_json(w, offer);
  return out;
}

std::string to_json(const A2aCatalogRequest& request) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  if (request.after) w.key("after").value(*request.after);
  w.end_object();
  return out;
}

std::string to_json(const A2aCatalogPage& page) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  // The array is written even when the page holds no offers: an empty page with a zero count
  // becomes {"offers":[],"services":0}. The decoder requires both keys, so neither can be dropped
  // when empty.
  w.key("offers").begin_array();
  for (const A2aOffer& o : page.offers) write_json(w, o);
  w.end_array();
  if (page.next) w.key("next").value(*page.next);
  w.key("services").value(page.services);
  w.end_object();
  return out;
}

void decode_json(const json::Node& n, A2aBounds& out) {
  json::RecordReader r(n, "struct A2aBounds", 5);
  out.max_prompt_bytes = r.required<uint64_t>("max_prompt_bytes");
  out.max_context_refs = r.required<uint64_t>("max_context_refs");
  out.max_tags = r.required<uint64_t>("max_tags");
  out.max_tag_bytes = r.required<uint64_t>("max_tag_bytes");
  out.max_in_flight = r.required<uint64_t>("max_in_flight");
}

void decode_json(const json::Node& n, A2aOffer& out) {
  // The count covers optional members too: six required and two optional make 8. Change it
  // together with the reads below.
  json::RecordReader r(n, "struct A2aOffer", 8);
  out.service_id = r.required<std::string>("service_id");
  out.revision = r.required<std::string>("revision");
  out.description = r.optional<std::string>("description");
  out.pricing_terms = r.optional<std::string>("pricing_terms");
  out.bounds = r.required<A2aBounds>("bounds");
  out.reservation_ttl_secs = r.required<uint64_t>("reservation_ttl_secs");
  out.reservation_retention_secs = r.required<uint64_t>("reservation_retention_secs");
  out.retention_secs = r.required<uint64_t>("retention_secs");
}

void decode_json(const json::Node& n, A2aCatalogRequest& out) {
  json::RecordReader r(n, "struct A2aCatalogRequest", 1);
  out.after = r.optional<std::string>("after");
}

void decode_json(const json::Node& n, A2aCatalogPage& out) {
  json::RecordReader r(n, "struct A2aCatalogPage", 3);
  out.offers = r.required<std::vector<A2aOffer>>("offers");
  out.next = r.optional<std::string>("next");
  out.services = r.required<uint64_t>("services");
}

Result<A2aOffer, std::string> parse_offer(std::string_view text) { return read_text<A2aOffer>(text); }
Result<A2aCatalogRequest, std::string> parse_catalog_request(std::string_view text) {
  return read_text<A2aCatalogRequest>(text);
}
Result<A2aCatalogPage, std::string> parse_catalog_page(std::string_view text) {
  return read_text<A2aCatalogPage>(text);
}

std::string compute_offer_hash(const A2aOffer& offer) {
  char out[64];
  // The 64 digits fill the buffer with no room for a terminating zero, which is why the string is
  // built with an explicit length.
  offer_hash_hex(offer, out);
  return std::string(out, sizeof out);
}

// Two offers that differ only in description compare unequal yet give the same hash, so equal
// hashes don't mean equal offers.
void offer_hash_hex(const A2aOffer& o, char (&out)[64]) {
  CanonicalHasher h;
  h.begin_object();
  // This label is part of the hashed content, so changing it changes the hash of every offer,
  // including those already recorded elsewhere.
  h.key("object").string("orv.a2a.offer@1");
  h.key("service_id").string(o.service_id);
  h.key("revision").string(o.revision);
  // The key is written in both cases and only the value varies, so an offer without terms is fed
  // differently from one whose terms are an empty string.
  h.key("pricing_terms");
  if (o.pricing_terms) {
    h.string(*o.pricing_terms);
  } else {
    h.null();
  }
  h.key("bounds").begin_object();
  h.key("max_prompt_bytes").number(o.bounds.max_prompt_bytes);
  h.key("max_context_refs").number(o.bounds.max_context_refs);
  h.key("max_tags").number(o.bounds.max_tags);
  h.key("max_tag_bytes").number(o.bounds.max_tag_bytes);
  h.key("max_in_flight").number(o.bounds.max_in_flight);
  h.end_object();
  h.key("reservation_ttl_secs").number(o.reservation_ttl_secs);
  h.key("reservation_retention_secs").number(o.reservation_retention_secs);
  h.key("retention_secs").number(o.retention_secs);
  h.end_object();
  h.hex_into(out);
}

}  // namespace orv::a2a
