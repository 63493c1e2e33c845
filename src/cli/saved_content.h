// Result contents written to files: a tool's images, audio and blobs (--save-content DIR),
// and a resource's one content (resource read --output FILE).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::cli {

// The usual file name extension of a MIME type ("bin" for one not known).
std::string_view extensionForMIME(std::string_view mimeType);

// Writes each binary block of the tool result into `dir` (created 0700 when missing) as
// content-INDEX.EXT, 0600, never over an existing file (a -2, -3, ... suffix instead). The
// list for meta.saved: {"index", "mime_type", "path", "size"} per file.
base::Result<base::JSONArray> saveToolContents(const base::JSONValue& result,
                                               const std::string& dir);

// Writes bytes to `path`: a new 0600 file, or with `force` a replacement of an existing one.
base::Status writeOutputFile(const std::string& path, std::string_view bytes, bool force);

}  // namespace nimbrel::cli
