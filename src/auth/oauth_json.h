// Members of the JSON documents OAuth servers send (metadata, registration and token
// replies): absent and null read as empty, a wrong kind fails and names the member.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::auth {

// The reply as an object; `what` names the document in messages ("token reply").
base::Result<base::JSONObject> parseOAuthObject(std::string_view body, std::string_view what);

// A required member must be a non-empty string.
base::Result<std::string> oauthString(const base::JSONObject& object, std::string_view name,
                                      std::string_view what, bool required = false);
base::Result<std::vector<std::string>> oauthStrings(const base::JSONObject& object,
                                                    std::string_view name, std::string_view what);
// Absent and null are false.
base::Result<bool> oauthFlag(const base::JSONObject& object, std::string_view name,
                             std::string_view what);
// A whole number of seconds; servers are seen sending it as a number or as digits in a string.
base::Result<std::optional<long long>> oauthSeconds(const base::JSONObject& object,
                                                    std::string_view name, std::string_view what);

}  // namespace nimbrel::auth
