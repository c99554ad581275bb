// The quote and pay services between real nodes over loopback UDP: quotes
// issued, verified and expiring 60 s later; every refusal text of a quote
// request; the replay guard's share, capacity and sweep; payments served
// once with typed outcomes; the payer channel's errors and its quote checks.
#include <gtest/gtest.h>

#include <limits>

#include "payments/billing_event.h"
#include "payments/canonical_json.h"
#include "payments/flow/pay_client.h"
#include "payments/flow/quote_check.h"
#include "payments/flow/quote_service.h"
#include "payments/labelled_hash.h"
#include "payments/flow/payment_services_fixture.h"
#include "payments/mock_facilitator.h"

namespace orv::payments::flow {
namespace {

using namespace orv::payments::flow::fixture;

// A request as the caller would sign it, with fields the case may bend.
struct Ask {
  // Zero stands for unset in both: the refusal test's fresh() turns issued into now and expires
  // into issued + 30 s. quote_body sends the values unchanged.
  uint64_t issued = 0, expires = 0;
  // This default doubles as a marker: fresh() swaps it for a numbered nonce, so a case that needs
  // a particular nonce must pick another value.
  std::string nonce = std::string(64, 'a');
  std::optional<std::string> input_hash;
  std::string tmpl = mock_requirements_json();
  std::string hashed_template;  // what template_hash covers; empty: tmpl
  EntityId provider = provider_key().entity_id();
  bool sign = true;
  bool corrupt_signature = false;
};

// Builds the wire body by hand instead of through PayClient, so a case can bend single fields. The
// envelope is signed over its serialized fields and sent as base64 of its canonical JSON; the
// template travels beside it as separate base64 text.
std::string quote_body(const Services& s, const Ask& a) {
  QuoteRequest q;
  q.provider = a.provider;
  q.caller = caller_key().entity_id();
  q.capability = s.capability();
  // Hashing other text than the template that is sent gives a request whose signature holds while
  // its template binding does not.
  q.template_hash = blake3_hex(a.hashed_template.empty() ? a.tmpl : a.hashed_template);
  q.issued_at_ns = a.issued;
  q.expires_at_ns = a.expires;
  q.nonce = a.nonce;
  q.input_hash = a.input_hash;
  // Signing comes after the fields it covers are set. A field changed below this line would be
  // refused as a bad signature instead of for the reason its case is about.
  if (a.sign) q.signature = sign_envelope(caller_key(), q.caller, q.serialize()).value();
  // Flipping one bit keeps the signature's length and form, so it is the verification itself that
  // has to refuse it. This needs sign to be true, as it reaches into the optional.
  if (a.corrupt_signature) (*q.signature)[0] ^= 1;
  return QuoteWireRequest{b64(canonical_json(q.serialize()).value()), b64(a.tmpl)}.to_json();
}

TEST(PaymentServices, QuotesVerifyBindTheirAskAndExpireSixtySecondsLater) {
  Services s;
  // The manual clock stands still between calls, which lets the issue and expiry times below be
  // compared to the nanosecond.
  const uint64_t now = s.clock->wall_ns();
  auto bytes = s.quote(mock_requirements_json());
  ASSERT_TRUE(bytes) << bytes.error().message;
  auto q = PaymentQuote::parse_and_verify(*bytes);
  ASSERT_TRUE(q) << q.error().to_string();
  EXPECT_EQ(q->issued_at_ns, now);
  EXPECT_EQ(q->expires_at_ns, now + 60 * kSecond);
  EXPECT_EQ(q->caller, caller_key().entity_id());
  EXPECT_EQ(q->provider, provider_key().entity_id());
  EXPECT_EQ(q->capability, s.capability());
  EXPECT_EQ(q->requirements.raw, mock_requirements_json());
  EXPECT_FALSE(q->input_hash);
  // The quote is the canonical form of itself, as the engine will store it.
  EXPECT_EQ(*bytes, q->to_canonical_text().value());

  // A second ask in the same nanosecond: same terms, another quote id is not
  // required (same caller, same instant), but the nonce must differ.
  std::string input(64, 'c');
  // The input hash goes into terms_hash, so this quote's hash differs from the unbound one's
  // although the template is the same.
  auto bound = s.quote(mock_requirements_json(), input);
  ASSERT_TRUE(bound) << bound.error().message;
  auto b = PaymentQuote::parse_and_verify(*bound).value();
  EXPECT_EQ(b.input_hash, input);
  EXPECT_NE(b.terms_hash, q->terms_hash);
  // After a step of one nanosecond terms_hash stays the same, as it does not cover the time of
  // issue, while quote_id changes with it.
  s.clock->advance_ns(1);
  auto again = PaymentQuote::parse_and_verify(s.quote(mock_requirements_json()).value()).value();
  EXPECT_EQ(again.terms_hash, q->terms_hash);
  EXPECT_NE(again.quote_id, q->quote_id);

  // The payer's checks take it until its expiry, exactly.
  auto checked = check_quote(*bytes, caller_key().entity_id(), s.capability(), provider_key().entity_id(),
                             mock_requirements_json(), std::nullopt, q->expires_at_ns - 1);
  EXPECT_TRUE(checked);
  // Expiry is exclusive: a quote issued at t passes at t + 59,999,999,999 ns and is refused at t +
  // 60,000,000,000 ns. This refusal carries the quote id, unlike the mismatches in
  // QuoteChecksAgainstTheAnnouncedTerms.
  auto expired = check_quote(*bytes, caller_key().entity_id(), s.capability(), provider_key().entity_id(),
                             mock_requirements_json(), std::nullopt, q->expires_at_ns);
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error(), (QuoteRefusal{false, "provider quote arrived already expired", q->quote_id, true}));
}

TEST(PaymentServices, QuoteRequestRefusalTexts) {
  Services s;
  const uint64_t now = s.clock->wall_ns();
  const uint64_t ceiling = 60 * kSecond;
  const std::string reused =
      "0x8001: quote request nonce was already used — a signed quote request is single-use; derive a new one rather "
      "than re-sending this one";
  const std::string bad_hash =
      "0x8001: quote request binds a malformed input hash — an input binding must be exactly one 32-byte blake3 "
      "digest as 64 lowercase hex characters; an empty or off-shape value is indistinguishable from an unbound quote "
      "in the terms transcript";
  int n = 0;
  // Fills in what a case left unset. issued is settled before expires, which is derived from it.
  // The counter gives each defaulted case its own nonce, since all cases talk to one provider and
  // a repeated nonce would be refused as reused.
  auto fresh = [&](Ask a) {
    if (a.issued == 0) a.issued = now;
    if (a.expires == 0) a.expires = a.issued + 30 * kSecond;
    if (a.nonce == std::string(64, 'a')) a.nonce = "nonce-" + std::to_string(n++);
    return a;
  };
  struct Case {
    std::string name;
    Ask ask;
    std::string want;
  };
  std::vector<Case> cases;
  // bend runs before fresh(), so the defaults follow the bent values: a case that only moves
  // issued still gets a 30 s window starting there.
  auto add = [&](std::string name, auto bend, std::string want) {
    Ask a;
    bend(a);
    cases.push_back({std::move(name), fresh(std::move(a)), std::move(want)});
  };
  add("128-byte nonce", [](Ask& a) { a.nonce = std::string(128, 'n'); }, "ok");
  add("129-byte nonce", [](Ask& a) { a.nonce = std::string(129, 'n'); },
      "0x8001: quote request nonce is longer than the 128-byte limit");
  add("60 s lifetime", [&](Ask& a) { a.issued = now, a.expires = now + ceiling; }, "ok");
  // The lifetime is expires - issued, here 60,000,000,000 + 1 ns. The row above shows that the
  // ceiling itself is still allowed.
  add("60 s + 1 ns lifetime", [&](Ask& a) { a.issued = now, a.expires = now + ceiling + 1; },
      "0x8001: quote request claims a 60000000001ns lifetime, over the 60000000000ns ceiling — a long-lived signed "
      "request is a replayable credential");
  add("empty window", [&](Ask& a) { a.issued = now, a.expires = now; },
      "0x8001: quote request validity window is empty or inverted");
  // The window runs from 40 s to 4.9 s before now, a lifetime of 35.1 s, so the ceiling does not
  // interfere. Lateness is forgiven below 5 s: 4.9 s passes, exactly 5 s does not.
  add("4.9 s after expiry", [&](Ask& a) { a.issued = now - 40 * kSecond, a.expires = now - 4'900'000'000ULL; }, "ok");
  add("5 s after expiry", [&](Ask& a) { a.issued = now - 40 * kSecond, a.expires = now - 5 * kSecond; },
      "0x8001: quote request expired");
  // The tolerance for clocks running ahead includes its limit, where the one for expiry does not:
  // exactly 5 s passes and one nanosecond more is refused.
  add("issued 5 s ahead", [&](Ask& a) { a.issued = now + 5 * kSecond; }, "ok");
  add("issued 5 s + 1 ns ahead", [&](Ask& a) { a.issued = now + 5 * kSecond + 1; },
      "0x8001: quote request is not yet valid (issued in the future beyond tolerance)");
  add("upper-case input hash", [](Ask& a) { a.input_hash = std::string(64, 'A'); }, bad_hash);
  add("63-digit input hash", [](Ask& a) { a.input_hash = std::string(63, 'a'); }, bad_hash);
  // An empty string is a hash that is present, so it is refused as malformed and not taken for an
  // unbound request.
  add("empty input hash", [](Ask& a) { a.input_hash = ""; }, bad_hash);
  // The leading space leaves the JSON value the same but changes the bytes, and the binding covers
  // the bytes.
  add("template hash over other whitespace",
      [](Ask& a) { a.hashed_template = " " + mock_requirements_json(); },
      "0x8001: quote request does not bind the template it was sent with");
  add("another provider", [](Ask& a) { a.provider = caller_key().entity_id(); },
      "0x8001: quote request is addressed to a different provider");
  add("unsigned", [](Ask& a) { a.sign = false; }, "0x8001: quote request envelope invalid: envelope is unsigned");
  add("bad signature", [](Ask& a) { a.corrupt_signature = true; },
      "0x8001: quote request envelope invalid: envelope signature does not verify against the signer identity");
  // The word issuance is a marker for the loop below, not an expected text. The request itself is
  // sound and fails later, when a quote is to be made for an asset the registry does not know.
  add("unknown asset",
      [](Ask& a) {
        a.tmpl = R"({"scheme":"mock","network":"mock:orv","amount":"1","asset":"zzzz","payTo":"p","maxTimeoutSeconds":60})";
      },
      "issuance");
  for (const auto& c : cases) {
    std::string got = s.refusal(kQuoteService, quote_body(s, c.ask));
    if (c.want == "issuance") {
      // Refused by the asset registry: the nonce is released, so the same
      // signed request comes back with the same refusal, not as reused.
      EXPECT_TRUE(got.starts_with("0x8001: ")) << c.name << ": " << got;
      EXPECT_NE(got, reused) << c.name;
      EXPECT_EQ(s.refusal(kQuoteService, quote_body(s, c.ask)), got) << c.name;
      continue;
    }
    EXPECT_EQ(got, c.want) << c.name;
    if (c.want == "ok") {
      // An accepted request leaves its nonce in the guard, so the identical body is refused the
      // second time.
      EXPECT_EQ(s.refusal(kQuoteService, quote_body(s, c.ask)), reused) << c.name;
    }
  }

  // Bodies that never reach validation.
  Ask ok = fresh(Ask{});
  std::string valid = quote_body(s, ok);
  // The genuine body is taken apart so that the cases below can spoil one half while the other
  // stays valid.
  auto wire = json::read<QuoteWireRequest>(valid).value();
  std::string rpc_decode = "0x8000: typed handler: bad request body: invalid configuration: rpc codec decode: ";
  EXPECT_TRUE(s.refusal(kQuoteService, "not json").starts_with(rpc_decode));
  EXPECT_TRUE(s.refusal(kQuoteService, R"({"request_b64":"AA=="})").starts_with(rpc_decode + "missing field `template_b64`"));
  EXPECT_TRUE(s.refusal(kQuoteService, valid + "x").starts_with(rpc_decode + "trailing characters"));
  // A lone base64 character carries 6 bits, less than one byte, so there is nothing it could
  // decode to.
  EXPECT_EQ(s.refusal(kQuoteService, QuoteWireRequest{"A", wire.template_b64}.to_json()),
            "0x8001: quote request is not base64: Encoded text cannot have a 6-bit remainder.");
  EXPECT_TRUE(s.refusal(kQuoteService, QuoteWireRequest{b64("{}"), wire.template_b64}.to_json())
                  .starts_with("0x8001: quote request is not a valid envelope: missing field `object`"));
  // One byte needs two padding signs, as in QQ==, and the decoder insists on them. The request
  // half is genuine here, and its nonce must stay unspent: the same request has to pass just
  // below.
  EXPECT_EQ(s.refusal(kQuoteService, QuoteWireRequest{wire.request_b64, "QQ="}.to_json()),
            "0x8001: template is not base64: Invalid padding");
  // Unknown members are skipped; the request still passes.
  std::string extra = valid;
  // Position 1 is right after the opening brace, so the unknown member becomes the first of the
  // object.
  extra.insert(1, R"("note":1,)");
  EXPECT_EQ(s.refusal(kQuoteService, extra), "ok");
  // Five nonces are held: those of the four ok cases (128-byte nonce, 60 s lifetime, 4.9 s after
  // expiry, issued 5 s ahead) and that of the request with the unknown member. The refused
  // requests left none behind, the unknown asset's included. Another ok case in the table raises
  // this number.
  EXPECT_EQ(s.services.quotes->guard()->live(), 5u);
}

TEST(QuoteReplayGate, SharesCapacityAndTheEarliestExpirySweep) {
  // The gate takes now as an argument, so no nodes or clock are needed. With a share of 6250 and a
  // capacity of 100000, 16 callers at their full share fill it exactly.
  QuoteReplayGate gate;
  const uint64_t now = 1'000 * kSecond;
  auto caller = [](uint8_t i) {
    EntityId id{};
    id.bytes[0] = i;
    id.bytes[1] = 0x5a;
    return id;
  };
  // One caller's share, then its refusal while others still pass.
  for (uint64_t i = 0; i < kGuardCallerShare; ++i) {
    ASSERT_TRUE(gate.admit(caller(0), "n" + std::to_string(i), now + 30 * kSecond, now)) << i;
  }
  auto over = gate.admit(caller(0), "n-over", now + 30 * kSecond, now);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(),
            "this caller already holds its share (6250) of the provider's quote-request replay guard — refusing "
            "rather than letting one identity take issuance away from every other");
  // The nonce just refused to caller 0 is admitted for caller 1, whose share is its own. This
  // entry stays and counts as caller 1's first, which the filling loop below allows for.
  EXPECT_TRUE(gate.admit(caller(1), "n-over", now + 50 * kSecond, now));
  // Alone at its share, a caller is admitted again once its nonces expired,
  // though the guard never grew to its next sweep.
  {
    QuoteReplayGate alone;
    for (uint64_t i = 0; i < kGuardCallerShare; ++i) {
      ASSERT_TRUE(alone.admit(caller(0), "a" + std::to_string(i), now + 30 * kSecond, now));
    }
    // An entry is held until its request's expiry plus 5 s. Those admitted for now + 30 s still
    // count at now + 34 s and are let go at now + 35 s, so the two calls sit on either side of
    // that edge.
    EXPECT_FALSE(alone.admit(caller(0), "late", now + 60 * kSecond, now + 34 * kSecond));
    EXPECT_TRUE(alone.admit(caller(0), "late", now + 60 * kSecond, now + 35 * kSecond));
    EXPECT_EQ(alone.live_of(caller(0)), 1u);
  }
  // Fill the guard; the first caller's entries expire first.
  for (uint8_t c = 1; c < 16; ++c) {
    // Caller 1 starts at 1 because it already holds n-over; from 0 it would run over its share.
    // Callers 1 to 15 then hold 15 * 6250 = 93750 entries, which with caller 0's 6250 makes
    // 100000.
    for (uint64_t i = c == 1 ? 1 : 0; i < kGuardCallerShare; ++i) {
      ASSERT_TRUE(gate.admit(caller(c), "m" + std::to_string(i), now + 50 * kSecond, now));
    }
  }
  ASSERT_EQ(gate.live(), kGuardCapacity);
  // Caller 16 holds nothing yet, so this refusal is about capacity and not about its share. At now
  // + 34 s even caller 0's entries have one second left.
  auto full = gate.admit(caller(16), "x", now + 30 * kSecond, now + 34 * kSecond);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(),
            "the provider's quote-request replay guard is at capacity (100000) — refusing rather than forgetting a "
            "nonce that is still presentable");
  // At the earliest expiry (request expiry + 5 s) the next admission sweeps.
  EXPECT_TRUE(gate.admit(caller(16), "x", now + 60 * kSecond, now + 35 * kSecond));
  // Caller 0's entries went and one came in: 100000 - 6250 + 1 = 93751. The other callers asked
  // for now + 50 s, so theirs are held until now + 55 s and survive this sweep.
  EXPECT_EQ(gate.live(), kGuardCapacity - kGuardCallerShare + 1);
  EXPECT_EQ(gate.live_of(caller(0)), 0u);
  // Release forgets one nonce; the same one is admitted again.
  gate.release(caller(16), "x");
  EXPECT_EQ(gate.live_of(caller(16)), 0u);
  EXPECT_TRUE(gate.admit(caller(16), "x", now + 60 * kSecond, now + 35 * kSecond));
  // The same caller and nonce while the first entry is live is a replay, even with room left in
  // the share and the guard.
  EXPECT_FALSE(gate.admit(caller(16), "x", now + 60 * kSecond, now + 35 * kSecond));
  // An expired entry of the same key is taken again without a second count.
  EXPECT_TRUE(gate.admit(caller(16), "x", now + 90 * kSecond, now + 66 * kSecond));
  // The earlier entry was held until now + 60 s + 5 s, so at now + 66 s its key is free again. A
  // count of 2 here would mean that the stale entry still used up part of the caller's share.
  EXPECT_EQ(gate.live_of(caller(16)), 1u);
  auto long_nonce = gate.admit(caller(16), std::string(129, 'n'), now + 90 * kSecond, now);
  ASSERT_FALSE(long_nonce);
  EXPECT_EQ(long_nonce.error().to_string(), "quote request nonce is longer than the 128-byte limit");
}

// A mock payment for q: it accepts exactly the requirements the quote carries and names the caller
// as payer. A different nonce makes a different payload for the same quote, which is how the tests
// attach a second payment.
PaymentPayload payload_for(const PaymentQuote& q, std::string nonce) {
  PaymentPayload p;
  p.accepted = q.requirements.value;
  p.payload = json::Object{};
  p.payload.set("mock_authorization", caller_key().entity_id().to_hex());
  p.payload.set("nonce", std::move(nonce));
  return p;
}

// The quote with another hex digit at the start of its signature.
std::string forge(std::string quote) {
  // The searched text is 13 characters long, so the offset lands on the first digit of the
  // signature. The quote must contain a signature member written without spaces, as canonical JSON
  // has it.
  char& c = quote[quote.find("\"signature\":\"") + 13];
  // Swapping to 0, or to 1 when it was 0, changes the digit in either case and keeps it valid hex,
  // so the quote still parses and fails on verification.
  c = c == '0' ? '1' : '0';
  return quote;
}

TEST(PaymentServices, PaysAQuoteOnceWithTypedOutcomes) {
  Services s;
  auto bytes = s.quote(mock_requirements_json()).value();
  auto q = PaymentQuote::parse_and_verify(bytes).value();
  // recheck yields the payload as text. The same string is sent and later hashed into the expected
  // transaction id, so it must not be serialized anew in between.
  std::string payload = PaymentPayload::recheck(payload_for(q, q.quote_id)).value().raw;
  auto paid = s.rt.block_on(s.client->pay(bytes, payload));
  ASSERT_TRUE(paid) << paid.error().message;
  // There are two levels of result: paid being set means that a reply came back, and its kind says
  // what became of the payment.
  ASSERT_EQ(paid->kind, PayResponse::Kind::Served) << paid->to_json();
  auto billing = BillingEvent::deserialize(paid->billing_event);
  ASSERT_TRUE(billing) << billing.error().to_string();
  EXPECT_EQ(billing->transaction, paid->transaction);
  EXPECT_EQ(paid->transaction, mock_transaction_id(payload));

  // Another payload for the same quote is refused, as a typed reply.
  std::string other = PaymentPayload::recheck(payload_for(q, "other")).value().raw;
  auto second = s.rt.block_on(s.client->pay(bytes, other));
  ASSERT_TRUE(second) << second.error().message;
  // A refused payment is still a successful call. The reason travels in the reply, so a caller has
  // to look at kind and not just at the Result.
  EXPECT_EQ(second->kind, PayResponse::Kind::Rejected);
  EXPECT_EQ(second->reason, "quote already has a different payment attached");

  // A quote paid after its expiry (asked a nanosecond later: a quote of the
  // same caller, terms and instant is the same quote).
  s.clock->advance_ns(1);
  auto late = s.quote(mock_requirements_json()).value();
  auto lq = PaymentQuote::parse_and_verify(late).value();
  // 61 s takes the clock past the quote's 60 s life. The quote was genuine when issued, so its age
  // is what gets it rejected.
  s.clock->advance_ns(61 * kSecond);
  auto expired = s.rt.block_on(s.client->pay(late, PaymentPayload::recheck(payload_for(lq, "late")).value().raw));
  ASSERT_TRUE(expired) << expired.error().message;
  EXPECT_EQ(expired->to_json(), R"({"status":"rejected","reason":"quote expired"})");
}

TEST(PaymentServices, PayRequestRefusalTexts) {
  Services s;
  auto bytes = s.quote(mock_requirements_json()).value();
  auto q = PaymentQuote::parse_and_verify(bytes).value();
  std::string payload = PaymentPayload::recheck(payload_for(q, q.quote_id)).value().raw;
  std::string forged = forge(bytes);
  std::string rpc_decode = "0x8000: typed handler: bad request body: invalid configuration: rpc codec decode: ";
  struct Case {
    std::string name, body, want;
  };
  // Each want is a prefix of the refusal. With both halves undecodable the quote is the one named,
  // so it is decoded first. Status 0x8000 means the body could not be read as a request at all,
  // 0x8001 that the service refused what it read.
  std::vector<Case> cases = {
      {"not json", "[1,", "0x8000"},
      {"one-element array", R"(["a"])", rpc_decode + "invalid length 1"},
      {"quote and payload not base64", R"({"quote_b64":"!","payload_b64":"!"})",
       "0x8001: quote is not base64: Invalid symbol 33, offset 0."},
      {"payload not base64", PayWireRequest{b64(bytes), "!!!!"}.to_json(),
       "0x8001: payload is not base64: Invalid symbol 33, offset 0."},
      {"payload not a payload, quote broken too", PayWireRequest{b64("nope"), b64("{}")}.to_json(), "0x8001: "},
      {"forged quote", PayWireRequest{b64(forged), b64(payload)}.to_json(),
       "0x8001: envelope signature does not verify against the signer identity"},
  };
  for (const auto& c : cases) {
    std::string got = s.refusal(kPayService, c.body);
    EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    // For all cases but the forged quote this requires that the text does not mention an envelope.
    // The forged case compares a value with itself here and is held by its prefix above.
    EXPECT_EQ(got.find("envelope"), c.name == "forged quote" ? got.find("envelope") : std::string::npos) << c.name;
  }
  // Nothing was paid: the genuine quote still settles, and the reversed
  // member order and an unknown member still read.
  std::string reversed = R"({"payload_b64":")" + b64(payload) + R"(","x":0,"quote_b64":")" + b64(bytes) + R"("})";
  // Sent raw because the member order and the extra member have to reach the provider as written
  // here.
  auto served = s.raw(kPayService, reversed);
  ASSERT_TRUE(served) << served.error().message;
  EXPECT_EQ(json::read<PayResponse>(text(served->body)).value().kind, PayResponse::Kind::Served);
}

TEST(PaymentServices, PayerChannelErrors) {
  Services s;
  // Not this channel's identity.
  auto wrong = s.rt.block_on(s.client->request_quote(provider_key().entity_id(), provider_key().entity_id(),
                                                     s.capability(), mock_requirements_json(), std::nullopt));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message,
            "the flow's caller identity does not match this channel's signing identity — a quote request must be "
            "signed by the identity it names");
  // Sending the same request again would meet the same mismatch, so a retry is pointless.
  EXPECT_FALSE(wrong.error().retryable);
  // No node id in the capability.
  auto bare = s.quote(mock_requirements_json(), std::nullopt, "search");
  ASSERT_FALSE(bare);
  EXPECT_EQ(bare.error().message,
            "capability `search` has no resolvable provider node id — the mesh payment channel needs "
            "`<node_id>/<capability>`");
  // A public-only keypair cannot sign.
  PayClient public_only(s.payer, std::make_shared<const EntityKeypair>(EntityKeypair::from_public(caller_key().entity_id())),
                        s.clock);
  auto unsigned_ask = s.rt.block_on(public_only.request_quote(caller_key().entity_id(), provider_key().entity_id(),
                                                              s.capability(), mock_requirements_json(), std::nullopt));
  // The identity matches this time, so the request gets as far as signing, and the error names
  // that step.
  ASSERT_FALSE(unsigned_ask);
  EXPECT_EQ(unsigned_ask.error().message,
            "signing the quote request: signing failed: keypair is public-only; signing is not available");
  // A node nobody routes to: retryable.
  auto unrouted = s.quote(mock_requirements_json(), std::nullopt, "77/search");
  // The node id parses, unlike in the case before, so the failure comes from the mesh and not from
  // the capability. A route may appear later, hence retryable.
  ASSERT_FALSE(unrouted);
  EXPECT_TRUE(unrouted.error().retryable) << unrouted.error().message;
  // The provider's refusal: not retryable, its text inside.
  auto refused = s.quote("{\"scheme\":1}");
  // The provider did answer, and its refusal would be the same for the same template, so this
  // error is final although it came over the network.
  ASSERT_FALSE(refused);
  EXPECT_FALSE(refused.error().retryable);
  EXPECT_TRUE(refused.error().message.starts_with("server returned status 0x8001: ")) << refused.error().message;
  // A forged quote is never sent.
  auto bytes = s.quote(mock_requirements_json()).value();
  auto forged = s.rt.block_on(s.client->pay(forge(bytes), "{}"));
  ASSERT_FALSE(forged);
  // The text lacks the "server returned status" prefix that a provider's refusal has, which shows
  // that the client verified the quote itself before sending anything.
  EXPECT_EQ(forged.error().message, "envelope signature does not verify against the signer identity");
  EXPECT_FALSE(forged.error().retryable);
}

