/*
 * Lists the sandbox's tools and answers calls to them as ready-made compact JSON. Built-in and
 * file listings both pass through fromTools, which collects the names and writes the listing text
 * once. call then picks a local function by tool name, or echo for any tool of a file catalogue.
 * Bad arguments come back as ordinary results marked isError, while base::Result errors are kept
 * for a tools file that cannot be used. Generated blobs are cached behind a mutex that copies of a
 * catalogue share.
 */
#include "catalogue.h"

#include <algorithm>
#include <cctype>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/json_writer.h"

namespace nimbrel::sandbox {

namespace {

// Varied on purpose: required and optional members, enums, integer, number, array, nested
// object and a tool without properties, so help screens have something to summarise.
const char* const builtinTools = R"json([
 {"name": "echo",
  "description": "Answers its arguments unchanged, as structured content and as text.",
  "inputSchema": {"type": "object", "required": ["message"], "additionalProperties": true,
   "properties": {
    "message": {"type": "string", "description": "Text to send back."},
    "mode": {"type": "string", "description": "How to answer.", "enum": ["plain", "loud", "quiet"]},
    "count": {"type": "integer", "description": "How many times."},
    "ratio": {"type": "number", "description": "Any number; kept as typed."},
    "tags": {"type": "array", "description": "Labels.", "items": {"type": "string"}},
    "options": {"type": "object", "description": "Nested settings.", "required": ["verbose"],
     "properties": {"verbose": {"type": "boolean"}, "depth": {"type": "integer"}}}}}},
 {"name": "sum",
  "description": "Adds two numbers.",
  "inputSchema": {"type": "object", "required": ["a", "b"],
   "properties": {
    "a": {"type": "number", "description": "First addend."},
    "b": {"type": "number", "description": "Second addend."}}}},
 {"name": "search_notes",
  "description": "Searches the demo notes; answers JSON text.",
  "inputSchema": {"type": "object", "required": ["query"],
   "properties": {
    "query": {"type": "string", "description": "Words to look for (case-insensitive)."},
    "limit": {"type": "integer", "description": "Most results to answer, 3 when absent."},
    "sort": {"type": "string", "enum": ["relevance", "newest"]}}}},
 {"name": "two_texts",
  "description": "Answers two text elements.",
  "inputSchema": {"type": "object"}},
 {"name": "fail",
  "description": "Always reports a tool error.",
  "inputSchema": {"type": "object",
   "properties": {"reason": {"type": "string", "description": "Text for the error."}}}},
 {"name": "blob",
  "description": "Answers a generated document of about the requested size, for benchmarks.",
  "inputSchema": {"type": "object", "required": ["bytes"],
   "properties": {"bytes": {"type": "integer", "description": "Size of the document in bytes."}}}}
])json";

struct Note {
  const char* id;
  const char* title;
  // Year, month and day with leading zeros, so comparing the text compares the dates; the newest
  // sort relies on it.
  const char* updated;
};

const Note notes[] = {
    {"note-1", "Quarterly planning: budget review", "2024-03-01"},
    {"note-2", "Release checklist for the CLI", "2024-05-12"},
    {"note-3", "Budget approvals and sign-off", "2024-04-20"},
    {"note-4", "Team offsite ideas", "2024-02-11"},
    {"note-5", "CLI login troubleshooting", "2024-06-02"},
};

base::JSONValue text(std::string value) {
  return base::JSONObject{{"text", std::move(value)}, {"type", "text"}};
}

// Makes one text element per string. isError is written only when true, so a successful result has
// no such member at all.
std::string textResult(std::vector<std::string> texts, bool isError = false) {
  base::JSONArray content;
  for (auto& t : texts) content.push_back(text(std::move(t)));
  base::JSONObject result{{"content", std::move(content)}};
  if (isError) result["isError"] = true;
  return base::writeCompactJSON(result);
}

// The arguments go out twice: as a JSON value in structuredContent, and serialised into a string
// in the text element, where their quotes appear escaped.
std::string echo(const base::JSONValue& arguments) {
  base::JSONObject result{{"content", base::JSONArray{text(base::writeCompactJSON(arguments))}},
                          {"structuredContent", arguments}};
  return base::writeCompactJSON(result);
}

std::string sum(const base::JSONValue& arguments) {
  const auto* a = arguments.find("a");
  const auto* b = arguments.find("b");
  // Presence and type are settled before asNumber is called, so a string such as "2" is refused
  // and not converted.
  if (a == nullptr || b == nullptr || !a->isNumber() || !b->isNumber()) {
    return textResult({"a and b must be numbers"}, true);
  }
  return textResult({base::formatJSONNumber(a->asNumber() + b->asNumber())});
}

