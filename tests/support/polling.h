// Waiting for a condition without tying a test to the machine's speed.
#pragma once

#include <chrono>
#include <functional>

namespace nimbrel::support {

// Polls `done` every few milliseconds until it holds or the deadline passes; whether it held.
bool waitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds deadline = std::chrono::milliseconds(10000));

}  // namespace nimbrel::support
