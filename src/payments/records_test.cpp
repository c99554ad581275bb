// Signed payment records: quotes, billing events, quote requests,
// verification events and pricing terms.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <fstream>

#include "common/base64.h"
#include "common/hash.h"
#include "payments/labelled_hash.h"
#include "payments/billing_event.h"
#include "payments/canonical_json.h"
#include "payments/pricing_terms.h"
#include "payments/quote_request.h"
#include "payments/test_fixtures.h"
#include "payments/verification_event.h"

namespace orv::payments {
namespace {

using namespace testing;

// Dereferences the result unchecked, so it suits only quotes that canonicalize. The lambda that
// handles float extras writes its quote with json::to_string instead.
std::string text_of(const PaymentQuote& q) { return *q.to_canonical_text(); }

// Changes the first occurrence only and returns the text untouched when `from` is absent. A case
// that expects an error therefore fails visibly once its pattern no longer matches the canonical
// text.
std::string replace(std::string s, const std::string& from, const std::string& to) {
  auto at = s.find(from);
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char may hold.
std::string upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Comparing the two canonical texts covers every serialized member at once, the signature
// included, where comparing fields one by one could miss a new one.
TEST(PaymentQuote, SignedQuoteVerifiesAndSurvivesARoundTrip) {
  PaymentQuote q = signed_quote();
  auto back = PaymentQuote::parse_and_verify(text_of(q));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->quote_id, q.quote_id);
  EXPECT_EQ(text_of(*back), text_of(q));
}

// Each case damages a signed quote and expects the message of the first check that fails. The
// edits keep the old signature, which no longer fits the changed bytes, so a window or derivation
// message proves that those checks run before the signature is verified.
TEST(PaymentQuote, ChecksWindowDerivationsAndSignatureInOrder) {
  PaymentQuote q = signed_quote();
  auto verify = [](const PaymentQuote& x) {
    auto r = PaymentQuote::parse_and_verify(json::to_string(x.serialize()));
    return r ? std::string("ok") : r.error().to_string();
  };
  // Expiry equal to issuance is already refused, so the shortest valid window is one nanosecond.
  PaymentQuote same_time = q;
  same_time.expires_at_ns = q.issued_at_ns;
  EXPECT_EQ(verify(same_time), "envelope field invalid: quote expires before (or at) issuance");

  // One nanosecond is enough to derive another quote_id while the envelope still carries the old
  // one. The message names both, the carried id first.
  PaymentQuote moved = q;
  moved.issued_at_ns += 1;
  EXPECT_EQ(verify(moved), "envelope field invalid: quote_id mismatch: envelope says " + q.quote_id +
                               ", content derives " + moved.derive_quote_id());

  // Re-serialized requirements with another member order change the terms hash.
  PaymentQuote reordered = q;
  reordered.requirements = carried(
      R"({"network":"mock:orv","scheme":"mock","amount":"1000","asset":"musd","payTo":"orv-test-payee","maxTimeoutSeconds":60})");
  EXPECT_NE(verify(reordered).find("terms_hash mismatch"), std::string::npos);

  // The missing signature is reported before the content is canonicalized: adding 1.5, which has
  // no canonical form here, leaves the message the same.
  PaymentQuote unsigned_q = q;
  unsigned_q.signature.reset();
  EXPECT_EQ(verify(unsigned_q), "envelope is unsigned");
  unsigned_q.extras["x"] = json::parse("1.5").value();
  EXPECT_EQ(verify(unsigned_q), "envelope is unsigned");

  PaymentQuote extra = q;
  // An extra member enters neither the window nor the derived digests, so the quote passes those
  // checks and only the signature catches the addition.
  extra.extras["note"] = "added";
  EXPECT_EQ(verify(extra), "envelope signature does not verify against the signer identity");
  // With a signature present the signed bytes have to be rebuilt, and there the float is refused
  // before any signature comparison takes place.
  extra.extras["note"] = json::parse("2.5").value();
  EXPECT_EQ(verify(extra), "floats are not representable in payment envelopes (got 2.5)");
}

// An entity id is read into bytes, so upper-case hex names the same provider and the signature
// still holds. The terms hash is compared as text with a lower-case derived digest, so the same
// change of case breaks it.
TEST(PaymentQuote, HexCaseMattersOnlyForDerivedDigests) {
  PaymentQuote q = signed_quote();
  std::string text = text_of(q);
  std::string provider = q.provider.to_hex();
  EXPECT_TRUE(PaymentQuote::parse_and_verify(replace(text, provider, upper(provider))));
  auto r = PaymentQuote::parse_and_verify(replace(text, q.terms_hash, upper(q.terms_hash)));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("terms_hash mismatch"), std::string::npos);
}

// The requirements travel inside the quote as base64 of their raw JSON. The cases damage first the
// encoding and then the content, to show which layer answers.
TEST(PaymentQuote, ReadsRequirementsOnlyFromStrictBase64) {
  PaymentQuote q = signed_quote("cap", "10000");
  std::string text = text_of(q);
  std::string b64 = base64_of(q.requirements.raw);
  std::string unpadded = b64;
  while (!unpadded.empty() && unpadded.back() == '=') unpadded.pop_back();
  // Guards the fixture: if the raw JSON had a length divisible by three, its base64 would carry no
  // padding, stripping would change nothing and the next case would test nothing.
  ASSERT_NE(unpadded, b64);
  auto r = PaymentQuote::parse_and_verify(replace(text, b64, unpadded));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("x402 carry is not valid base64"), std::string::npos);
  // Encoded again in proper base64, so the carry decodes and the refusal comes from the check on
  // the requirement's own field.
  std::string empty_asset = base64_of(replace(q.requirements.raw, "\"musd\"", "\"\""));
  r = PaymentQuote::parse_and_verify(replace(text, b64, empty_asset));
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().to_string().find("PaymentRequirements.asset is empty"), std::string::npos);
  // The object name matches and only the version differs, which gives unsupported_version. A
  // different name gives wrong_object instead, as the pricing terms test shows.
  r = PaymentQuote::parse_and_verify(replace(text, "orv.payment.quote@1", "orv.payment.quote@2"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "envelope object tag mismatch: unsupported_version: orv.payment.quote got @2, this build speaks @1");
}

