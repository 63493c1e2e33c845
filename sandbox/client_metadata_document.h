// Client ID Metadata Documents (MCP 2025-11-25 authorization): a client_id that is a URL
// names a JSON document describing the client, fetched when the client comes to authorize.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace nimbrel::sandbox {

// Whether `clientID` is an http or https URL, and so names its document.
bool namesMetadataDocument(std::string_view clientID);

// The redirect URIs the document at `url` lists, once it is a JSON object whose client_id is
// `url` itself.
base::Result<std::vector<std::string>> fetchClientMetadataDocument(const std::string& url);

}  // namespace nimbrel::sandbox
