// Offers, catalog pages, briefs and the three digests. The expected digests
// were computed with the b3sum program over the canonical texts written out
// in the comments, never with this code.
#include <gtest/gtest.h>

#include <string>

#include "a2a/brief.h"
#include "a2a/canonical_hash.h"
#include "a2a/offer.h"
#include "a2a/refusal.h"
#include "a2a/task_id.h"
#include "common/hash.h"
#include "common/hex.h"
#include "common/json.h"
#include "common/random.h"

namespace orv::a2a {
namespace {

// The base offer for the tests below, with no description and no pricing terms. kOfferHash and
// kCommitment are digests over these values, so a change to one of them means computing both anew.
// The bounds are, in order, prompt bytes, context refs, tags, bytes per tag and tasks in flight.
A2aOffer summarize_offer() {
  A2aOffer o;
  o.service_id = "summarize";
  o.revision = "r1";
  o.bounds = {1000, 4, 8, 32, 2};
  o.reservation_ttl_secs = 600;
  o.reservation_retention_secs = 3600;
  o.retention_secs = 86400;
  return o;
}

// A brief that summarize_offer accepts: one context ref where 4 are allowed, two tags where 8 are,
// and the offer's own service and revision. Tests edit copies of it and lean on its shape: the tag
// swap below needs two tags, and the edit of the prompt's last byte needs a prompt that is not
// empty.
TaskBrief summarize_brief() {
  TaskBrief b;
  b.task_id = "t-1";
  b.prompt = "Summarize the attached report.\nKeep it short.";
  b.context_refs = {"duz://ctx/1"};
  b.tags = {"fast", "en"};
  b.service = "summarize";
  b.revision = "r1";
  return b;
}

// {"object":"orv.a2a.offer@1","service_id":"summarize","revision":"r1","pricing_terms":null,
//  "bounds":{"max_prompt_bytes":1000,"max_context_refs":4,"max_tags":8,"max_tag_bytes":32,"max_in_flight":2},
//  "reservation_ttl_secs":600,"reservation_retention_secs":3600,"retention_secs":86400}
constexpr const char* kOfferHash = "85645f6a8acbb0b2a6dd50374be0c08eb39a18d34531cb6a0e4566dbe2fcebf5";
// {"object":"orv.a2a.commitment@1","offer_hash":"<kOfferHash>","service_id":"summarize","revision":"r1",
//  "task_id":"t-1","prompt":"Summarize the attached report.\nKeep it short.","context_refs":["duz://ctx/1"],
//  "tags":["fast","en"]}
constexpr const char* kCommitment = "446b67d280414411b24302da0144e44db1319c0300fe972bfac37594ff990633";

// The hashed text writes absent pricing terms as null, while to_json leaves the member out. The
// two forms are therefore not interchangeable, and hashing the to_json text would not give
// kOfferHash.
TEST(A2aDigest, OfferHashMatchesB3sumOfCanonicalText) {
  A2aOffer o = summarize_offer();
  EXPECT_EQ(compute_offer_hash(o), kOfferHash);
  // The description is not part of the canonical text.
  o.description = "a friendly summarizer";
  EXPECT_EQ(compute_offer_hash(o), kOfferHash);
}

TEST(A2aDigest, OfferHashEscapesLikeTheCanonicalForm) {
  // {"object":"orv.a2a.offer@1","service_id":"a\"b\\c\td\u0001/é","revision":"2026-01",
  //  "pricing_terms":"{\"object\":\"orv.pricing.terms@1\"}","bounds":{"max_prompt_bytes":0,
  //  "max_context_refs":0,"max_tags":0,"max_tag_bytes":0,"max_in_flight":18446744073709551615},
  //  "reservation_ttl_secs":0,"reservation_retention_secs":1,"retention_secs":10}
  A2aOffer o;
  // A hex escape in a C++ literal takes in all hex digits that follow, so it is the slash that
  // ends \x01 here. The quote, backslash, tab and control byte are escaped in the hashed text; the
  // slash and the two UTF-8 bytes stand as they are.
  o.service_id = "a\"b\\c\td\x01/\xC3\xA9";
  o.revision = "2026-01";
  // Pricing terms are hashed as a string that happens to hold JSON: the inner quotes get escaped,
  // and the text is not nested as an object.
  o.pricing_terms = R"({"object":"orv.pricing.terms@1"})";
  // UINT64_MAX has to come out with all 20 digits, which a detour through a double or a signed
  // integer would lose. The zeros beside it show that a zero bound is still written.
  o.bounds = {0, 0, 0, 0, UINT64_MAX};
  o.reservation_ttl_secs = 0;
  o.reservation_retention_secs = 1;
  o.retention_secs = 10;
  EXPECT_EQ(compute_offer_hash(o), "16c99306613f372ef20de8ebdfd30ca4b16ffc677118997b8b0f699f9edf4726");
}

TEST(A2aDigest, StreamedStringsEscapeAtEveryPosition) {
  // For valid UTF-8 the canonical escapes are the JSON writer's, so the
  // writer's text hashed in one piece is an independent reference. Every
  // escaped byte is tried at every offset of strings long enough to cross
  // the 16-byte scan steps and the hasher's buffer.
  const std::string escaped[] = {"\"", "\\", "\x01", "\x1f", "\n", "\b"};
  // The lengths lie on or next to multiples of 16, where a scan step ends, up to 129, and 600 adds
  // a long run.
  for (std::size_t len : {0, 1, 15, 16, 17, 31, 33, 127, 128, 129, 600}) {
    for (const std::string& e : escaped) {
      // Short strings try each offset. Longer ones move by 7, which shares no factor with 16, so
      // the first 16 tries already place the escape at all 16 positions within a scan step.
      for (std::size_t at = 0; at <= len; at += (len > 40 ? 7 : 1)) {
        std::string s(len, 'a');
        s.insert(at, e);
        // The tail holds bytes that a careless escaper might touch: a two-byte character, DEL and
        // a slash. It also ensures that plain text follows the escape even when that was inserted
        // at the very end.
        s += "\xC3\xA9\x7F/";
        CanonicalHasher h;
        h.string(s);
        std::string text;
        json::append_quoted(text, s);
        // ASSERT rather than EXPECT, so the first mismatch ends the test with its length and
        // offset instead of printing a failure for each later combination.
        ASSERT_EQ(h.hex(), hex::encode(hash::blake3(hash::as_bytes(text)))) << len << " " << at;
      }
    }
  }
}

TEST(A2aDigest, EveryCoveredFieldChangesTheOfferHash) {
  const A2aOffer base = summarize_offer();
  // One edit per covered value. A member added to the canonical text needs its own edit here, or
  // nothing in this test would notice it being left out of the hash.
  std::vector<void (*)(A2aOffer&)> edits = {
      [](A2aOffer& o) { o.service_id = "summarise"; },
      [](A2aOffer& o) { o.revision = "r2"; },
      [](A2aOffer& o) { o.pricing_terms = "{}"; },
      [](A2aOffer& o) { o.pricing_terms = ""; },  // present but empty differs from absent
      [](A2aOffer& o) { o.bounds.max_prompt_bytes++; },
      [](A2aOffer& o) { o.bounds.max_context_refs++; },
      [](A2aOffer& o) { o.bounds.max_tags++; },
      [](A2aOffer& o) { o.bounds.max_tag_bytes++; },
      [](A2aOffer& o) { o.bounds.max_in_flight++; },
      [](A2aOffer& o) { o.reservation_ttl_secs++; },
      [](A2aOffer& o) { o.reservation_retention_secs++; },
      [](A2aOffer& o) { o.retention_secs++; },
  };
  // Seeded with the unedited digest, so an edit that leaves the hash as it was fails just like two
  // edits that collide. With 12 edits the set ends at 13 digests.
  std::set<std::string> seen = {compute_offer_hash(base)};
  for (std::size_t i = 0; i < edits.size(); ++i) {
    // Each edit starts from a fresh copy; edits that piled up would hide one that has no effect of
    // its own.
    A2aOffer o = base;
    edits[i](o);
    EXPECT_TRUE(seen.insert(compute_offer_hash(o)).second) << "edit " << i;
  }
}

TEST(A2aDigest, CommitmentMatchesB3sumOfCanonicalText) {
  EXPECT_EQ(compute_commitment(summarize_offer(), summarize_brief()), kCommitment);
  // The brief's own service and revision do not enter: the offer's stand there.
  TaskBrief b = summarize_brief();
  // Dropping the service and changing the revision leaves the digest alone, because the commitment
  // takes both names from the offer argument.
  b.service.reset();
  b.revision = "ignored";
  EXPECT_EQ(compute_commitment(summarize_offer(), b), kCommitment);
  // The offer enters the commitment through its hash, which leaves the description out, so
  // rewording a description does not invalidate commitments already made.
  A2aOffer described = summarize_offer();
  described.description = "changes nothing";
  EXPECT_EQ(compute_commitment(described, summarize_brief()), kCommitment);
}

TEST(A2aDigest, CommitmentWithEmptyListsWritesTwoBrackets) {
  // {"object":"orv.a2a.commitment@1","offer_hash":"<kOfferHash>","service_id":"summarize","revision":"r1",
  //  "task_id":"t-2","prompt":"x","context_refs":[],"tags":[]}
  TaskBrief b;
  // No service or revision is set: the digest can be computed without them, although resolve_offer
  // would refuse such a brief.
  b.task_id = "t-2";
  b.prompt = "x";
  EXPECT_EQ(compute_commitment(summarize_offer(), b),
            "e8983dbba1d5584283b946b964d4dd55e9f61c30e9aaea144e59cd95688152e7");
  // Read without the lists, or with both empty: the same brief.
  auto a = decode_task_brief(R"({"task_id":"t-2","prompt":"x"})");
  auto c = decode_task_brief(R"({"task_id":"t-2","prompt":"x","context_refs":[],"tags":[]})");
  // Both reads must have succeeded before either result is dereferenced below.
  ASSERT_TRUE(a && c);
  EXPECT_EQ(*a, *c);
  EXPECT_EQ(compute_commitment(summarize_offer(), *a), compute_commitment(summarize_offer(), *c));
}

TEST(A2aDigest, LongPromptStreamsThroughEveryEscape) {
  // The canonical text is Python's json.dumps(..., ensure_ascii=False) of
  // each string in the commitment's member order (the same escapes), with
  // this prompt, the task id "long" and one context ref of 300 'r's.
  std::string prompt;
  // 20 times 27 bytes puts 540 plain bytes in front of the first escape. The whole prompt comes to
  // 1446 bytes, more than the 1000 the offer allows, and still gets a digest: computing a
  // commitment does not check bounds.
  for (int i = 0; i < 20; ++i) prompt += "lorem ipsum dolor sit amet ";
  prompt += "\b\f\r\x1f\x7f";
  for (int i = 0; i < 100; ++i) prompt += "\xC3\xA9";
  // The backslash comes last, after 700 plain bytes, so its escape is written directly before the
  // closing quote.
  prompt += std::string(700, 'x') + "\\";
  TaskBrief b;
  b.task_id = "long";
  b.prompt = prompt;
  b.context_refs = {std::string(300, 'r')};
  EXPECT_EQ(compute_commitment(summarize_offer(), b),
            "776286e3086232a35de0ad0d4264e8d12a02428f8be7a08d0eb9cc321bf77517");
}

TEST(A2aDigest, CommitmentFollowsEveryBriefValue) {
  const std::string base = compute_commitment(summarize_offer(), summarize_brief());
  // The edits cover order as well as content: swapping two tags keeps the same set of tags, yet
  // has to give another commitment. Each result is compared with the base only, not with the other
  // edits.
  std::vector<void (*)(TaskBrief&)> edits = {
      [](TaskBrief& b) { std::swap(b.tags[0], b.tags[1]); },
      [](TaskBrief& b) { b.prompt.back() = '!'; },
      [](TaskBrief& b) { b.task_id = "t-9"; },
      [](TaskBrief& b) { b.context_refs.clear(); },
      // One ref "a,b" is not two refs "a" and "b".
      [](TaskBrief& b) { b.context_refs = {"fast\",\"en"}, b.tags.clear(); },
  };
  for (std::size_t i = 0; i < edits.size(); ++i) {
    TaskBrief b = summarize_brief();
    edits[i](b);
    EXPECT_NE(compute_commitment(summarize_offer(), b), base) << "edit " << i;
  }
  // The revision reaches the commitment by two routes, inside the offer hash and as a member of
  // its own.
  A2aOffer other = summarize_offer();
  other.revision = "r2";
  EXPECT_NE(compute_commitment(other, summarize_brief()), base);
}

TEST(A2aDigest, PurchaseHashMatchesB3sumOfCanonicalText) {
  // {"object":"orv.a2a.purchase@1","admission_id":"0123456789abcdef0123456789abcdef","commitment":"<kCommitment>"}
  EXPECT_EQ(compute_purchase_hash("0123456789abcdef0123456789abcdef", kCommitment),
            "a61210ad1569f7504ab747a114757cdd0fbc4488107f3984d4311cc69be45ab3");
  // {"object":"orv.a2a.purchase@1","admission_id":"","commitment":"<kCommitment>"}
  EXPECT_EQ(compute_purchase_hash("", kCommitment),
            "44a88356a728b402b75216aa1d39642593b2fc7e9f6a3f6ab9da3646cbbd7571");
}

TEST(A2aDigest, ReservationDerivesItsValues) {
  A2aOffer paid = summarize_offer();
  paid.pricing_terms = R"({"object":"orv.pricing.terms@1"})";
  // The commitment is passed in and copied through: kCommitment was made over the offer without
  // pricing terms, and comes back unchanged although this offer has some. The expiry is likewise
  // the caller's absolute time, not worked out here from the offer's 600 seconds.
  AdmissionReservation r = build_admission_reservation(
      42, {"t-1", std::string_view("0123456789abcdef0123456789abcdef"), kCommitment, "summarize"}, paid, 1700000600);
  EXPECT_EQ(r.task_id, "t-1");
  EXPECT_EQ(r.admission_id, "0123456789abcdef0123456789abcdef");
  EXPECT_EQ(r.commitment, kCommitment);
  // The same digest as in the purchase hash test above, since admission id and commitment are the
  // same.
  EXPECT_EQ(r.purchase_hash, "a61210ad1569f7504ab747a114757cdd0fbc4488107f3984d4311cc69be45ab3");
  // The capability joins the number, a fixed middle part and the service id with slashes.
  EXPECT_EQ(r.capability, "42/orv.a2a.task/summarize");
  EXPECT_EQ(r.pricing_terms, paid.pricing_terms);
  EXPECT_EQ(r.expires_at, 1700000600u);

  // Without an admission id the reservation holds an empty string, and its purchase hash is the
  // one for the empty id. The largest number checks that the capability prints it unsigned and in
  // full.
  AdmissionReservation none =
      build_admission_reservation(UINT64_MAX, {"t-1", std::nullopt, kCommitment, "s"}, summarize_offer(), 0);
  EXPECT_EQ(none.admission_id, "");
  EXPECT_EQ(none.purchase_hash, "44a88356a728b402b75216aa1d39642593b2fc7e9f6a3f6ab9da3646cbbd7571");
  EXPECT_EQ(none.capability, "18446744073709551615/orv.a2a.task/s");
  EXPECT_FALSE(none.pricing_terms);
}

// --- Offer and catalog records

TEST(A2aOffer, JsonLeavesAbsentMembersOutAndReadsBack) {
  // Neither optional string is set, so the expected text goes straight from the revision to the
  // bounds, with no null in between.
  A2aOffer o = summarize_offer();
  EXPECT_EQ(to_json(o),
            R"({"service_id":"summarize","revision":"r1","bounds":{"max_prompt_bytes":1000,"max_context_refs":4,)"
            R"("max_tags":8,"max_tag_bytes":32,"max_in_flight":2},"reservation_ttl_secs":600,)"
            R"("reservation_retention_secs":3600,"retention_secs":86400})");
  o.description = "d";
  o.pricing_terms = R"({"a":1})";
  std::string text = to_json(o);
  // The search string runs from the revision to the bounds, so it fixes the place of both optional
  // members as well as their content. The terms appear as a quoted string with escaped quotes.
  EXPECT_NE(text.find(R"("revision":"r1","description":"d","pricing_terms":"{\"a\":1}","bounds")"), std::string::npos);
  auto back = parse_offer(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, o);
}

TEST(A2aOffer, ReaderIsLenientWhereAllowed) {
  // Any order, unknown members dropped, null optional strings absent, and
  // the array form.
  auto a = parse_offer(
      R"({"retention_secs":3,"extra":[1,{"x":2}],"bounds":{"max_in_flight":5,"max_tag_bytes":4,"max_tags":3,)"
      R"("max_context_refs":2,"max_prompt_bytes":1,"unknown":true},"reservation_retention_secs":2,)"
      R"("reservation_ttl_secs":1,"description":null,"pricing_terms":null,"revision":"r","service_id":"s"})");
  ASSERT_TRUE(a) << a.error();
  // The bounds were given in reverse order, so this holds only if members are matched by name
  // rather than by position.
  EXPECT_EQ(a->bounds, (A2aBounds{1, 2, 3, 4, 5}));
  EXPECT_FALSE(a->description);
  EXPECT_FALSE(a->pricing_terms);
  // In the array form the position decides: null is the description, "t" the pricing terms, the
  // inner array the bounds, and the last number the retention.
  auto b = parse_offer(R"(["s","r",null,"t",[1,2,3,4,5],1,2,3])");
  ASSERT_TRUE(b) << b.error();
  EXPECT_EQ(b->pricing_terms, "t");
  EXPECT_EQ(b->retention_secs, 3u);
}

// An input and the whole message it must give, position included. Both decode error tables use it.
struct DecodeCase {
  const char* text;
  const char* error;
};

TEST(A2aOffer, DecodeErrorsTable) {
  // The columns show where reading stopped. A duplicate is reported at the closing quote of the
  // second key, before its value is read; a missing field at the closing brace; a bad number at
  // its last digit. An integer of 2^64 no longer fits u64 and is reported as a floating point
  // number. Empty input gives column 0.
  const DecodeCase cases[] = {
      {R"({"service_id":"s","revision":"a","revision":"b"})", "duplicate field `revision` at line 1 column 43"},
      {R"({"service_id":"s"})", "missing field `revision` at line 1 column 18"},
      {R"(["s","r"])", "invalid length 2, expected struct A2aOffer with 8 elements at line 1 column 9"},
      {R"(["s","r",null,null,[1,2,3,4]])",
       "invalid length 4, expected struct A2aBounds with 5 elements at line 1 column 28"},
      {R"(["s","r",null,null,[1,2,3,4,-5],1,2,3])",
       "invalid value: integer `-5`, expected u64 at line 1 column 30"},
      {R"(["s","r",null,null,[1,2,3,4,5.0],1,2,3])",
       "invalid type: floating point `5.0`, expected u64 at line 1 column 31"},
      {R"(["s","r",null,null,[1,2,3,4,"5"],1,2,3])",
       "invalid type: string \"5\", expected u64 at line 1 column 31"},
      {R"(["s","r",null,null,[1,2,3,4,18446744073709551616],1,2,3])",
       "invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 column 48"},
      {R"(7)", "invalid type: integer `7`, expected struct A2aOffer at line 1 column 1"},
      {"", "EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    auto r = parse_offer(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
  // The offer's text is 232 bytes long; the space at 233 is allowed, and the x at 234 is what gets
  // reported.
  EXPECT_EQ(parse_offer(to_json(summarize_offer()) + " x").error(), "trailing characters at line 1 column 234");
}

TEST(A2aOffer, CatalogPageAndRequestRecords) {
  // With no next name the member is left out, whereas the empty offer list and the zero count are
  // still written.
  A2aCatalogPage empty{{}, std::nullopt, 0};
  EXPECT_EQ(to_json(empty), R"({"offers":[],"services":0})");
  // The count is a value of its own, not the length of the list: this page has one offer and says
  // 3.
  A2aCatalogPage page{{summarize_offer()}, "summarize", 3};
  auto back = parse_catalog_page(to_json(page));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, page);
  EXPECT_EQ(to_json(A2aCatalogRequest{}), "{}");
  EXPECT_EQ(to_json(A2aCatalogRequest{"a\"b"}), R"({"after":"a\"b"})");
  // The array form works for a record with a single member too.
  auto req = parse_catalog_request(R"(["x"])");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->after, "x");
  EXPECT_EQ(parse_catalog_request("{}")->after, std::nullopt);
  EXPECT_EQ(parse_catalog_request(R"({"after":"a","after":"b"})").error(),
            "duplicate field `after` at line 1 column 20");
  // A page may lack the next name but not the count, even when its offer list is empty.
  EXPECT_EQ(parse_catalog_page(R"({"offers":[],"next":"x"})").error(),
            "missing field `services` at line 1 column 24");
  EXPECT_EQ(parse_catalog_page(R"([[]])").error(),
            "invalid length 1, expected struct A2aCatalogPage with 3 elements at line 1 column 4");
}

TEST(A2aOffer, CatalogIsInPlainByteOrder) {
  A2aCatalog c;
  // Inserted out of order. B is 0x42 and sorts before a at 0x61, and the two-byte character starts
  // with 0xC3 and sorts last. Comparing signed bytes would put that one first, and a locale's
  // order could put B beside b.
  for (const char* k : {"b", "\xC3\xA9", "a", "ab", "B"}) c[k] = CatalogEntry{false, {}};
  std::vector<std::string> keys;
  for (const auto& [k, v] : c) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "ab", "b", "\xC3\xA9"}));
}