TEST(PaymentQuote, AbsentAndEmptyInputBindingsDeriveAlike) {
  PaymentQuote a = signed_quote();
  PaymentQuote b = a;
  b.input_hash = "";
  EXPECT_EQ(a.derive_terms_hash(), b.derive_terms_hash());
}

// Builds an event signed by its payee. The order matters: the idempotency key derives from payer,
// payee, capability and quote id, the event id derives from that key, and the signature comes last
// because it covers all the members set before it.
BillingEvent make_event(std::string capability = "cap", std::string quote_id = "q1") {
  BillingEvent e;
  e.payer = caller_key().entity_id();
  e.payee = provider_key().entity_id();
  e.capability = std::move(capability);
  e.quote_id = std::move(quote_id);
  e.idempotency_key = idempotency_key_for(e.payer, e.payee, e.capability, e.quote_id);
  e.billing_event_id = billing_event_id_for(e.idempotency_key);
  e.network = "mock:orv";
  e.asset = "musd";
  // The largest amount has 39 decimal digits, far beyond what a 64-bit integer or a double could
  // carry exactly, so a lossy step on the way through JSON would show.
  e.amount = kU128Max;
  e.occurred_at_ns = 5;
  EXPECT_TRUE(e.sign(provider_key()));
  return e;
}

