/*
 * Lists the sandbox's resources and answers reads of them, by exact URI first and by prefix after
 * that. Small resources come back as finished messages, while the huge blob comes back as a
 * function that writes its message piece by piece into a sink when called. That function relies on
 * writeBlobRead, which spells out the JSON around the blob by hand and fills it from one cached
 * base64 chunk. A false from the sink ends the writing and is passed back to the caller.
 */
#include "mcp_resources.h"

#include <algorithm>

#include "base/base64.h"
#include "base/json_writer.h"
#include "mcp_stream.h"
#include "sample_media.h"

namespace nimbrel::sandbox {

namespace {

constexpr std::string_view readmeURI = "sandbox://notes/readme";
constexpr std::string_view logoURI = "sandbox://notes/logo.png";
constexpr std::string_view pairURI = "sandbox://notes/pair";
constexpr std::string_view hugeURI = "sandbox://blob/huge";
// Also the start of the readme, logo and pair URIs. They don't collide with numbered notes,
// because what follows the prefix there must be digits.
constexpr std::string_view notePrefix = "sandbox://notes/";
constexpr std::string_view invalidPrefix = "sandbox://invalid/";
constexpr std::string_view echoPrefix = "sandbox://echo/";
// 314572800 bytes, which is 1600 chunks of chunkBytes with nothing left over.
constexpr std::size_t hugeBytes = std::size_t{300} * 1024 * 1024;

constexpr std::string_view readmeText =
    "# Sandbox notes\n"
    "\n"
    "These notes exist so that MCP clients have something to list and read.\n"
    "\n"
    "- `logo.png` is a 2x2 picture.\n"
    "- `pair` reads as two contents: a text and a blob.\n";

// Whole repeats of the 256-byte pattern that are also whole base64 groups, so every chunk's
// text is the same and can be made once.
constexpr std::size_t chunkBytes = 3 * 256 * 256;

std::string patternBytes(std::size_t count) {
  std::string bytes(count, '\0');
  for (std::size_t i = 0; i < count; ++i) bytes[i] = static_cast<char>(i % 256);
  return bytes;
}

base::JSONValue textContents(std::string_view uri, std::string_view mimeType, std::string text) {
  return base::JSONObject{{"mimeType", mimeType}, {"text", std::move(text)}, {"uri", uri}};
}

base::JSONValue blobContents(std::string_view uri, std::string_view mimeType,
                             std::string_view blob) {
  return base::JSONObject{{"blob", blob}, {"mimeType", mimeType}, {"uri", uri}};
}

base::JSONValue contentsResult(base::JSONArray contents) {
  return base::JSONObject{{"contents", std::move(contents)}};
}

base::JSONValue unknownResource(const base::JSONValue& id, int code, const std::string& message,
                                const std::string& uri) {
  base::JSONValue error = errorMessage(id, code, message);
  // The data member is added to the finished message, inside its error object, so a client can
  // read the URI without taking it from the message text.
  error.mutableObject()["error"].mutableObject().emplace("data", base::JSONObject{{"uri", uri}});
  return error;
}

bool isNoteNumber(std::string_view uri) {
  // The size test refuses the bare prefix, for which all_of would answer true on an empty rest.
  if (!uri.starts_with(notePrefix) || uri.size() == notePrefix.size()) return false;
  uri.remove_prefix(notePrefix.size());
  return std::all_of(uri.begin(), uri.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// The sizes are worked out from the same constants the reads use, so a changed text or picture
// needs no second edit here.
base::JSONArray resourceDefinitions() {
  return {
      base::JSONObject{{"description", "What the sandbox's notes are for."},
                       {"mimeType", "text/markdown"},
                       {"name", "readme"},
                       {"size", static_cast<long>(readmeText.size())},
                       {"title", "Read me"},
                       {"uri", readmeURI}},
      base::JSONObject{{"description", "A 2x2 picture."},
                       {"mimeType", "image/png"},
                       {"name", "logo.png"},
                       {"size", static_cast<long>(decodedSize(logoPNGBase64))},
                       {"title", "Logo"},
                       {"uri", logoURI}},
      base::JSONObject{{"description", "One read, two contents: a text and a picture."},
                       {"name", "pair"},
                       {"uri", pairURI}},
      base::JSONObject{
          {"description", "300 MiB of bytes (byte i is i mod 256), for testing large replies."},
          {"mimeType", "application/octet-stream"},
          {"name", "huge"},
          {"size", static_cast<long>(hugeBytes)},
          {"title", "Huge blob"},
          {"uri", hugeURI}},
  };
}

base::JSONArray resourceTemplateDefinitions() {
  return {base::JSONObject{{"description", "Any note, by its number."},
                           {"mimeType", "text/plain"},
                           {"name", "note by id"},
                           {"uriTemplate", "sandbox://notes/{id}"}},
          base::JSONObject{{"description", "The text of the URI's last part, as a resource."},
                           {"mimeType", "text/plain"},
                           {"name", "echo"},
                           {"uriTemplate", "sandbox://echo/{text}"}}};
}

LibraryReply readResource(const base::JSONValue& id, const base::JSONValue& params) {
  const std::string* found = params.findString("uri");
  if (found == nullptr) return errorMessage(id, -32602, "Invalid params: uri must be a string");
  const std::string& uri = *found;
  if (uri == readmeURI) {
    return resultMessage(
        id, contentsResult({textContents(uri, "text/markdown", std::string(readmeText))}));
  }
  if (uri == logoURI) {
    return resultMessage(id, contentsResult({blobContents(uri, "image/png", logoPNGBase64)}));
  }
  if (uri == pairURI) {
    return resultMessage(id, contentsResult({textContents(uri, "text/plain", "the text half"),
                                             blobContents(uri, "image/png", logoPNGBase64)}));
  }
  if (uri == hugeURI) {
    // The id is captured by value because this function runs after readResource has returned.
    // hugeURI is a constant and needs no copy.
    return StreamedMessage([id](const PieceSink& sink) {
      return writeBlobRead(id, hugeURI, "application/octet-stream", hugeBytes, sink);
    });
  }
  if (uri.starts_with(echoPrefix) && uri.size() > echoPrefix.size()) {
    return resultMessage(
        id, contentsResult({textContents(uri, "text/plain", uri.substr(echoPrefix.size()))}));
  }
  if (isNoteNumber(uri)) {
    std::string number = uri.substr(notePrefix.size());
    return resultMessage(id, contentsResult({textContents(uri, "text/plain", "note " + number)}));
  }
  // Some servers answer an unknown resource as invalid params rather than -32002.
  if (uri.starts_with(invalidPrefix)) {
    return unknownResource(id, -32602, "Invalid params: unknown resource " + uri, uri);
  }
  return unknownResource(id, -32002, "Resource not found: " + uri, uri);
}

// Stops at the first false from the sink, which leaves the JSON unfinished, so the caller must not
// treat what was written as a message then.
bool writeBlobRead(const base::JSONValue& id, std::string_view uri, std::string_view mimeType,
                   std::size_t bytes, const PieceSink& sink) {
  // Built on the first call and shared by later ones: 196608 bytes give 262144 characters. Threads
  // that arrive together wait for the one that builds it.
  static const std::string chunkText = base::base64(patternBytes(chunkBytes));
  // Blob comes first among the contents' members because the pieces together must equal what
  // messageJSON writes for the same result.
  std::string head = R"({"id":)" + base::writeCompactJSON(id) +
                     R"(,"jsonrpc":"2.0","result":{"contents":[{"blob":")";
  if (!sink(head)) return false;
  std::size_t whole = bytes / chunkBytes;
  for (std::size_t i = 0; i < whole; ++i) {
    if (!sink(chunkText)) return false;
  }
  // The rest starts the pattern at 0 again, which fits because a chunk's length is a multiple of
  // 256. Only this piece can carry base64 padding: 196609 bytes give one chunk and then "AA==".
  if (bytes % chunkBytes != 0 && !sink(base::base64(patternBytes(bytes % chunkBytes)))) {
    return false;
  }
  // For 0 bytes this follows the head directly and the blob is an empty string.
  return sink(R"(","mimeType":)" + base::writeCompactJSON(mimeType) + R"(,"uri":)" +
              base::writeCompactJSON(uri) + "}]}}");
}

}  // namespace nimbrel::sandbox
