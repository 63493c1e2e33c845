// Trading the delivery code and the code verifier for the PAT at the OAuth portal.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::auth {

base::Result<std::string> exchangePATDelivery(std::string_view oauthBaseURL,
                                              std::string_view deliveryCode,
                                              std::string_view codeVerifier);
std::string extractPATToken(const base::JSONValue& value);

}  // namespace nimbrel::auth