// Works byte by byte; the cast to unsigned char is needed because std::tolower is undefined for
// negative values, which bytes of non-ASCII text can be where char is signed.
std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Collects all matches first, then sorts, then cuts to the limit, so "newest" picks from the whole
// set and total counts matches the limit left out. For "budget" it finds note-1 and note-3; sorted
// by newest with limit 1 it answers note-3 with a total of 2.
std::string searchNotes(const base::JSONValue& arguments) {
  const auto* query = arguments.findString("query");
  if (query == nullptr) return textResult({"query must be a string"}, true);
  // Kept as a double so that a huge limit needs no narrowing cast that could overflow.
  double limit = 3;
  if (const auto* l = arguments.find("limit")) {
    if (!l->isNumber() || l->asNumber() < 0) {
      return textResult({"limit must be a non-negative integer"}, true);
    }
    limit = l->asNumber();
  }
  std::vector<const Note*> found;
  for (const auto& note : notes) {
    // An empty query is found at position 0 of each title, so it matches all five notes, and the
    // default limit then answers three of them.
    if (lower(note.title).find(lower(*query)) != std::string::npos) found.push_back(&note);
  }
  const auto* sort = arguments.findString("sort");
  // Any other sort value, "relevance" included, leaves the matches in table order.
  if (sort != nullptr && *sort == "newest") {
    // Stable, so notes with the same date would keep their table order.
    std::stable_sort(found.begin(), found.end(), [](const Note* x, const Note* y) {
      return std::string_view(x->updated) > std::string_view(y->updated);
    });
  }
  base::JSONArray results;
  for (const auto* note : found) {
    // Tested before adding, so a limit of 0 gives an empty list while total still reports the
    // matches.
    if (static_cast<double>(results.size()) >= limit) break;
    base::JSONObject item;
    item.emplace("id", note->id);
    item.emplace("title", note->title);
    item.emplace("updated", note->updated);
    results.emplace_back(std::move(item));
  }
  base::JSONObject answer{{"query", *query},
                          {"results", std::move(results)},
                          {"total", static_cast<long>(found.size())}};
  return textResult({base::writeCompactJSON(answer)});
}

}  // namespace

Catalogue Catalogue::builtin() {
  auto tools = base::parseJSON(builtinTools);
  if (!tools) std::abort();  // the built-in text is part of the program
  // Dereferenced unchecked because fromTools has no failing return; giving it one means adding a
  // check here.
  return *fromTools(*tools, false);
}

base::Result<Catalogue> Catalogue::fromFile(const std::string& path) {
  auto text = base::readFile(path);
  if (!text) return std::unexpected(text.error());
  base::JSONReadOptions options;
  options.keepNumberText = true;
  auto doc = base::parseJSON(*text, options);
  if (!doc) return base::fail("read tools file %s: %w", path, doc.error());
  // Points into doc, either at the root or at its member, so doc has to live until fromTools has
  // written its text.
  const base::JSONValue* tools = doc->isArray() ? &*doc : doc->find("tools");
  if (tools == nullptr || !tools->isArray()) {
    return base::fail("tools file %s must hold a tools array", path);
  }
  return fromTools(*tools, true);
}

base::Result<Catalogue> Catalogue::fromTools(const base::JSONValue& tools, bool echoOnly) {
  Catalogue catalogue;
  catalogue.echoOnly_ = echoOnly;
  for (const auto& tool : tools.asArray()) {
    // Entries without a string name stay in the listing but are unknown to has, and duplicate
    // names collapse into one, so the listing can be longer than the set.
    if (const auto* name = tool.findString("name")) catalogue.names_.insert(*name);
  }
  catalogue.listResult_ = std::make_shared<const std::string>(
      base::writeCompactJSON(base::JSONObject{{"tools", tools}}));
  return catalogue;
}

// Expects a name that has already been confirmed with has, since no branch here reports an unknown
// tool.
Catalogue::Text Catalogue::call(std::string_view name, const base::JSONValue& arguments) const {
  auto text = [](std::string s) { return std::make_shared<const std::string>(std::move(s)); };
  // Comes first so that a tool from a file that happens to be called "sum" or "blob" still echoes.
  if (echoOnly_ || name == "echo") return text(echo(arguments));
  if (name == "sum") return text(sum(arguments));
  if (name == "search_notes") return text(searchNotes(arguments));
  if (name == "two_texts") return text(textResult({"first", "second"}));
  if (name == "fail") {
    const auto* reason = arguments.findString("reason");
    return text(textResult(
        {"tool failed: " + (reason ? *reason : std::string("requested failure"))}, true));
  }
  // Whatever name is left ends here, so a new built-in tool needs its own branch above or it will
  // be answered as a blob.
  return blob(arguments);
}

Catalogue::Text Catalogue::blob(const base::JSONValue& arguments) const {
  const auto* bytes = arguments.find("bytes");
  constexpr double maxBytes = 1024.0 * 1024 * 1024;
  // The range is checked before the cast below, because converting a negative or too large double
  // to std::size_t is undefined.
  if (bytes == nullptr || !bytes->isNumber() || bytes->asNumber() < 0 ||
      bytes->asNumber() > maxBytes) {
    return std::make_shared<const std::string>(
        textResult({"bytes must be an integer from 0 to 1073741824"}, true));
  }
  auto size = static_cast<std::size_t>(bytes->asNumber());
  // Held while the text is built, so simultaneous calls for one size wait and share a single copy
  // instead of each making up to a gigabyte.
  std::lock_guard lock(blobCache_->mutex);
  // The null test matters for size 0: bytes starts at 0, so the sizes alone would match an empty
  // cache and return a null text. One size is kept, so alternating between two rebuilds each time.
  if (!blobCache_->text || blobCache_->bytes != size) {
    blobCache_->text = nullptr;  // let the old one go before making the new one
    blobCache_->text = std::make_shared<const std::string>(blobResultJSON(size));
    blobCache_->bytes = size;
  }
  // The pointer is copied before the lock is released, so a caller keeps its text alive even if
  // another call then replaces the cached one.
  return blobCache_->text;
}

}  // namespace nimbrel::sandbox
