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
// content-INDEX.EXT, 0600, never over an existing file (a -2, -3, ... suffix instead). Each
// file written is added to `saved` (meta.saved: {"index", "mime_type", "path", "size"}) at
// once, so that a failure part way still tells what is on disk. Every block is decoded before
// the first file is written.
base::Status saveToolContents(const base::JSONValue& result, const std::string& dir,
                              base::JSONArray& saved);

// Writes bytes to `path`: a new 0600 file, or with `force` a replacement of an existing one.
base::Status writeOutputFile(const std::string& path, std::string_view bytes, bool force);

}  // namespace nimbrel::cli