// --- Briefs

TEST(A2aBrief, WriterAndDecoder) {
  TaskBrief b = summarize_brief();
  EXPECT_EQ(to_json(b),
            R"({"task_id":"t-1","prompt":"Summarize the attached report.\nKeep it short.","context_refs":["duz://ctx/1"],)"
            R"("tags":["fast","en"],"service":"summarize","revision":"r1"})");
  // Empty lists are written as brackets, while an absent service or revision is left out. A
  // default brief therefore still shows all four members that are not optional.
  TaskBrief bare;
  bare.task_id = "t";
  EXPECT_EQ(to_json(bare), R"({"task_id":"t","prompt":"","context_refs":[],"tags":[]})");
  // Whitespace after the value is accepted; anything else there is an error, as the table below
  // shows.
  auto back = decode_task_brief(to_json(b) + " \n\t\r");
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, b);
  // Null counts as absent for the two optional names, and the unknown member is skipped.
  auto nulls = decode_task_brief(R"({"task_id":"t","prompt":"p","service":null,"revision":null,"x":{}})");
  ASSERT_TRUE(nulls);
  EXPECT_FALSE(nulls->service);
  EXPECT_FALSE(nulls->revision);
  // Positions are task id, prompt, context refs, tags, service, revision. The null keeps the
  // service's place so that "r" lands in the revision.
  auto arr = decode_task_brief(R"(["t","p",[],["x"],null,"r"])");
  ASSERT_TRUE(arr) << arr.error();
  EXPECT_EQ(arr->tags, std::vector<std::string>{"x"});
  EXPECT_EQ(arr->revision, "r");
}

