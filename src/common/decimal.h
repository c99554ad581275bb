// Numbers written as plain decimals: the shortest digits that read back as
// the same value, placed without an exponent ("123456790", "0.00000015"),
// "NaN", "inf" and "-inf" for the values that have no digits. Refusals and
// representations that show a caller's number use this form.
#pragma once

#include <string>

namespace orv {

std::string plain_decimal(double d);
// A float32's own shortest digits ("0.1", not those of the double it widens
// to).
std::string plain_decimal(float f);

}  // namespace orv