// The provider went away while it held the pay call, and the payer's node
// gave its session up: the reply went with it. The payment may have landed,
// so this is a lost reply the stored payload is sent again for, as a timeout
// is, not a refusal: refused, the buyer could neither pay again nor be
// served.
TEST(PaymentServices, APayCallWhoseSessionWentWithItsReplyIsRetryable) {
  // A 200 ms session timeout lets the payer give up on the vanished provider soon, far inside the
  // 30 s wait below. Heartbeats every 20 ms leave room for several to be lost before a live
  // session is dropped.
  Services s([](MeshConfig& c) {
    c.session_timeout = std::chrono::milliseconds(200);
    c.heartbeat_interval = std::chrono::milliseconds(20);
  });
  auto bytes = s.quote(mock_requirements_json()).value();
  // The real pay service has to go first so that the handler below can take its name. The
  // fixture's destructor closes the services again, and likewise shuts the provider down a second
  // time, so both calls must bear repeating.
  s.services.close();
  // The temporary MeshRpc is passed by reference into the coroutine. That holds because block_on
  // runs it to its end within this same statement.
  auto held = s.rt.block_on([](const MeshRpc& r) -> asio::awaitable<Result<ServeHandle, rpc::ServeError>> {
    co_return r.serve(std::string(kPayService), [](rpc::HandlerContext& ctx) -> asio::awaitable<rpc::HandlerOutcome> {
      auto state = ctx.state;
      // Holds the call without an answer until it is cancelled. The state is copied into the
      // coroutine's own frame before it suspends.
      co_await state->cancelled();
      co_return rpc::RpcResponse{0, {}, {}};
    });
  }(MeshRpc(s.provider)));
  ASSERT_TRUE(held);
  // Spawned instead of blocked on, because the test has to shut the provider down while the call
  // is pending. The payload is not a real one, which does not matter to a handler that does not
  // read it.
  auto paying = s.rt.spawn(s.client->pay(bytes, "{}"));
  // Waits until the handler really holds the call. Shutting down earlier could make the send
  // itself fail, which is another error than a lost reply.
  ASSERT_TRUE(eventually([&] { return held->in_flight() == 1; }));
  s.rt.block_on(s.provider->shutdown());
  // The wait is bounded so that a call that is never released fails the test instead of hanging in
  // get().
  ASSERT_EQ(paying.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  auto r = paying.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "transport: rpc client pending sender dropped (no response will arrive)");
  EXPECT_TRUE(r.error().retryable);
}

