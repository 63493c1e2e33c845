// Reading a WWW-Authenticate header (RFC 9110 §11.6.1) and the Bearer challenge in it
// (RFC 6750 §3, RFC 9728 §5.1).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace nimbrel::mcp {

struct authChallenge {
  std::string scheme;  // as sent; compare without regard to case
  std::string token68;
  // Names lower-cased, values unquoted, in the order sent.
  std::vector<std::pair<std::string, std::string>> params;

  // The first value of a parameter (name in lower case), or nullptr.
  const std::string* param(std::string_view name) const;
};

// Every challenge in the header. Several header lines are one header joined with ", ".
base::Result<std::vector<authChallenge>> parseWWWAuthenticate(std::string_view header);

struct bearerChallenge {
  std::string resourceMetadata;  // RFC 9728 metadata URL, "" when absent
  std::string scope;
  std::string error;
  std::string errorDescription;
};

// The first Bearer challenge of the header; nullopt when there is none or the header is
// malformed (a reply we cannot read is treated as one without hints).
std::optional<bearerChallenge> findBearerChallenge(std::string_view header);

}  // namespace nimbrel::mcp