TEST(A2aBrief, DecodeErrorsTable) {
  // The length in a message is the index of the first element that could not be filled. ["t"]
  // stops at the prompt, index 1; ["t","p"] lets both lists default and stops at the service,
  // index 4. A line feed restarts the column count, so the stray brace on the second line is at
  // column 15.
  const DecodeCase cases[] = {
      {R"({"prompt":"p"})", "missing field `task_id` at line 1 column 14"},
      {R"({"task_id":"t"})", "missing field `prompt` at line 1 column 15"},
      {R"({"task_id":"t","prompt":"p","tags":[],"tags":[]})", "duplicate field `tags` at line 1 column 44"},
      {R"({"task_id":"t","prompt":"p","context_refs":[1]})",
       "invalid type: integer `1`, expected a string at line 1 column 45"},
      {R"({"task_id":"t","prompt":"p","tags":"x"})",
       "invalid type: string \"x\", expected a sequence at line 1 column 38"},
      {R"(["t"])", "invalid length 1, expected struct TaskBrief with 6 elements at line 1 column 5"},
      // The lists may be left off the end of the array form; the names may not.
      {R"(["t","p"])", "invalid length 4, expected struct TaskBrief with 6 elements at line 1 column 9"},
      {R"({"task_id":"t","prompt":"p"}x)", "trailing characters at line 1 column 29"},
      {"{\"task_id\":\"t\",\n\"prompt\":\"p\"} }", "trailing characters at line 2 column 15"},
      {R"({"task_id":"t","prompt":"p")", "EOF while parsing an object at line 1 column 27"},
  };
  for (const auto& c : cases) {
    auto r = decode_task_brief(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error(), c.error) << c.text;
  }
}

