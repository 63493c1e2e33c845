// The small auth commands: status, logout, the group's help, and reading --timeout.
#include <cstdint>
#include <optional>
#include <string>

#include "auth/auth_commands.h"
#include "base/documents.h"
#include "base/format.h"
#include "base/json_value.h"
#include "config/endpoints.h"
#include "config/settings_file.h"

namespace nimbrel::auth {
namespace {

// It is one more than the largest positive span, so the range checks use it as it stands for
// negative spans and less one for positive ones.
constexpr uint64_t kMaxSpan = uint64_t{1} << 63;  // magnitude of the most negative span

bool isDigit(char c) { return c >= '0' && c <= '9'; }

base::JSONValue successDocument(base::JSONValue data) {
  return base::JSONObject{{"data", std::move(data)}, {"success", true}};
}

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

// The factor that turns one unit into nanoseconds. Units are case-sensitive, and an empty optional
// means an unknown one.
std::optional<uint64_t> unitNanoseconds(std::string_view unit) {
  if (unit == "ns") return 1;
  // The two byte strings are the UTF-8 forms of the micro sign (U+00B5) and the Greek letter mu
  // (U+03BC), which look alike but differ as text.
  if (unit == "us" || unit == "\xC2\xB5s" || unit == "\xCE\xBCs") return 1000;
  if (unit == "ms") return 1000000;
  if (unit == "s") return 1000000000;
  if (unit == "m") return uint64_t{60} * 1000000000;
  if (unit == "h") return uint64_t{3600} * 1000000000;
  return std::nullopt;
}

base::Error invalidDuration(std::string_view text) {
  return base::errorf("time: invalid duration %q", text);
}

// A unit span such as 1m30s, 1.5h, -500ms or 2µs.
base::Result<std::chrono::nanoseconds> parseUnitSpan(std::string_view original) {
  // The original text is kept whole for error messages, while s shrinks from the front as parts
  // are consumed.
  std::string_view s = original;
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return std::unexpected(invalidDuration(original));

  uint64_t total = 0;
  // Each round consumes one number with its unit and adds it to the total, so 1m30s takes two
  // rounds: 60000000000 and then 30000000000. Units may repeat and come in any order.
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return std::unexpected(invalidDuration(original));

    // Integer part; overflowing it makes the whole text invalid.
    uint64_t whole = 0;
    std::size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Tested before multiplying, so the product cannot wrap; the check after it catches the last
      // digit pushing the value past the limit.
      if (whole > kMaxSpan / 10) return std::unexpected(invalidDuration(original));
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxSpan) return std::unexpected(invalidDuration(original));
    }
    bool hasWhole = i > 0;
    s.remove_prefix(i);

    // Fraction; digits beyond what fits are dropped rather than rejected.
    uint64_t fraction = 0;
    // The power of ten that belongs to the digits kept in fraction: ".25" gives fraction 25 and
    // scale 100.
    double scale = 1;
    bool hasFraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      bool overflow = false;
      std::size_t j = 0;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        // Digits after the overflow are still stepped over, so that the unit is found behind them,
        // but they change neither fraction nor scale.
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
    // One side of the point is enough: "1.s" and ".5s" pass, ".s" does not.
    if (!hasWhole && !hasFraction) return std::unexpected(invalidDuration(original));

    // The unit runs up to the next digit or point. A sign inside the text therefore becomes part
    // of it: "1h-5m" fails on the unknown unit "h-".
    std::size_t unitEnd = 0;
    while (unitEnd < s.size() && s[unitEnd] != '.' && !isDigit(s[unitEnd])) ++unitEnd;
    if (unitEnd == 0) {
      return base::fail("time: missing unit in duration %q", original);
    }
    std::string_view unitText = s.substr(0, unitEnd);
    s.remove_prefix(unitEnd);
    auto unit = unitNanoseconds(unitText);
    if (!unit) {
      return base::fail("time: unknown unit %q in duration %q", unitText, original);
    }

