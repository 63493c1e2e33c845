/*
 * Converts time spans between text and nanoseconds. parseTimeout first tries the text as a bare
 * count of seconds and otherwise hands it to the unit parser, wrapping that parser's error with
 * the text the user gave; durationText goes the other way. Magnitudes are held in uint64_t with
 * the sign apart, because the most negative span, 2^63 ns, has no positive int64_t counterpart.
 */
#include "base/duration.h"

#include <algorithm>
#include <cstdint>
#include <optional>

#include "base/format.h"

namespace nimbrel::base {
namespace {

std::string fracText(uint64_t value, int precision) {
  // value in units of 10^-precision; prints "int[.frac]" with trailing zeros dropped.
  uint64_t scale = 1;
  for (int i = 0; i < precision; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac != 0) {
    std::string digits = std::to_string(frac);
    // Restores the leading zeros that to_string loses: 1000000001 at precision 9 leaves frac 1,
    // which must print as .000000001 and not .1.
    digits.insert(0, static_cast<std::size_t>(precision) - digits.size(), '0');
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  return out;
}

constexpr uint64_t kMaxSpan = uint64_t{1} << 63;  // magnitude of the most negative span

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// "+12", "-3", "90": whole seconds, or nullopt when the text is not of that form.
std::optional<std::string_view> wholeNumberDigits(std::string_view text, bool& negative) {
  negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (!isDigit(c)) return std::nullopt;
  }
  return text;
}

std::optional<uint64_t> unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // Microseconds may be written with u, the micro sign (U+00B5) or the Greek mu (U+03BC), the last
  // two spelled as UTF-8 bytes.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return uint64_t{60} * 1000000000;
  if (unit == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

Error invalidDuration(std::string_view text) { return errorf("time: invalid duration %q", text); }

// A unit span such as 1m30s, 1.5h, -500ms or 2µs.
Result<std::chrono::nanoseconds> parseUnitSpan(std::string_view original) {
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(invalidDuration(original));

  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(invalidDuration(original));

    // Integer part; overflowing it makes the whole text invalid.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so whole * 10 cannot wrap; the second test catches the last
      // digit, as 9223372036854775809 passes this one.
      if (whole > kMaxSpan / 10) return std::unexpected(invalidDuration(original));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxSpan) return std::unexpected(invalidDuration(original));
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what fits are dropped rather than rejected.
    uint64_t fraction = 0;
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Still walks over the remaining digits, so that the unit after them is found.
        if (overflow) continue;
        if (fraction > (kMaxSpan - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t next = fraction * 10 + static_cast<uint64_t>(s[j] - '0');
        if (next > kMaxSpan) {
          overflow = true;
          continue;
        }
        fraction = next;
        scale *= 10;
      }
      hasFraction = j > 0;
      s.remove_prefix(j);
    }
    // Accepts "1." and ".5" but not a lone ".".
    if (!hasWhole && !hasFraction) return std::unexpected(invalidDuration(original));

    // The unit runs up to the next digit or dot, so "1m-30s" yields the unit "m-" and is refused
    // as unknown.
    std::size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    if (unitEnd == 0) {
      return fail("time: missing unit in duration %q", original);
    }
    std::string_view unitText = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    auto unit = unitNanoseconds(unitText);
    if (!unit) {
      return fail("time: unknown unit %q in duration %q", unitText, original);
    }

    // Dividing the limit by the unit checks the product without computing it, so the
    // multiplication below cannot wrap.
    if (whole > kMaxSpan / *unit) return std::unexpected(invalidDuration(original));
    uint64_t value = whole * *unit;
    if (fraction > 0) {
      // For 1.5m, fraction is 5, scale 10 and the unit 60000000000, so 30000000000 ns join the
      // 60000000000 from whole. The cast cuts off parts of a nanosecond.
      value += static_cast<uint64_t>(static_cast<double>(fraction) *
                                     (static_cast<double>(*unit) / scale));
      if (value > kMaxSpan) return std::unexpected(invalidDuration(original));
    }
    total += value;
    if (total > kMaxSpan) return std::unexpected(invalidDuration(original));
  }

  if (negative) {
    // -(2^63) is representable; negate through unsigned arithmetic to avoid overflow.
    return std::chrono::nanoseconds(static_cast<int64_t>(~total + 1));
  }
  // 2^63 fits as a negative span alone, so a positive one stops at 2^63 - 1.
  if (total > kMaxSpan - 1) return std::unexpected(invalidDuration(original));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace

std::string durationText(std::chrono::nanoseconds span) {
  int64_t ns = span.count();
  if (ns == 0) return "0s";
  bool negative = ns < 0;
  // Subtracting from zero in unsigned arithmetic gives the magnitude even for INT64_MIN, where -ns
  // would overflow.
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = fracText(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = fracText(u, 6) + "ms";
  } else {
    // Smaller units are kept once a larger one shows: 3600 s gives "0s", then "0m0s", then
    // "1h0m0s".
    uint64_t secs = u / 1000000000;
    out = fracText((secs % 60) * 1000000000 + u % 1000000000, 9) + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return negative ? "-" + out : out;
}

Result<std::chrono::nanoseconds> parseTimeout(std::string_view text) {
  bool negative = false;
  // A sign and digits alone are seconds; an empty text or a lone sign falls through to
  // parseUnitSpan, which refuses it.
  if (auto digits = wholeNumberDigits(text, negative)) {
    // Whole seconds, as long as the span fits a signed 64-bit count of nanoseconds.
    constexpr uint64_t maxSeconds = (kMaxSpan - 1) / 1000000000;
    uint64_t seconds = 0;
    bool fits = true;
    for (char c : *digits) {
      seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
      // Leaving at the first excess keeps seconds small enough that the next multiplication cannot
      // wrap, however many digits follow.
      if (seconds > maxSeconds) {
        fits = false;
        break;
      }
    }
    if (!fits) return fail("invalid timeout %q: %w", text, invalidDuration(text));
    auto span = std::chrono::seconds(static_cast<int64_t>(seconds));
    return negative ? -span : span;
  }
  auto span = parseUnitSpan(text);
  if (!span) return fail("invalid timeout %q: %w", text, span.error());
  return *span;
}

std::chrono::nanoseconds roundedSpan(std::chrono::nanoseconds span) {
  // Negative waits count as zero. 1234 ms rounds to 1.23 s, while 12.4 ms rounds to 12 ms.
  span = std::max(span, std::chrono::nanoseconds::zero());
  if (span >= std::chrono::milliseconds(100))
    return std::chrono::round<std::chrono::duration<long long, std::centi>>(span);
  return std::chrono::round<std::chrono::milliseconds>(span);
}

}  // namespace nimbrel::base