// Every quote here is genuine and signed; what differs is what the buyer believes it asked for.
// Each refusing row departs from the announced terms in one respect, so its text points at a
// single check.
TEST(PaymentServices, QuoteChecksAgainstTheAnnouncedTerms) {
  Services s;
  const std::string entry = mock_requirements_json();
  // The same requirements with members in another order.
  const std::string reordered =
      R"({"network":"mock:orv","scheme":"mock","amount":"1000","asset":"musd","payTo":"orv-test-payee","maxTimeoutSeconds":60})";
  auto fresh = s.quote(entry).value();
  auto shuffled = s.quote(reordered).value();
  auto bound = s.quote(entry, std::string(64, 'b')).value();
  // The clock has not moved since the quotes were issued, so none of the refusals below can be due
  // to expiry.
  const uint64_t now = s.clock->wall_ns();
  const EntityId me = caller_key().entity_id();
  const EntityId them = provider_key().entity_id();
  struct Case {
    std::string name, quote;
    EntityId caller, provider;
    std::string capability;
    std::optional<std::string> input;
    std::string want;
  };
  // The member order row shows that requirements are compared as written: equal values in another
  // order still count as a deviation. The bound row needs the quote's input and the purchase's
  // input to agree, and a missing one does not match a present one.
  std::vector<Case> cases = {
      {"as announced", fresh, me, them, s.capability(), std::nullopt, ""},
      {"member order", shuffled, me, them, s.capability(), std::nullopt,
       "quote deviates from the announced terms — never pay more than discovery showed"},
      {"another provider", fresh, me, me, s.capability(), std::nullopt,
       "quote provider does not match the announced terms provider"},
      {"another caller", fresh, them, them, s.capability(), std::nullopt, "quote was issued to a different caller"},
      {"another capability", fresh, me, them, s.capability("fetch"), std::nullopt,
       "quote binds a different capability"},
      {"bound quote, unbound purchase", bound, me, them, s.capability(), std::nullopt,
       "quote is bound to input Some(\"" + std::string(64, 'b') +
           "\") but this purchase asked for None — never pay for work the quote does not price"},
      {"not a quote", "{}", me, them, s.capability(), std::nullopt,
       "provider quote failed verification: envelope does not canonicalize: missing field"},
  };
  for (const auto& c : cases) {
    auto r = check_quote(c.quote, c.caller, c.capability, c.provider, entry, c.input, now);
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.name << ": " << r.error().message;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_TRUE(r.error().message.starts_with(c.want)) << c.name << ": " << r.error().message;
      // A mismatch is a denial and names no quote id, whereas the expiry refusal in the first test
      // does carry one.
      EXPECT_TRUE(r.error().denied) << c.name;
      EXPECT_FALSE(r.error().quote_id) << c.name;
    }
  }
}

