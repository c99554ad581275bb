/*
 * Checks the amount parser, formatter, arithmetic and field messages, largely at the edges of the
 * u128 range, then carries the largest values through a spend policy file. The last test reads the
 * payments sources as text and fails on binary floating-point type names outside line comments.
 */
#include "payments/amount.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include "payments/spend_policy_file.h"

namespace orv::payments {
namespace {

// Refused cases are compared with the whole message, so both the wording and the echoed input are
// fixed. Two of the long values differ by one: the one ending in 455 is the largest u128, the one
// ending in 456 the first to be refused.
TEST(Amount, ParsesOnlyTheCanonicalForm) {
  struct Case {
    const char* text;
    const char* reason;  // nullptr: accepted
  } cases[] = {
      {"0", nullptr},     {"007", "leading zero"},        {"-5", "non-digit character"}, {"+5", "non-digit character"},
      {"1.5", "non-digit character"}, {"1e6", "non-digit character"}, {" 5", "non-digit character"}, {"", "empty"},
      {"0x10", "non-digit character"}, {"340282366920938463463374607431768211455", nullptr},
      {"340282366920938463463374607431768211456", "exceeds u128"},
      {"999999999999999999999999999999999999999", "exceeds u128"},
  };
  for (const auto& c : cases) {
    auto r = parse_amount_u128(c.text);
    if (c.reason == nullptr) {
      EXPECT_TRUE(r) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text;
      EXPECT_EQ(r.error().to_string(), std::string("amount `") + c.text + "` is not an atomic-unit string: " + c.reason);
    }
  }
  EXPECT_EQ(*parse_amount_u128("340282366920938463463374607431768211455"), kU128Max);
}

TEST(Amount, WritesEveryValueBackAsItsDecimalText) {
  // 18446744073709551616 is 2^64, the first value that a 64-bit step would lose.
  for (const char* t : {"0", "1000", "18446744073709551616", "340282366920938463463374607431768211455"}) {
    EXPECT_EQ(amount_to_decimal_string(*parse_amount_u128(t)), t);
  }
  EXPECT_EQ(amount_to_decimal_string(kU128Max).size(), 39u);
}

TEST(Amount, SumsNeverWrap) {
  // 10 and 11 sit on the two sides of the limit: max - 10 + 10 is exactly the maximum, and one
  // more is an error.
  EXPECT_FALSE(checked_add(kU128Max - 10, 11));
  EXPECT_EQ(checked_add(kU128Max - 10, 10).value(), kU128Max);
  EXPECT_EQ(checked_add(kU128Max - 10, 11).error().to_string(), "amount arithmetic overflowed");
  EXPECT_EQ(saturating_sub(100, 250), 0u);
}

TEST(Amount, FieldValidationNamesTheField) {
  EXPECT_EQ(validate_amount_field("01", "SettlementResponse.amount").error(),
            "SettlementResponse.amount: amount `01` is not an atomic-unit string: leading zero");
}

TEST(Amount, ThirtyNineDigitAmountsSurviveTheSpendFile) {
  SpendPolicyFile doc;
  doc.defaults.max_per_day = kU128Max;
  doc.counters["1|mock:orv|musd"] = amount_to_decimal_string(kU128Max);
  doc.reservations["q"] = Reservation{1, "mock:orv", "musd", kU128Max - 1, 1};
  // Written, read back and compared whole: a digit lost in either direction breaks the equality.
  auto back = json::read<SpendPolicyFile>(encode_store(doc));
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, doc);
}

// Money is never held in binary floating point anywhere in the payments
// code: the words themselves must not appear as types.
TEST(Amount, NoFloatingPointTypeInThePaymentsSources) {
  std::filesystem::path dir = ORV_PAYMENTS_SOURCE_DIR;
  std::regex banned(R"(\b(float|double|long double)\b)");
  int checked = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) {
    auto ext = entry.path().extension();
    if (ext != ".h" && ext != ".cpp") continue;
    // This file spells the banned types in its own pattern and would fail itself.
    if (entry.path().filename() == "amount_test.cpp") continue;
    std::ifstream in(entry.path());
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      ++n;
      // Cut at the first //, so prose in line comments may use the words.
      if (auto c = line.find("//"); c != std::string::npos) line.resize(c);
      EXPECT_FALSE(std::regex_search(line, banned)) << entry.path() << ":" << n << ": " << line;
    }
    ++checked;
  }
  // Without this, a wrong directory holding no sources would pass.
  EXPECT_GT(checked, 20);
}

}  // namespace
}  // namespace orv::payments
