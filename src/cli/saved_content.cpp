/*
 * Writes decoded result contents to disk without replacing a file unless told to. For tool
 * results, the blocks are decoded together, the directory is made, and each block then gets a name
 * from its index and MIME type, with a growing suffix while names are taken. For a single output
 * file there is no renaming: an existing path is an error unless force is set. Both rely on
 * writeNewFile reporting EEXIST for a taken name.
 */
#include "cli/saved_content.h"

#include <cerrno>
#include <utility>

#include "base/files.h"
#include "base/format.h"
#include "base/json_value.h"
#include "base/text.h"
#include "mcp/content_blocks.h"

namespace nimbrel::cli {
namespace {

// Counts the plain name too, so the last name tried ends in -1000.
constexpr int kMaxNameTries = 1000;

}  // namespace

// The returned view points into static storage, so it stays valid after the argument is gone.
std::string_view extensionForMIME(std::string_view mimeType) {
  static constexpr std::pair<std::string_view, std::string_view> kKnown[] = {
      {"image/png", "png"},         {"image/jpeg", "jpg"},      {"image/gif", "gif"},
      {"image/webp", "webp"},       {"image/svg+xml", "svg"},   {"image/bmp", "bmp"},
      {"audio/wav", "wav"},         {"audio/x-wav", "wav"},     {"audio/wave", "wav"},
      {"audio/mpeg", "mp3"},        {"audio/ogg", "ogg"},       {"audio/webm", "webm"},
      {"audio/flac", "flac"},       {"audio/mp4", "m4a"},       {"application/pdf", "pdf"},
      {"application/json", "json"}, {"application/gzip", "gz"}, {"application/zip", "zip"},
      {"text/plain", "txt"},        {"text/markdown", "md"},    {"text/html", "html"},
      {"text/csv", "csv"},
  };
  // Parameters ("; charset=...") and letter case do not change the type.
  std::string type = base::trim(mimeType.substr(0, mimeType.find(';')));
  // Only a whole-type match counts: "image/png; q=1" was cut to "image/png" above, while
  // "image/png2" falls through to "bin".
  for (const auto& [known, extension] : kKnown) {
    if (base::equalsIgnoreCaseASCII(type, known)) return extension;
  }
  return "bin";
}

base::Status saveToolContents(const base::JSONValue& result, const std::string& dir,
                              base::JSONArray& saved) {
  auto blocks = mcp::binaryContents(result);
  if (!blocks) return base::fail("--save-content: %w", blocks.error());
  // A result without binary blocks leaves the disk alone; not even the directory is created.
  if (blocks->empty()) return {};
  if (auto made = base::makeDirectories(dir); !made) {
    return base::fail("--save-content: %w", made.error());
  }
  for (const mcp::binaryContent& block : *blocks) {
    std::string stem = base::format("content-%d", block.index);
    std::string extension(extensionForMIME(block.mimeType));
    std::string path;
    // For index 1 and type image/png the names run content-1.png, content-1-2.png,
    // content-1-3.png. The write itself tests whether a name is free.
    for (int attempt = 1;; ++attempt) {
      std::string name = attempt == 1 ? stem : base::format("%s-%d", stem, attempt);
      path = base::joinPath(dir, name + "." + extension);
      auto written = base::writeNewFile(path, block.bytes);
      if (written) break;
      // Only a taken name is worth another try; another error would not be cured by a new suffix.
      if (written.error().sysErrno() != EEXIST || attempt == kMaxNameTries) {
        return base::fail("--save-content: %w", written.error());
      }
    }
    saved.push_back(base::JSONObject{
        {"index", base::jsonInteger(static_cast<long long>(block.index))},
        {"mime_type", block.mimeType.empty() ? base::JSONValue() : base::JSONValue(block.mimeType)},
        {"path", path},
        {"size", base::jsonInteger(static_cast<long long>(block.bytes.size()))}});
  }
  return {};
}

base::Status writeOutputFile(const std::string& path, std::string_view bytes, bool force) {
  if (force) return base::replaceFileAtomically(path, bytes);
  auto written = base::writeNewFile(path, bytes);
  // A taken path gets a message that names the flag to use; other failures pass through unchanged.
  if (!written && written.error().sysErrno() == EEXIST) {
    return base::fail("--output %s exists; --force replaces it", path);
  }
  return written;
}

}  // namespace nimbrel::cli