TEST(A2aBrief, ResolutionChecksNameRevisionAndBoundsInOrder) {
  A2aCatalog catalog;
  // The one entry in the catalog, so a brief naming another service finds nothing.
  catalog["summarize"] = CatalogEntry{false, summarize_offer()};
  struct Case {
    void (*edit)(TaskBrief&);
    const char* reason;  // nullptr: resolves
  };
  // An absent service or revision is treated as an empty name, hence the double space in those two
  // texts. Limits are inclusive: 1000 prompt bytes and a 32-byte tag pass, 1001 and 33 do not.
  // Context refs are limited by number only, so four refs of 5000 bytes resolve.
  const Case cases[] = {
      {[](TaskBrief&) {}, nullptr},
      {[](TaskBrief& b) { b.service.reset(); }, "no service named  is served here"},
      {[](TaskBrief& b) { b.service = "Summarize"; }, "no service named Summarize is served here"},
      {[](TaskBrief& b) { b.revision.reset(); }, "service revision  is retired; this executor serves r1"},
      {[](TaskBrief& b) { b.revision = "r0"; }, "service revision r0 is retired; this executor serves r1"},
      {[](TaskBrief& b) { b.prompt = std::string(1000, 'p'); }, nullptr},
      {[](TaskBrief& b) { b.prompt = std::string(1001, 'p'); }, "brief exceeds the offered limit for prompt_bytes: at most 1000"},
      // 500 two-byte characters are 1000 bytes; one more is over.
      {[](TaskBrief& b) {
         b.prompt.clear();
         for (int i = 0; i < 501; ++i) b.prompt += "\xC3\xA9";
       },
       "brief exceeds the offered limit for prompt_bytes: at most 1000"},
      {[](TaskBrief& b) { b.context_refs.assign(4, std::string(5000, 'c')); }, nullptr},
      {[](TaskBrief& b) {
         // Refs and tags are both over their limits here; the reply names the refs, which shows
         // that they are checked first.
         b.context_refs.assign(5, "c");
         b.tags.assign(9, "t");
       },
       "brief exceeds the offered limit for context_refs: at most 4"},
      {[](TaskBrief& b) { b.tags.assign(9, "t"); }, "brief exceeds the offered limit for tags: at most 8"},
      {[](TaskBrief& b) { b.tags = {"ok", std::string(33, 't'), std::string(32, 't')}; },
       "brief exceeds the offered limit for tag_bytes: at most 32"},
      {[](TaskBrief& b) { b.tags = {std::string(32, 't')}; }, nullptr},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    TaskBrief b = summarize_brief();
    cases[i].edit(b);
    auto r = resolve_offer(catalog, b);
    if (cases[i].reason == nullptr) {
      ASSERT_TRUE(r) << i << ": " << r.error().reason_text();
      // This compares addresses: the result points at the offer inside the catalog and is no copy,
      // so it must not be used after that entry is gone.
      EXPECT_EQ(*r, &catalog["summarize"].offer);
    } else {
      ASSERT_FALSE(r) << i;
      EXPECT_EQ(r.error().reason_text(), cases[i].reason) << i;
    }
  }
  // An empty tag list passes a max_tags of 0.
  catalog["summarize"].offer.bounds.max_tags = 0;
  // The fixture's two tags would exceed the new limit, so they are cleared; 0 tags against a limit
  // of 0 is within bounds.
  TaskBrief b = summarize_brief();
  b.tags.clear();
  EXPECT_TRUE(resolve_offer(catalog, b));
}

