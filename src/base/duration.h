// Spans of time as the command line takes them and as messages print them.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::base {

// 0s, 1m30s, 1h0m0s, 1.5s, 500ms, 1.5µs, -2s.
std::string durationText(std::chrono::nanoseconds span);
// A measured wait as a message shows it: hundredths of a second from 100 ms up, else whole
// milliseconds, so that a wait cut by its time limit reads as that limit.
std::chrono::nanoseconds roundedSpan(std::chrono::nanoseconds span);

// Whole seconds ("90") or a unit span ("1m30s", "1.5m", "500ms").
Result<std::chrono::nanoseconds> parseTimeout(std::string_view text);

}  // namespace nimbrel::base
