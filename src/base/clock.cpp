/*
 * Formats Unix seconds as UTC text through gmtime_r, which fills the caller's own struct, so
 * threads calling at once share no buffer.
 */
#include "base/clock.h"

#include <ctime>

namespace nimbrel::base {

std::string utcTimeText() { return utcTimeText(unixSecondsNow()); }

long long unixSecondsNow() { return static_cast<long long>(std::time(nullptr)); }

std::string utcTimeText(long long unixSeconds) {
  auto moment = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  gmtime_r(&moment, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace nimbrel::base