TEST(PaymentWire, RecordsReadAsTheyAreWritten) {
  struct Case {
    std::string body;
    std::string want;  // the reply written back, or the reader's error
  };
  // Unknown members are dropped, any member order is read, and the reply is written in one fixed
  // order; a served reply without a transaction gets an explicit null. The rows with Confirmed(1)
  // use the j delimiter because the parenthesis and quote after the 1 would end a plain raw
  // string.
  std::vector<Case> cases = {
      {R"({"status":"in_progress","extra":1})", R"({"status":"in_progress"})"},
      {R"({"reason":"quote expired","status":"rejected"})", R"({"status":"rejected","reason":"quote expired"})"},
      {R"({"status":"served","billing_event":"{}"})", R"({"status":"served","billing_event":"{}","transaction":null})"},
      {R"({"status":"served","billing_event":"{}","transaction":null})",
       R"({"status":"served","billing_event":"{}","transaction":null})"},
      {R"j({"status":"pending_tier","reached":"Confirmed(1)","required":"Final"})j",
       R"j({"status":"pending_tier","reached":"Confirmed(1)","required":"Final"})j"},
      {R"({"status":"failure","retryable":true,"message":"m"})", R"({"status":"failure","retryable":true,"message":"m"})"},
      {R"({"status":"exception","kind":"Overpayment"})", R"({"status":"exception","kind":"Overpayment"})"},
      {R"({"status":"served"})", "missing field `billing_event`"},
      {R"({"status":"failure","message":"m"})", "missing field `retryable`"},
      {R"({"status":"failure","retryable":"true","message":"m"})", "invalid type: string \"true\", expected a boolean"},
      {R"({"status":"paid"})",
       "unknown variant `paid`, expected one of `served`, `pending_tier`, `rejected`, `invalidated`, `exception`, "
       "`in_progress`, `failure`"},
      {R"({"reason":"x"})", "missing field `status`"},
      {R"({"status":"rejected","reason":"a","reason":"b"})", "duplicate field `reason`"},
      {R"({"status":"in_progress"} x)", "trailing characters"},
  };
  for (const auto& c : cases) {
    auto r = json::read<PayResponse>(c.body);
    std::string got = r ? r->to_json() : r.error().to_string();
    // Compared as a prefix, since an error text may go on after the part given in the table.
    EXPECT_TRUE(got.starts_with(c.want)) << c.body << " -> " << got;
  }
  // A request may also come as an array, read by position: quote first, payload second. The array
  // must be complete, as the one-element body in PayRequestRefusalTexts shows.
  auto req = json::read<PayWireRequest>(R"(["q","p"])");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->to_json(), R"({"quote_b64":"q","payload_b64":"p"})");
}

