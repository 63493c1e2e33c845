// One reply of the sandbox's MCP endpoint, and the scripted tools that write into it.
#pragma once

#include <string>
#include <string_view>

#include "base/json_value.h"
#include "routes.h"

namespace nimbrel::sandbox {

// An event stream when a sink is given; otherwise only the last message sent is kept, as the
// body of a JSON reply. A JSON reply may also be written as it goes, into a sink.
class MCPStream {
 public:
  enum class Kind { Events, JSON };
  explicit MCPStream(httplib::DataSink* sink, Kind kind = Kind::Events)
      : sink_(sink), kind_(kind) {}
  bool eventStream() const { return sink_ != nullptr && kind_ == Kind::Events; }
  // Raw bytes of the event stream (ignored for a JSON reply); false once the client is gone.
  bool write(std::string_view bytes);
  // One message: an event of its own, or the JSON reply's body.
  bool send(const base::JSONValue& message);
  // Bytes that change nothing for the reader (a comment, or whitespace before a JSON body),
  // since only a failing write tells that the client has gone; true when nothing can be told.
  bool keepAlive();
  const std::string& body() const { return body_; }

 private:
  httplib::DataSink* sink_;
  Kind kind_;
  std::string body_;
};

std::string messageJSON(const base::JSONValue& message);
// A JSON array written into the program (tool and prompt definitions); aborts if it is broken.
base::JSONArray builtInArray(const char* text);
base::JSONValue resultMessage(const base::JSONValue& id, base::JSONValue result);
base::JSONValue errorMessage(const base::JSONValue& id, int code, const std::string& message);

// Tools only the MCP endpoint lists, each acting out one thing a server may do in a stream.
base::JSONArray scriptedToolDefinitions();
bool isScriptedTool(std::string_view name);
void runScriptedTool(Context& context, const std::string& session, std::string_view name,
                     const base::JSONValue& id, const base::JSONValue& params, MCPStream& stream);

}  // namespace nimbrel::sandbox
