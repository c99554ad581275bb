// exact-EVM, exact-SVM and exact-XRPL authoring, and the signer defaults.
#include <gtest/gtest.h>

#include "payments/payload_authoring.h"
#include "payments/payment_signer.h"
#include "payments/test_fixtures.h"
#include "support/test_runtime.h"

#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace orv::payments {
namespace {

// An empty `extra_json` leaves `extra` absent, while "{}" gives a present but empty object; the
// tests below rely on the two leading to different refusals. The amount "1000" and payee "0xPay"
// are fixed, and the EVM authorizations have to name that same payee.
PaymentRequirements req(std::string network, std::string extra_json, std::string asset = "0xA") {
  std::optional<json::Value> extra;
  if (!extra_json.empty()) extra = json::parse(extra_json).value();
  return PaymentRequirements{"exact", std::move(network), "1000", std::move(asset), "0xPay", 60, std::move(extra)};
}

// Flattens a result to text, so an unexpected success shows up as "ok" in a failed comparison
// instead of calling error() on a value.
std::string err(const Result<json::Value, X402DocumentError>& r) { return r ? "ok" : r.error().to_string(); }

TEST(ExactEvm, WindowNonceAndTypedData) {
  PaymentQuote q = testing::signed_quote();
  // The half second checks rounding down: 1700000000.5 s less 60 s gives valid_after 1699999940,
  // and the expiry 300 s after issue, 1700000300.5 s, gives valid_before 1700000300.
  q.issued_at_ns = 1'700'000'000'500'000'000ULL;
  q.expires_at_ns = q.issued_at_ns + 300'000'000'000ULL;
  auto a = exact_evm_authorization(q, "0xAbC");
  EXPECT_EQ(a.valid_after, 1'699'999'940u);
  EXPECT_EQ(a.valid_before, 1'700'000'300u);
  // A quote living 7200 s is cut short: valid_before comes out as valid_after + 3600, that is
  // 1699999940 + 3600 = 1700003540, and not as the quote's own expiry.
  q.expires_at_ns = q.issued_at_ns + 7'200'000'000'000ULL;
  EXPECT_EQ(exact_evm_authorization(q, "0xAbC").valid_before, 1'700'003'540u);
  // 66 characters are "0x" plus 64 hex digits, so 32 bytes. The same nonce must come back although
  // expires_at_ns has changed since `a` was made, while a change in the payer's letter case alters
  // it.
  EXPECT_EQ(a.nonce.size(), 66u);
  EXPECT_EQ(exact_evm_authorization(q, "0xAbC").nonce, a.nonce);
  EXPECT_NE(exact_evm_authorization(q, "0xabc").nonce, a.nonce);
  // Issued 30 s after the epoch, the 60 s step back would go below zero, so the start is held at
  // 0.
  q.issued_at_ns = 30'000'000'000ULL;
  EXPECT_EQ(exact_evm_authorization(q, "x").valid_after, 0u);

  TransferAuthorization auth{"0xFrom", "0xPay", "1000", 10, 20, "0x" + std::string(64, '0')};
  auto typed = author_exact_evm(req("eip155:8453", R"({"name":"USDC","version":"2"})"), auth);
  ASSERT_TRUE(typed);
  EXPECT_EQ(json::to_string(*typed->find("domain"), {json::Style::Compact, true}),
            R"({"chainId":8453,"name":"USDC","verifyingContract":"0xA","version":"2"})");
  // The window bounds are numbers in the authorization but decimal strings in the typed message,
  // whereas chainId in the domain is a JSON number.
  EXPECT_EQ(*typed->find("message")->find("validAfter"), json::Value("10"));
  // These three pass an empty `extra` and still get a network error, which pins the order: the
  // network is checked before the domain name and version.
  EXPECT_EQ(err(author_exact_evm(req("eip155:8a53", "{}"), auth)),
            "x402 document failed validation: eip155 reference `8a53` is not a chain id");
  EXPECT_EQ(err(author_exact_evm(req("solana:x", "{}"), auth)),
            "x402 document failed validation: exact-EVM authoring needs an eip155 network, got `solana:x`");
  EXPECT_EQ(err(author_exact_evm(req("eip155", "{}"), auth)), "x402 document failed validation: network `eip155` is not CAIP-2");
  EXPECT_NE(err(author_exact_evm(req("eip155:1", ""), auth)).find("carry no `extra`"), std::string::npos);
  // A JSON string as `extra` is reported as a missing name, not as a type error.
  EXPECT_NE(err(author_exact_evm(req("eip155:1", R"("s")"), auth)).find("extra.name (EIP-712 domain name) missing"),
            std::string::npos);
  EXPECT_NE(err(author_exact_evm(req("eip155:1", R"({"name":"n"})"), auth)).find("extra.version"), std::string::npos);
  // The recipient comparison is case-sensitive, so "0xpay" does not match the required "0xPay".
  TransferAuthorization other_case = auth;
  other_case.to = "0xpay";
  EXPECT_NE(err(author_exact_evm(req("eip155:1", R"({"name":"n","version":"v"})"), other_case)).find("recipient differs"),
            std::string::npos);
  // Equal bounds already count as an empty window, so validBefore has to be at least 11 here.
  TransferAuthorization empty = auth;
  empty.valid_before = 10;
  EXPECT_NE(err(author_exact_evm(req("eip155:1", R"({"name":"n","version":"v"})"), empty))
                .find("validity window is empty: validAfter (10) >= validBefore (10)"),
            std::string::npos);
}

// The refusals of an opaque-blob requirement that lacks what its scheme
// needs, in the system's own words.
TEST(OpaqueBlobs, MissingSchemeMembersAreNamed) {
  // The initializers call error() directly, so each of these authoring calls has to fail before
  // its text can be compared.
  struct Case {
    std::string got, text;
  } cases[] = {
      {author_exact_svm(req("solana:x", "")).error().detail,
       "exact-SVM requirements carry no `extra` — the spec requires extra.feePayer (the facilitator account "
       "sponsoring transaction fees)"},
      {author_exact_svm(req("solana:x", R"({"feePayer":""})")).error().detail,
       "requirements.extra.feePayer (spec-required fee sponsor) missing"},
      {author_exact_xrpl(req("xrpl:0", "{}", "XRP")).error().detail,
       "requirements.extra.invoiceId (spec-required quote binding) missing"},
      {author_exact_xrpl(req("xrpl:0", "", "XRP")).error().detail,
       "exact-XRPL requirements carry no `extra` — the pinned scheme requires extra.invoiceId (the quote-binding "
       "invoice)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.text);
}

TEST(OpaqueBlobs, IntentsAndResults) {
  // An explicit null memo is refused for not being a string, while the later case that leaves the
  // member out succeeds and serialises memo as null.
  auto svm = author_exact_svm(req("solana:x", R"({"feePayer":"F","memo":null})"));
  EXPECT_EQ(svm.error().to_string(), "x402 document failed validation: requirements.extra.memo must be a string");
  EXPECT_NE(author_exact_svm(req("solana:", R"({"feePayer":"F"})")).error().detail.find("needs a CAIP-2 solana network"),
            std::string::npos);
  // 257 is the smallest length past the cap of 256.
  std::string memo(257, 'm');
  EXPECT_EQ(author_exact_svm(req("solana:x", R"({"feePayer":"F","memo":")" + memo + "\"}")).error().detail,
            "requirements.extra.memo is 257 bytes; the spec caps it at 256");
  auto ok = author_exact_svm(req("solana:x", R"({"feePayer":"F"})"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->to_json(), R"({"network":"solana:x","mint":"0xA","pay_to":"0xPay","amount":"1000","fee_payer":"F","memo":null})");
  // A null issuer still counts as present: the member's existence matters, not its value.
  EXPECT_NE(author_exact_xrpl(req("xrpl:0", R"({"issuer":null,"invoiceId":"i"})", "XRP")).error().detail.find(", issuer present)"),
            std::string::npos);
  // 4294967296 is 2^32, one more than a u32 holds; the next case shows that 4294967295 is still
  // accepted.
  EXPECT_EQ(author_exact_xrpl(req("xrpl:0", R"({"invoiceId":"i","destinationTag":4294967296})", "XRP")).error().detail,
            "requirements.extra.destinationTag must be a u32 tag");
  auto x = author_exact_xrpl(req("xrpl:0", R"({"invoiceId":"i","destinationTag":4294967295})", "XRP"));
  ASSERT_TRUE(x);
  EXPECT_EQ(x->destination_tag, 4294967295u);
  EXPECT_EQ(err(author_exact_xrpl_result("ABC")),
            "x402 document failed validation: exact-XRPL wallet returned a non-hex transaction blob: Odd number of digits");
  // An even length gets past the odd-digit check, and the position counts from zero, so the Z in
  // "ABCZ" is at 3.
  EXPECT_EQ(err(author_exact_xrpl_result("ABCZ")),
            "x402 document failed validation: exact-XRPL wallet returned a non-hex transaction blob: Invalid character at "
            "position 3");
  EXPECT_EQ(*author_exact_xrpl_result("ABCD")->find("signedTxBlob"), json::Value("ABCD"));
  EXPECT_NE(err(author_exact_svm_result("abc")).find("non-base64 transaction"), std::string::npos);
}

// Both signer kinds share one callback that would answer with "signed:" text, so the two refusals
// show that the signer's kind is checked first.
TEST(PaymentSigner, DefaultsRefuseAndCallbacksRunOnThePool) {
  orv::testing::TestRuntime rt(1);
  auto cb = std::make_shared<const SignerCallback>([](const std::string& request) -> Result<std::string, std::string> {
    if (request.find("fail") != std::string::npos) return fail(std::string("payment signer raised: ValueError: no key"));
    return std::string("signed:") + std::to_string(request.size());
  });
  CallbackSigner evm(SignerKind::Evm, "0xA", cb);
  CallbackSigner svm(SignerKind::Svm, "S", cb);
  EXPECT_EQ(rt.block_on(evm.author_svm_transaction({})).error(), "this signer does not author solana transactions");
  EXPECT_EQ(rt.block_on(svm.sign_eip712(json::Value())).error(),
            "this signer authors solana transactions, not EIP-712 documents");
  // 13 is the length of the document in compact form, such as {"a":2,"b":1}.
  EXPECT_EQ(rt.block_on(evm.sign_eip712(json::parse(R"({"b":1,"a":2})").value())).value(), "signed:13");
  // The word "fail" travels in feePayer, so the request handed to the callback contains it and the
  // callback's error comes back with a "settlement signer: " prefix.
  auto r = rt.block_on(author_opaque_blob_payload("solana", req("solana:x", R"({"feePayer":"fail"})"),
                                                  std::make_shared<CallbackSigner>(SignerKind::Svm, "S", cb)));
  EXPECT_EQ(r.error(), "settlement signer: payment signer raised: ValueError: no key");
  // The null signer shows that an unsupported namespace is refused without needing one.
  EXPECT_EQ(rt.block_on(author_opaque_blob_payload("eip155", req("eip155:1", "{}"), nullptr)).error(),
            "no opaque-blob payload author for namespace `eip155`");
}

}  // namespace
}  // namespace orv::payments