TEST(PaymentWire, ProviderNodesOfCapabilities) {
  struct Case {
    std::string capability;
    std::optional<uint64_t> node;
  };
  // The part before the slash is decimal, or hex after a lower-case 0x: 0x3039 is 3 * 4096 + 57 =
  // 12345. One plus sign is allowed, in hex after the prefix, but no minus, space or empty number.
  // The largest 64-bit value passes and one more is refused instead of wrapping to 0. A capability
  // without a slash is read as a whole, so 7 is a node id and search is not.
  const std::vector<Case> cases = {
      {"12345/search", 12345},
      {"0x3039/search", 12345},
      {"42/summarize", 42},
      {"0x2A/summarize", 42},
      {"+42/summarize", 42},
      {"0x+2a/summarize", 42},
      {"18446744073709551615/x", std::numeric_limits<uint64_t>::max()},
      {"7", 7},
      {"0X2A/summarize", std::nullopt},
      {"search", std::nullopt},
      {"-1/search", std::nullopt},
      {"0x/search", std::nullopt},
      {"/search", std::nullopt},
      {"+/search", std::nullopt},
      {"++1/search", std::nullopt},
      {"18446744073709551616/x", std::nullopt},
      {"1 /x", std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = provider_node_of(c.capability);
    if (c.node) {
      ASSERT_TRUE(r) << c.capability;
      EXPECT_EQ(*r, *c.node) << c.capability;
    } else {
      ASSERT_FALSE(r) << c.capability;
      // The refusal quotes the whole capability, not just the part that failed to parse, and is
      // the same text whatever the cause.
      EXPECT_EQ(r.error(), "capability `" + c.capability +
                               "` has no resolvable provider node id — the mesh payment channel needs "
                               "`<node_id>/<capability>`");
    }
  }
}

}  // namespace
}  // namespace orv::payments::flow