// --- Refusal texts and the reason cut

TEST(A2aRefusal, TextsOfEveryVariant) {
  EXPECT_EQ(TaskRefusal::task_id_conflict("t-1").reason_text(),
            "task id t-1 already names a different brief for this submitter; re-submitting an id is idempotent only "
            "for an identical brief");
  EXPECT_EQ(TaskRefusal::unknown_service("x").reason_text(), "no service named x is served here");
  // The served revision is the first argument and the requested one the second, but the text names
  // them the other way round. Swapped arguments would still compile and tell the caller the wrong
  // revision is retired.
  EXPECT_EQ(TaskRefusal::revision_retired("r2", "r1").reason_text(),
            "service revision r1 is retired; this executor serves r2");
  EXPECT_EQ(TaskRefusal::bound_exceeded("tags", 0).reason_text(), "brief exceeds the offered limit for tags: at most 0");
  EXPECT_EQ(TaskRefusal::no_reservation().reason_text(),
            "no admission reservation exists for this task; prepare before submitting");
  EXPECT_EQ(TaskRefusal::result_retired("t-1").reason_text(), "task t-1 already ran and its result has been retired");
  EXPECT_EQ(TaskRefusal::service_at_capacity().reason_text(),
            "this service is at capacity; retry once an in-flight task finishes");
}

