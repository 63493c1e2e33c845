// The shortest decimal digits that read back to the same double, and their layouts.
#pragma once

#include <string>

namespace nimbrel::base {

struct NumberDigits {
  bool negative = false;
  std::string digits;  // no leading or trailing zeros (except the single digit "0")
  int exponent = 0;    // value = d.ddd × 10^exponent
};

NumberDigits shortestDigits(double value);
// Plain decimal text of |value| without exponent (no trailing zeros, no point for integers).
std::string plainDigits(const NumberDigits& nd);

}  // namespace nimbrel::base