// Walks through the checks on an event in their order: event id against key, key against scope,
// then signature. Each edit gets past the checks before the one it is meant to trip.
TEST(BillingEvent, DerivesItsIdsAndVerifiesUnderThePayee) {
  BillingEvent e = make_event();
  std::string text = *e.to_canonical_text();
  auto back = BillingEvent::parse_and_verify(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->amount, kU128Max);  // 39 digits through the record
  // Both pairs run together as "abc". Different keys prove that the boundary between capability
  // and quote id is part of what is hashed, so two scopes cannot merge by shifting characters.
  EXPECT_NE(idempotency_key_for(e.payer, e.payee, "ab", "c"), idempotency_key_for(e.payer, e.payee, "a", "bc"));

  auto check = [&](std::string t) {
    auto r = BillingEvent::parse_and_verify(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  // The event id is derived from the key's text, so a change of case already breaks it. This check
  // answers first, although the key would not match the scope either.
  EXPECT_EQ(check(replace(text, e.idempotency_key, upper(e.idempotency_key))),
            "envelope field invalid: billing_event_id does not derive from the idempotency key");
  // Key and event id still agree with each other here, so the first check passes and the scope
  // check finds that q2 derives another key.
  EXPECT_EQ(check(replace(text, "\"quote_id\":\"q1\"", "\"quote_id\":\"q2\"")),
            "envelope field invalid: idempotency_key does not derive from the event's own {payer, payee, capability, "
            "quote} scope");
  // The time of the event is in neither derived id, which leaves the signature as the check that
  // notices the change.
  EXPECT_EQ(check(replace(text, "\"occurred_at_ns\":5", "\"occurred_at_ns\":6")),
            "envelope signature does not verify against the signer identity");
  // Signing needs the key of the payee, the record's signer identity; the payer's key is turned
  // down by sign itself.
  BillingEvent by_payer = e;
  by_payer.signature.reset();
  EXPECT_FALSE(by_payer.sign(caller_key()));
  // The amount is refused while the JSON is being read, hence the position. `amount` sorts first
  // in the canonical text, so {"amount":"00" puts the closing quote of the value at column 14.
  EXPECT_EQ(check(replace(text, "\"amount\":\"" + amount_to_decimal_string(kU128Max) + "\"", "\"amount\":\"00\"")),
            "envelope does not canonicalize: amount `00` is not an atomic-unit string: leading zero at line 1 column 14");
}

// The derived ids are plain BLAKE3 over label and input: b3sum agrees.
TEST(BillingEvent, EventIdsMatchB3sum) {
  std::string key = idempotency_key_for(caller_key().entity_id(), provider_key().entity_id(), "cap", "q1");
  // The process id keeps test processes running side by side from sharing a file. The stream
  // written next is a temporary that closes at the end of its own statement, so the bytes are on
  // disk before b3sum opens the path.
  std::string path = ::testing::TempDir() + "/orv-b3-" + std::to_string(::getpid());
  { std::ofstream(path) << "orv.billing.event_id@1" << key; }
  FILE* f = ::popen(("b3sum --no-names '" + path + "'").c_str(), "r");
  ASSERT_NE(f, nullptr);
  // Room for 64 hex digits and a terminating zero. Exactly 64 characters are read, so the newline
  // b3sum prints stays in the pipe and the zeroed last byte ends the string.
  char out[65] = {0};
  ASSERT_EQ(std::fread(out, 1, 64, f), 64u);
  ::pclose(f);
  std::remove(path.c_str());
  EXPECT_EQ(std::string(out), billing_event_id_for(key));
}

// Both requests share every argument, the time included, so only the shared counter can make their
// nonces differ.
TEST(QuoteRequest, NoncesDifferWithinOneTick) {
  std::atomic<uint64_t> counter{0};
  auto a = QuoteRequest::build(caller_key(), provider_key().entity_id(), "cap", "tmpl", UINT64_MAX - 5, counter, std::nullopt);
  auto b = QuoteRequest::build(caller_key(), provider_key().entity_id(), "cap", "tmpl", UINT64_MAX - 5, counter, std::nullopt);
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->nonce, b->nonce);
  // The clock value sits five below the maximum, so adding the lifetime would wrap round to a
  // moment long past. The expiry is held at UINT64_MAX instead.
  EXPECT_EQ(a->expires_at_ns, UINT64_MAX);
  EXPECT_TRUE(a->verify_signature());
  std::string text = *canonical_json(a->serialize());
  auto back = QuoteRequest::deserialize(text);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->verify_signature());
  // The odd object tag is not what gets reported: reading already stops at the first member that
  // is missing.
  auto missing = QuoteRequest::deserialize(R"({"object":"x"})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().to_string().find("missing field `provider`"), std::string::npos);
}

// The nonce a provider receives, against a value computed outside this code
// (b3sum over "orv.payments.quote_request.nonce@1" and the five
// length-prefixed parts: caller id, capability, template, time, counter).
TEST(QuoteRequest, NonceKnownAnswer) {
  // Pins the fixture key, since the expected nonce depends on the caller id. If the fixture
  // changes, the test stops here instead of failing later with an unexplained nonce.
  ASSERT_EQ(caller_key().entity_id().to_hex(), "fbce54c1f737bd3fa256daed3297bb9127e01b56bac52b015f0258f9483109ed");
  std::atomic<uint64_t> counter{7};
  auto q = QuoteRequest::build(caller_key(), provider_key().entity_id(), "12345/search", R"({"scheme":"exact"})",
                               1'700'000'000'123'456'789ULL, counter, std::nullopt);
  ASSERT_TRUE(q);
  EXPECT_EQ(q->nonce, "ce1266bf27d06de1e01c5304ea3bbf9379b80794dc0899aae15680fda2aaf7f5");
  // One build advances the counter by exactly one, from 7 to 8. Reusing a value at the same time
  // with the same inputs would repeat the nonce.
  EXPECT_EQ(counter.load(), 8u);
}

TEST(VerificationEvent, ChainsByHashAndRoundTrips) {
  VerifierRef mock{std::nullopt, "mock"};
  // An empty list of earlier events starts a chain, which is why the event has no `prev`.
  auto first = VerificationEvent::issue(provider_key(), {}, "q", std::nullopt, VerificationTier::observed(), {}, mock, 7, {});
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->prev);
  // The list holds the first event, so the new one links to its hash. The extras name `k` twice to
  // fix the rule for duplicates: the later value, 2, wins.
  auto second = VerificationEvent::issue(provider_key(), {*first}, "q", "tx", {VerificationTier::Kind::Confirmed, 3},
                                         {VerificationStatus::Kind::Invalidated, InvalidationReason::AmountMismatch},
                                         mock, 8, {{"k", 1}, {"k", 2}});
  ASSERT_TRUE(second);
  EXPECT_EQ(*second->prev, *first->event_hash());
  EXPECT_EQ(second->extras.at("k"), json::Value(2));
  auto text = *canonical_json(second->to_json_value());
  auto back = VerificationEvent::deserialize(text);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *second);
  EXPECT_TRUE(back->verify_signature());
  EXPECT_EQ(back->tier.text(), "Confirmed(3)");
  // The kind is ranked before the count, so Final with 0 stands above Confirmed with 9.
  EXPECT_TRUE((VerificationTier{VerificationTier::Kind::Final, 0}).ranks_above({VerificationTier::Kind::Confirmed, 9}));
  // A float among the extras is refused when the event is issued, so no signed event with such a
  // member comes into being.
  auto f = VerificationEvent::issue(provider_key(), {}, "q", std::nullopt, {}, {}, mock, 1,
                                    {{"x", json::parse("1.5").value()}});
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().to_string(), "floats are not representable in payment envelopes (got 1.5)");
  // A keypair made from a public id has no secret half. Issuing with it returns an error through
  // the result and does not yield an unsigned event.
  auto ro = EntityKeypair::from_public(provider_key().entity_id());
  auto r = VerificationEvent::issue(ro, {}, "q", std::nullopt, {}, {}, mock, 1, {});
  EXPECT_EQ(r.error().to_string(), "signing failed: keypair is public-only; signing is not available");
  EXPECT_FALSE(VerificationEvent::deserialize(R"({"object":"o","quote_id":"q","tier":"observed","status":{"invalidated":{"reason":"timeout"}},"verifier":{"endpoint":"m"},"checked_at_ns":1,"signer":")" +
                                              provider_key().entity_id().to_hex() + "\"}"));
}