TEST(A2aRefusal, ReasonCutTable) {
  const std::string ellipsis = "\xE2\x80\xA6";
  // Exactly at the limit nothing is cut and no mark is added.
  EXPECT_EQ(cut_reason(std::string(256, 'a')), std::string(256, 'a'));
  // The limit applies to the text kept, not to the result: 256 bytes, 3 for the ellipsis and 24
  // for the note make 283.
  EXPECT_EQ(cut_reason(std::string(300, 'a')), std::string(256, 'a') + ellipsis + " [44 more bytes dropped]");
  EXPECT_EQ(cut_reason(std::string(257, 'a')), std::string(256, 'a') + ellipsis + " [1 more bytes dropped]");
  // A three-byte character straddling byte 256 is dropped whole.
  std::string straddle = std::string(255, 'a') + "\xE2\x82\xAC" + "zz";
  // 260 bytes come in and 255 are kept, so the 5 dropped are the three of the split character and
  // the two z's.
  EXPECT_EQ(cut_reason(straddle), std::string(255, 'a') + ellipsis + " [5 more bytes dropped]");
  // One ending exactly at 256 is kept.
  std::string fits = std::string(253, 'a') + "\xE2\x82\xAC" + "z";
  EXPECT_EQ(cut_reason(fits), std::string(253, 'a') + "\xE2\x82\xAC" + ellipsis + " [1 more bytes dropped]");
  // Four-byte characters all the way: the cut lands on a boundary.
  std::string emoji;
  for (int i = 0; i < 80; ++i) emoji += "\xF0\x9F\x98\x80";
  EXPECT_EQ(cut_reason(emoji), emoji.substr(0, 256) + ellipsis + " [64 more bytes dropped]");
  // One leading byte shifts the characters to start at 1, 5, 9 and so on. The last boundary not
  // above 256 is 253, and 321 minus 253 gives 68.
  std::string odd = "x" + emoji;
  EXPECT_EQ(cut_reason(odd), odd.substr(0, 253) + ellipsis + " [68 more bytes dropped]");
}

