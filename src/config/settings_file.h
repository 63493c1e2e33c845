// The settings file: the stored PAT and client ID, next to members other tools keep there.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::config {

base::Status saveOAuthToken(std::string_view settingsPath, std::string_view clientID,
                            std::string_view token);
// {"logged_in", "client_id", "settings_path", "pat_url"}; never holds the PAT.
base::Result<base::JSONValue> readOAuthStatus(std::string_view settingsPath);
base::Status logoutOAuth(std::string_view settingsPath);
base::JSONValue nullIfEmpty(std::string_view text);

// The stored PAT (trimmed, "" when absent) from settings file content; wrong kinds fail.
base::Result<std::string> readSettingsPAT(std::string_view content);

}  // namespace nimbrel::config