TEST(PricingTerms, NeedsItsTagAndAnAcceptsList) {
  auto reg = AssetRegistry::builtin(provider_key().entity_id());
  PricingTerms t;
  t.provider = provider_key().entity_id();
  t.capability = "cap";
  t.asset_registry = *reg.registry_ref();
  // Pricing terms treat a member called `signature` like any other extra: it is kept and comes
  // back unchanged from parsing.
  t.extras["signature"] = "kept";
  std::string empty = *canonical_json(t.serialize());
  EXPECT_EQ(PricingTerms::parse_and_validate(empty).error().to_string(),
            "envelope field invalid: orv.pricing.terms@1 with an empty accepts[] prices nothing");
  t.accepts.push_back(carried(mock_requirements_json()));
  auto ok = PricingTerms::parse_and_validate(*canonical_json(t.serialize()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->extras.at("signature"), json::Value("kept"));
  // The accepts list is filled by now, so the tag is the one thing left to refuse. The name itself
  // differs here, not just the version.
  t.object = "orv.payment.quote@1";
  EXPECT_NE(PricingTerms::parse_and_validate(*canonical_json(t.serialize())).error().to_string().find("wrong_object"),
            std::string::npos);
}


// What the signature covers: everything but the top-level "signature", a
// nested member of that name included; ids are compared as bytes, so their
// hex case does not matter, while every extra member does.
TEST(PaymentEnvelope, SignedBytesCoverExtrasAndNestedSignatures) {
  // The helper returns a signed event, so the signature is cleared and made afresh once the nested
  // member is in place. Otherwise the later edits would be measured against bytes that never
  // verified.
  BillingEvent e = make_event();
  e.signature.reset();
  e.extras["meta"] = json::parse(R"({"signature":"inner","n":1})").value();
  ASSERT_TRUE(e.sign(provider_key()));
  std::string text = *e.to_canonical_text();
  auto check = [](const std::string& t) {
    auto r = BillingEvent::parse_and_verify(t);
    return r ? std::string("ok") : r.error().to_string();
  };
  const std::string bad = "envelope signature does not verify against the signer identity";
  EXPECT_EQ(check(text), "ok");
  // Looks at the signed bytes directly: the nested member has to be in them, since only the
  // top-level one is left out.
  EXPECT_NE(e.canonical_bytes()->find("\"signature\":\"inner\""), std::string::npos);
  EXPECT_EQ(check(replace(text, "\"inner\"", "\"other\"")), bad);
  EXPECT_EQ(check(replace(text, "\"n\":1", "\"n\":2")), bad);
  // The ids are decoded to bytes before the scope is derived and the signed text rebuilt.
  // Upper-case hex therefore disturbs neither the idempotency key nor the signature.
  EXPECT_EQ(check(replace(text, e.payee.to_hex(), upper(e.payee.to_hex()))), "ok");
  EXPECT_EQ(check(replace(text, e.payer.to_hex(), upper(e.payer.to_hex()))), "ok");
  std::string sig_hex = hex_lower(*e.signature);
  // An explicit null counts as no signature and gives the unsigned message, not a complaint about
  // the member's type.
  EXPECT_EQ(check(replace(text, "\"signature\":\"" + sig_hex + "\"", "\"signature\":null")), "envelope is unsigned");

  // A valid signature by the payer over the same bytes is still not the payee's.
  BillingEvent by_payer = e;
  // sign would refuse the payer's key, so the signature is made over the raw bytes and stored by
  // hand. Those bytes leave out the top-level signature, which is why they can be taken from an
  // event that is already signed.
  std::string bytes = *by_payer.canonical_bytes();
  by_payer.signature = *caller_key().try_sign(hash::as_bytes(bytes));
  EXPECT_EQ(check(*by_payer.to_canonical_text()), bad);

  BillingEvent other = make_event();
  EXPECT_EQ(other.sign(caller_key()).error().to_string(),
            "signing failed: keypair does not match the envelope's signer identity");
}

// A signed record is one JSON object; the array form other records allow
// is refused, as is any other value.
TEST(RecordMembers, SignedRecordsAreObjectsOnly) {
  auto q = signed_quote();
  std::string quote = text_of(q);
  // The readers return unrelated result types, so each is wrapped in a function that gives "ok" or
  // the error text, and one loop can then run them all.
  struct Case {
    const char* name;
    std::function<std::string(std::string)> read;
  } cases[] = {
      {"PaymentQuote", [](std::string t) { auto r = PaymentQuote::parse_and_verify(t); return r ? "ok" : r.error().to_string(); }},
      {"BillingEvent", [](std::string t) { auto r = BillingEvent::parse_and_verify(t); return r ? "ok" : r.error().to_string(); }},
      {"QuoteRequest", [](std::string t) { auto r = QuoteRequest::deserialize(t); return r ? "ok" : r.error().to_string(); }},
      {"VerificationEvent", [](std::string t) { auto r = VerificationEvent::deserialize(t); return r ? "ok" : r.error().to_string(); }},
      {"PricingTerms", [](std::string t) { auto r = PricingTerms::parse_and_validate(t); return r ? "ok" : r.error().to_string(); }},
  };
  for (const auto& c : cases) {
    for (const char* text : {"[\"orv.payment.quote@1\"]", "\"x\"", "7"}) {
      std::string got = c.read(text);
      // rfind with start 0 can match only at the beginning, so this tests for a prefix without
      // searching the rest of the text.
      EXPECT_EQ(got.rfind("envelope does not canonicalize: invalid type: ", 0), 0u) << got;
      EXPECT_NE(got.find(std::string(", expected struct ") + c.name), std::string::npos) << got;
    }
  }
  // A control: the same wrapper accepts a genuine quote, so the refusals above come from the shape
  // of the input.
  EXPECT_EQ(cases[0].read(quote), "ok");
}

TEST(RecordMembers, IdsAndSignaturesReadWithTheirOwnTexts) {
  QuoteRequest base;
  base.provider = provider_key().entity_id();
  base.caller = caller_key().entity_id();
  std::string text = *canonical_json(base.serialize());
  std::string provider = base.provider.to_hex();
  // A row without an error text must be read successfully. An id has 64 hex digits: dropping one
  // leaves an odd count, dropping two leaves 31 bytes, and the `g` replaces the third digit,
  // position 2 counted from zero. A signature needs 128 digits, so 126 give 63 bytes. The made-up
  // signature of 128 digits passes because deserialize reads a signature without verifying it.
  struct Case {
    std::string provider, signature, error;
  } cases[] = {
      {provider.substr(1), "", "Odd number of digits"},
      {provider.substr(2), "", "entity_id must be 32 bytes"},
      {"ffg" + provider.substr(3), "", "Invalid character 'g' at position 2"},
      {upper(provider), "null", ""},
      {provider, std::string(126, 'a'), "signature must be 64 bytes"},
      {provider, upper(std::string(128, 'a')), ""},
  };
  for (const auto& c : cases) {
    std::string t = replace(text, provider, c.provider);
    // The member is inserted just before the closing brace, at `size() - 1`, so the text remains
    // one valid object.
    if (c.signature == "null") t.insert(t.size() - 1, ",\"signature\":null");
    else if (!c.signature.empty()) t.insert(t.size() - 1, ",\"signature\":\"" + c.signature + "\"");
    auto r = QuoteRequest::deserialize(t);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.provider << ": " << r.error().to_string();
      EXPECT_EQ(r->provider, base.provider);
      // Null has to read as an absent signature, while the upper-case hex has to arrive as a
      // present one.
      EXPECT_EQ(r->signature.has_value(), c.signature != "null");
    } else {
      ASSERT_FALSE(r) << c.provider;
      // Only the line is compared, since the column shifts with the length of the damaged value.
      EXPECT_NE(r.error().to_string().find("envelope does not canonicalize: " + c.error + " at line 1"),
                std::string::npos)
          << r.error().to_string();
    }
  }
  // In a task payment proof the signature is an array of byte values, not a hex string as in the
  // signed records.
  std::vector<uint8_t> sig{1, 2, 255};
  EXPECT_EQ(*canonical_json(task_payment_proof("q1", sig)), R"({"binding_sig":[1,2,255],"quote_id":"q1"})");
}