TEST(A2aRefusal, LongServiceNameIsCutOnACharacterBoundary) {
  std::string name;
  for (int i = 0; i < 100; ++i) name += "\xE2\x82\xAC";  // 300 bytes
  // The uncut text is 17 + 300 + 15 = 332 bytes. 79 whole characters after the prefix end at byte
  // 254 and an 80th would end at 257, so 254 are kept and 78 dropped.
  std::string text = TaskRefusal::unknown_service(name).reason_text();
  std::string full = "no service named " + name + " is served here";
  // The ellipsis shares its first byte with the euro sign, so the search uses the whole mark
  // together with the bracket.
  std::size_t kept = text.find("\xE2\x80\xA6 [");
  ASSERT_NE(kept, std::string::npos);
  EXPECT_LE(kept, 256u);
  // What is kept must be an unchanged prefix of the uncut text.
  EXPECT_EQ(full.compare(0, kept, text, 0, kept), 0);
  EXPECT_EQ(text.substr(kept), "\xE2\x80\xA6 [" + std::to_string(full.size() - kept) + " more bytes dropped]");
  // 17 bytes of prefix, then whole euro signs only.
  EXPECT_EQ((kept - 17) % 3, 0u);
}

// --- Ids

TEST(A2aTaskId, ThirtyTwoLowerCaseHexDigitsEachTimeNew) {
  // A set drops duplicates, so a repeated id would leave fewer than 64 entries at the end.
  std::set<std::string> ids;
  for (int i = 0; i < 64; ++i) {
    std::string id = new_a2a_task_id();
    ASSERT_EQ(id.size(), 32u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 64u);
}

TEST(A2aTaskIdDeathTest, RandomSourceFailureEndsTheProcess) {
  // The death test runs its statement in a child process, so both the armed failure and the abort
  // stay there and later tests draw random bytes as usual. The pattern leaves the text in
  // parentheses open.
  EXPECT_DEATH(
      {
        random::testing::fail_next_fill();
        (void)new_a2a_task_id();
      },
      "^FATAL: A2A task-id getrandom failure \\(.*\\); aborting\n$");
}

}  // namespace
}  // namespace orv::a2a
