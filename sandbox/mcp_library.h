// What both MCP modes (Streamable HTTP and stdio) serve alike: initialize's result, resources,
// prompts, logging/setLevel and the tools that need no event stream.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/json_value.h"
#include "pager.h"

namespace nimbrel::sandbox {

// Takes the next piece of a message; false once the reader has gone.
using PieceSink = std::function<bool(std::string_view)>;
// A message too large to hold in memory, written as compact JSON in pieces.
using StreamedMessage = std::function<bool(const PieceSink&)>;
using LibraryReply = std::variant<base::JSONValue, StreamedMessage>;

// Where logging/setLevel keeps its level: per session over HTTP, per process on stdio.
class LevelStore {
 public:
  virtual ~LevelStore() = default;
  virtual std::optional<std::string> level() const = 0;
  virtual void setLevel(std::string level) = 0;
};

// initialize's result; each mode keeps its own tools capability.
base::JSONValue initializeResult(const std::string& version, base::JSONValue toolsCapability);

// Listed after each mode's own tools. The slow tool is among them, but each mode runs it
// itself: how it waits depends on the transport.
base::JSONArray libraryToolDefinitions();

// The answer to a request the library serves; nullopt for any other method, and for a
// tools/call of a tool that is not the library's.
std::optional<LibraryReply> answerLibrary(const std::string& method, const base::JSONValue& id,
                                          const base::JSONValue& params, const Paging& paging,
                                          LevelStore& levels);

}  // namespace nimbrel::sandbox