TEST(QuoteRequest, AnAbsentOrNullInputBindingSignsTheSameBytes) {
  std::atomic<uint64_t> counter{0};
  auto a = QuoteRequest::build(caller_key(), provider_key().entity_id(), "cap", "tmpl", 1, counter, std::nullopt);
  ASSERT_TRUE(a);
  std::string text = *canonical_json(a->serialize());
  EXPECT_EQ(text.find("input_hash"), std::string::npos);
  // Drops the closing brace, then appends the null member and a new brace. Since null leaves no
  // trace in the canonical bytes, the signature made without the member still verifies.
  auto with_null = QuoteRequest::deserialize(text.substr(0, text.size() - 1) + ",\"input_hash\":null}");
  ASSERT_TRUE(with_null);
  EXPECT_EQ(*with_null->canonical_bytes(), *a->canonical_bytes());
  EXPECT_TRUE(with_null->verify_signature());
  auto upper_provider = QuoteRequest::deserialize(replace(text, a->provider.to_hex(), upper(a->provider.to_hex())));
  ASSERT_TRUE(upper_provider);
  EXPECT_TRUE(upper_provider->verify_signature());
  auto b = QuoteRequest::build(caller_key(), provider_key().entity_id(), "cap", "tmpl", 1, counter, "");
  ASSERT_TRUE(b);
  EXPECT_NE(b->canonical_bytes()->find("\"input_hash\":\"\""), std::string::npos);
  // Away from the upper limit the expiry is simply the build time, 1 here, plus the fixed
  // lifetime.
  EXPECT_EQ(a->expires_at_ns, 1 + kQuoteRequestLifetimeNs);
  EXPECT_EQ(a->template_hash, blake3_hex("tmpl"));
  // Renaming the member leaves an unknown `nonce_` and no `nonce`; the reader reports the missing
  // one.
  auto no_nonce = QuoteRequest::deserialize(replace(text, "\"nonce\":", "\"nonce_\":"));
  ASSERT_FALSE(no_nonce);
  EXPECT_NE(no_nonce.error().to_string().find("missing field `nonce`"), std::string::npos);
}

