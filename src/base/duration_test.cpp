/*
 * Checks the printing and the parsing of time spans through tables of cases, each test looping
 * over its own rows. Accepted texts are compared by nanosecond count, and refused ones by the
 * complete error message, so a change in wording fails here as well as a change in the rules. Rows
 * sit on both sides of the 64-bit limit.
 */
#include "base/duration.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

namespace nimbrel::base {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

// Covers the change of unit with size: 999ns stays in ns, 1500ns moves to µs, and whole hours or
// minutes keep their zero parts. The last row has eight zeros after the point that must survive.
TEST(DurationText, Forms) {
  struct Case {
    std::chrono::nanoseconds span;
    const char* text;
  } cases[] = {
      {0s, "0s"},
      {90s, "1m30s"},
      {120s, "2m0s"},
      {45s, "45s"},
      {5s, "5s"},
      {1h, "1h0m0s"},
      {1500ms, "1.5s"},
      {500ms, "500ms"},
      {1500us, "1.5ms"},
      {1500ns, "1.5\u00b5s"},
      {999ns, "999ns"},
      {-2s, "-2s"},
      {90min + 5s, "1h30m5s"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
  };
  // The raw count is printed on failure, since the text itself is what may be wrong.
  for (const auto& c : cases) EXPECT_EQ(durationText(c.span), c.text) << c.span.count();
}

// Bare numbers are seconds, and unit spans may chain, as in 1s500ms. 2562047h is the largest whole
// number of hours, since 2^63 - 1 ns is about 2562047.79 hours.
TEST(ParseTimeout, AcceptedSpans) {
  struct Case {
    const char* text;
    nanoseconds want;
  } cases[] = {
      {"90", 90s},
      {"+5", 5s},
      {"-5", -5s},  // no lower bound
      {"0", 0s},
      {"007", 7s},
      {"9223372036", 9223372036s},  // the largest whole number of seconds that fits
      {"-9223372036", -9223372036s},
      {"90s", 90s},
      {"1m30s", 90s},
      {"1.5m", 90s},
      {"500ms", 500ms},
      {"2h", 2h},
      {"1h0m0.5s", 3600500ms},
      {"-1m", -60s},
      {"+2s", 2s},
      {"-0", 0s},
      {"0s", 0s},
      {".5s", 500ms},
      {"1.s", 1s},
      {"1ns", 1ns},
      {"1us", 1us},
      {"1\xC2\xB5s", 1us},  // micro sign
      {"1\xCE\xBCs", 1us},  // Greek mu
      {"1.5\xC2\xB5s", 1500ns},
      {"0.000000001s", 1ns},
      {"1s500ms", 1500ms},
      {"9223372036854775807ns", nanoseconds(INT64_MAX)},
      {"-9223372036854775808ns", nanoseconds(INT64_MIN)},
      {"2562047h", 2562047h},
  };
  for (const auto& c : cases) {
    auto got = parseTimeout(c.text);
    // ASSERT leaves the test at the first text refused, because reading a value from a failed
    // result is undefined.
    ASSERT_TRUE(got) << c.text << ": " << got.error().message();
    EXPECT_EQ(got->count(), c.want.count()) << c.text;
  }
}

// The messages show which stage refused: texts without a leading number and spans out of range
// give "invalid duration", while a number followed by nothing or by an unknown word gives "missing
// unit" or "unknown unit". In 9223372036s1s each part fits, but the sum does not.
TEST(ParseTimeout, RejectedTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"abc", R"(invalid timeout "abc": time: invalid duration "abc")"},
      {"", R"(invalid timeout "": time: invalid duration "")"},
      {"-", R"(invalid timeout "-": time: invalid duration "-")"},
      {"+-1s", R"(invalid timeout "+-1s": time: invalid duration "+-1s")"},
      {"s", R"(invalid timeout "s": time: invalid duration "s")"},
      {".s", R"(invalid timeout ".s": time: invalid duration ".s")"},
      {"1m.s", R"(invalid timeout "1m.s": time: invalid duration "1m.s")"},
      {"1m-30s", R"(invalid timeout "1m-30s": time: unknown unit "m-" in duration "1m-30s")"},
      {"1.5", R"(invalid timeout "1.5": time: missing unit in duration "1.5")"},
      {"1s2", R"(invalid timeout "1s2": time: missing unit in duration "1s2")"},
      {"1x", R"(invalid timeout "1x": time: unknown unit "x" in duration "1x")"},
      {"1S", R"(invalid timeout "1S": time: unknown unit "S" in duration "1S")"},
      {"1sec", R"(invalid timeout "1sec": time: unknown unit "sec" in duration "1sec")"},
      {"1 s", R"(invalid timeout "1 s": time: unknown unit " s" in duration "1 s")"},
      {"1e3s", R"(invalid timeout "1e3s": time: unknown unit "e" in duration "1e3s")"},
      {"a\"b", R"(invalid timeout "a\"b": time: invalid duration "a\"b")"},
      // Spans beyond a signed 64-bit count of nanoseconds.
      {"9223372037", R"(invalid timeout "9223372037": time: invalid duration "9223372037")"},
      {"-9223372037", R"(invalid timeout "-9223372037": time: invalid duration "-9223372037")"},
      {"99999999999999999999",
       R"(invalid timeout "99999999999999999999": time: invalid duration "99999999999999999999")"},
      {"9223372036854775808ns",
       R"(invalid timeout "9223372036854775808ns": time: invalid duration "9223372036854775808ns")"},
      {"2562048h", R"(invalid timeout "2562048h": time: invalid duration "2562048h")"},
      {"9223372036s1s",
       R"(invalid timeout "9223372036s1s": time: invalid duration "9223372036s1s")"},
  };
  for (const auto& c : cases) {
    auto got = parseTimeout(c.text);
    // The message reads got only when the assertion fails, that is when got holds a value.
    ASSERT_FALSE(got) << c.text << " parsed as " << got->count() << "ns";
    EXPECT_EQ(got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace nimbrel::base
