/*
 * Turns a JSON value into readable text by switching on its kind and recursing into arrays,
 * objects and records. Numbers pass through formatNumber(), which settles the special values
 * itself and chooses between plain and exponent form for the rest.
 */
#include "base/value_format.h"

#include <cmath>
#include <cstdlib>

#include "base/number_digits.h"

namespace nimbrel::base {
namespace {

std::string formatNumber(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value < 0 ? "-Inf" : "+Inf";
  // Zero is settled before any digits are asked for; signbit() is needed because -0.0 compares
  // equal to 0.
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  NumberDigits nd = shortestDigits(value);
  std::string out = nd.negative ? "-" : "";
  // The exponent is that of the first digit: 123456 has 5 and stays plain, while 1234567 has 6 and
  // becomes 1.234567e+06.
  if (nd.exponent < -4 || nd.exponent >= 6) {
    out += nd.digits.substr(0, 1);
    if (nd.digits.size() > 1) {
      out.push_back('.');
      out += nd.digits.substr(1);
    }
    int e = nd.exponent;
    out.push_back('e');
    out.push_back(e < 0 ? '-' : '+');
    std::string digits = std::to_string(std::abs(e));
    // The exponent gets at least two digits: 6 becomes 06, 100 stays 100.
    if (digits.size() < 2) out.push_back('0');
    out += digits;
  } else {
    out += plainDigits(nd);
  }
  return out;
}

}  // namespace

std::string formatValue(const JSONValue* value) {
  return value == nullptr ? "<nil>" : formatValue(*value);
}

std::string formatValue(const JSONValue& value) {
  switch (value.kind()) {
    case JSONKind::Null: return "<nil>";
    case JSONKind::Bool: return value.asBool() ? "true" : "false";
    case JSONKind::Number: return formatNumber(value.asNumber());
    case JSONKind::NumberText: return formatNumber(value.asNumber());
    case JSONKind::String: return value.asString();
    case JSONKind::Array: {
      std::string out = "[";
      bool first = true;
      for (const auto& item : value.asArray()) {
        if (!first) out.push_back(' ');
        first = false;
        out += formatValue(item);
      }
      return out + "]";
    }
    case JSONKind::Object:
    case JSONKind::Record: {
      // Records print sorted too: map formatting always orders by key.
      JSONObject sorted;
      // Points at the sorted copy for a record, or at the value's own object, which is not copied.
      const JSONObject* obj = nullptr;
      if (value.isRecord()) {
        // When a record repeats a key, the last value wins.
        for (const auto& [k, v] : value.asRecord().members) sorted.insert_or_assign(k, v);
        obj = &sorted;
      } else {
        obj = &value.asObject();
      }
      std::string out = "map[";
      bool first = true;
      for (const auto& [k, v] : *obj) {
        if (!first) out.push_back(' ');
        first = false;
        out += k + ":" + formatValue(v);
      }
      return out + "]";
    }
  }
  return "";
}

}  // namespace nimbrel::base