// Issued at 10 and expiring at 11, this is the smallest window that passes, the counterpart to the
// refused case where both times are equal.
TEST(PaymentQuote, AWindowOfOneNanosecondPassesTheWindowCheck) {
  PaymentQuote q = build_quote(provider_key().entity_id(), caller_key().entity_id(), "cap", std::nullopt,
                               carried(mock_requirements_json()), {"v", "h"}, 10, 11);
  // Window and derived ids can be checked before there is a signature, so check_ids may run on a
  // quote that is still being built.
  EXPECT_TRUE(q.check_ids());
  ASSERT_TRUE(q.sign(provider_key()));
  PaymentQuote moved = q;
  // The caller is part of the quote's identity, so the id built for the old caller no longer
  // derives.
  moved.caller = provider_key().entity_id();
  EXPECT_NE(moved.check_ids().error().to_string().find("quote_id mismatch"), std::string::npos);
  PaymentQuote sig_null = q;
  sig_null.signature.reset();
  std::string text = *sig_null.to_canonical_text();
  auto r = PaymentQuote::parse_and_verify(text.substr(0, text.size() - 1) + ",\"signature\":null}");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "envelope is unsigned");
  PaymentQuote with_extra = q;
  with_extra.extras["note"] = "n";
  // The copy still holds the signature made without the note. Signing again replaces it, and the
  // parse below succeeds only with the new one.
  ASSERT_TRUE(with_extra.sign(provider_key()));
  auto back = PaymentQuote::parse_and_verify(*with_extra.to_canonical_text());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->extras.at("note"), json::Value("n"));
  // Extras are covered by the signature, so a reader that drops members it does not know can no
  // longer verify the record afterwards.
  back->extras.clear();
  EXPECT_EQ(back->verify_signature().error().to_string(), "envelope signature does not verify against the signer identity");
}

}  // namespace
}  // namespace orv::payments
