// Wall-clock text shared by the detached login files.
#pragma once

#include <string>

namespace nimbrel::base {

// Now in UTC as RFC 3339 with whole seconds and zone Z, e.g. 2025-06-04T08:42:50Z.
std::string utcTimeText();
// The same text for a moment given in Unix seconds.
std::string utcTimeText(long long unixSeconds);
long long unixSecondsNow();

}  // namespace nimbrel::base
