/*
 * Splits a double into sign, decimal digits and exponent, and lays those digits out without an
 * exponent. The sign is left out of the plain layout, so the caller has to write it.
 */
#include "base/number_digits.h"

#include <charconv>
#include <cmath>

namespace nimbrel::base {

NumberDigits shortestDigits(double value) {
  NumberDigits nd;
  nd.negative = std::signbit(value);
  char buf[64];
  // Without a precision argument to_chars yields the shortest text that reads back to the same
  // double.
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view text(buf, static_cast<std::size_t>(res.ptr - buf));
  auto e = text.find('e');
  for (char c : text.substr(0, e))
    if (c != '.') nd.digits.push_back(c);
  std::string_view exp = text.substr(e + 1);
  // from_chars accepts a minus sign but no plus sign.
  if (!exp.empty() && exp[0] == '+') exp.remove_prefix(1);
  std::from_chars(exp.data(), exp.data() + exp.size(), nd.exponent);
  while (nd.digits.size() > 1 && nd.digits.back() == '0') nd.digits.pop_back();
  return nd;
}

std::string plainDigits(const NumberDigits& nd) {
  const std::string& d = nd.digits;
  int n = static_cast<int>(d.size());
  int e = nd.exponent;
  // Digits "15" with exponent 3 become 1500 here; "125" with exponent 1 becomes 12.5 below, and
  // "15" with exponent -3 becomes 0.0015.
  if (e >= n - 1) return d + std::string(static_cast<std::size_t>(e - (n - 1)), '0');
  if (e >= 0) {
    return d.substr(0, static_cast<std::size_t>(e + 1)) + "." +
           d.substr(static_cast<std::size_t>(e + 1));
  }
  return "0." + std::string(static_cast<std::size_t>(-e - 1), '0') + d;
}

}  // namespace nimbrel::base