    // Dividing the limit by the unit tests the product below without computing it, as it might not
    // fit.
    if (whole > kMaxSpan / *unit) return std::unexpected(invalidDuration(original));
    uint64_t value = whole * *unit;
    if (fraction > 0) {
      // For 1.5m the whole part gives 60000000000, and the fraction adds 5 * (60000000000 / 10) =
      // 30000000000, 90 seconds in all. The cast drops any part of a nanosecond: 1.5ns gives 1.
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
  // The positive range ends one nanosecond earlier than the negative one, so a total of exactly
  // 2^63 is accepted only with a minus sign.
  if (total > kMaxSpan - 1) return std::unexpected(invalidDuration(original));
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

}  // namespace

// The document is printed only after the status was read, so a failure writes no partial result to
// the output.
base::Status runAuthStatus(const base::commandLine& cl, const base::Streams& io) {
  std::string settingsPath = config::resolveAuthSettingsPath(cl);
  auto status = config::readOAuthStatus(settingsPath);
  if (!status) return base::fail("failed to read auth status: %w", status.error());
  base::printResultDocument(io.out, successDocument(std::move(*status)));
  return {};
}

base::Status runAuthLogout(const base::commandLine& cl, const base::Streams& io) {
  std::string settingsPath = config::resolveAuthSettingsPath(cl);
  if (auto done = config::logoutOAuth(settingsPath); !done) {
    return base::fail("failed to logout: %w", done.error());
  }
  // Reached only when the logout succeeded; logged_in is a fixed value here, not read back from
  // the settings. The path shows which file the command worked on.
  base::printResultDocument(io.out, successDocument(base::JSONObject{
                                        {"logged_in", false},
                                        {"settings_path", settingsPath},
                                    }));
  return {};
}

void printAuthHelp(const base::Streams& io) {
  io.out.write(
      "nimbrel-cli auth\n"
      "\n"
      "Manage Nimbrel OAuth PAT login without requiring parley-cli.\n"
      "\n"
      "Usage:\n"
      "  nimbrel-cli auth login [--gateway-env prod|dev] [--file <path>] [--client-id tarnwick] "
      "[--timeout 90s] [--callback-addr 127.0.0.1:3000] [--detach] [--open]\n"
      "  nimbrel-cli auth status [--file <path>]\n"
      "  nimbrel-cli auth logout [--file <path>]\n"
      "\n"
      "Environment:\n"
      "  NIMBREL_OAUTH_BASE_URL       Optional OAuth Portal base URL override\n"
      "  NIMBREL_OAUTH_CLIENT_ID      Optional OAuth client ID override\n"
      "  NIMBREL_SETTINGS_PATH        Optional settings path override\n"
      "  NIMBREL_PARLEY_CLI_SETTINGS_PATH  Compatibility settings path override\n");
}

// Tries whole seconds first and hands everything else to parseUnitSpan, which reads the sign again
// from the full text. "90" and "1m30s" give the same span. A negative value is returned as such,
// so a caller that needs a positive timeout has to check for it.
base::Result<std::chrono::nanoseconds> parseTimeout(std::string_view text) {
  bool negative = false;
  if (auto digits = wholeNumberDigits(text, negative)) {
    // Whole seconds, as long as the span fits a signed 64-bit count of nanoseconds.
    constexpr uint64_t maxSeconds = (kMaxSpan - 1) / 1000000000;
    uint64_t seconds = 0;
    bool fits = true;
    for (char c : *digits) {
      // Testing after each digit keeps seconds small enough that the next step cannot wrap,
      // however long the text is. The limit works out at 9223372036 seconds; leading zeros do no
      // harm.
      seconds = seconds * 10 + static_cast<uint64_t>(c - '0');
      if (seconds > maxSeconds) {
        fits = false;
        break;
      }
    }
    // Text made of digits alone that is too large fails here and is not tried as a unit span,
    // where it would be reported as lacking a unit or as invalid.
    if (!fits) return base::fail("invalid timeout %q: %w", text, invalidDuration(text));
    auto span = std::chrono::seconds(static_cast<int64_t>(seconds));
    return negative ? -span : span;
  }
  auto span = parseUnitSpan(text);
  // The inner error is wrapped, so the message names the timeout and still tells what was wrong,
  // such as a missing or unknown unit.
  if (!span) return base::fail("invalid timeout %q: %w", text, span.error());
  return *span;
}

}  // namespace nimbrel::auth
