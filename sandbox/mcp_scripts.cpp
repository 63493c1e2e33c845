// The scripted tools of the MCP endpoint: progress, requests to the client, replies split
// across writes, streams that end early or stay open, a question put to the user.
#include <algorithm>
#include <array>
#include <chrono>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "mcp_slow.h"
#include "mcp_stream.h"

namespace nimbrel::sandbox {

namespace {

// The longest that askClient and ask wait for the client's reply before they answer with an error.
constexpr std::chrono::seconds replyWait{10};
constexpr std::chrono::seconds lingerLimit{30};

const char* const scriptedTools = R"json([
 {"name": "progress", "description": "Reports progress and a log message, then answers.",
  "inputSchema": {"type": "object",
   "properties": {"steps": {"type": "integer", "description": "Progress reports, 3 when absent."}}},
  "annotations": {"destructiveHint": true, "openWorldHint": false}},
 {"name": "ping", "description": "Pings the client inside the stream and answers its reply.",
  "inputSchema": {"type": "object"}},
 {"name": "sample", "description": "Asks the client for a sampling/createMessage and answers its reply.",
  "inputSchema": {"type": "object"}},
 {"name": "split", "description": "Echoes its arguments in an event written one byte at a time.",
  "inputSchema": {"type": "object", "additionalProperties": true}},
 {"name": "cut", "description": "Ends the stream before answering.",
  "inputSchema": {"type": "object"}},
 {"name": "linger", "description": "Answers, then keeps the stream open until the client leaves.",
  "inputSchema": {"type": "object"}},
 {"name": "expire", "description": "Ends the session for the first `times` calls, then answers.",
  "inputSchema": {"type": "object",
   "properties": {"times": {"type": "integer", "description": "Calls that expire, 1 when absent."}}}},
 {"name": "ask", "description": "Asks the user a question through elicitation/create and answers what the client replied.",
  "inputSchema": {"type": "object",
   "properties": {"need_name": {"type": "boolean", "description": "Also asks for a required name, which has no default."},
                  "stream": {"type": "string", "enum": ["post", "get"],
                             "description": "Where the question goes: this call's stream (post, the default) or the session's GET stream."}}}}
])json";

// The isError member is left out on success rather than written as false.
base::JSONValue textResult(std::string text, bool isError = false) {
  base::JSONObject result{
      {"content", base::JSONArray{base::JSONObject{{"text", std::move(text)}, {"type", "text"}}}}};
  if (isError) result["isError"] = true;
  return result;
}

base::JSONValue notification(std::string method, base::JSONValue params) {
  return base::JSONObject{
      {"jsonrpc", "2.0"}, {"method", std::move(method)}, {"params", std::move(params)}};
}

base::JSONValue progressNote(const base::JSONValue& token, long step, long total) {
  return notification("notifications/progress",
                      base::JSONObject{{"message", "step " + std::to_string(step)},
                                       {"progress", step},
                                       {"progressToken", token},
                                       {"total", total}});
}

// Falls back to a token of its own, so progress and cut send notifications even for a call that
// gave none.
base::JSONValue progressToken(const base::JSONValue& params) {
  const base::JSONValue* meta = params.find("_meta");
  const base::JSONValue* token = meta != nullptr ? meta->find("progressToken") : nullptr;
  return token != nullptr ? *token : base::JSONValue("sandbox-progress");
}

// Sends a request to the client in the stream and answers what the client POSTed back.
base::JSONValue askClient(Context& context, MCPStream& stream, const std::string& method,
                          base::JSONValue params) {
  // The id is also the key under which the client's reply is awaited, in compact JSON: request 7
  // waits under "7".
  long requestID = context.sessions->nextRequestID();
  base::JSONObject request{{"id", requestID}, {"jsonrpc", "2.0"}, {"method", method}};
  // Null params leave the member out, which is how ping is sent.
  if (!params.isNull()) request.emplace("params", std::move(params));
  // After a failed write no reply can come, so returning here saves the full replyWait.
  if (!stream.send(request)) return textResult("client went away", true);
  auto reply =
      context.sessions->awaitReply(base::writeCompactJSON(base::JSONValue(requestID)), replyWait);
  if (!reply) return textResult("no reply to " + method, true);
  base::JSONObject result = textResult("reply received").asObject();
  // The whole reply goes in, so a JSON-RPC error from the client shows up here too, without being
  // marked isError.
  result.emplace("structuredContent", base::JSONObject{{"reply", *std::move(reply)}});
  return result;
}

// Sends one reply in an awkward but valid form of the event stream format, to try a client's
// parser. It stops at the first failed write.
void writeSplit(MCPStream& stream, const base::JSONValue& message) {
  std::string json = messageJSON(message);
  // For {"id":1,"jsonrpc":"2.0",...} the comma is at 7 and cut is 8, so the first piece is
  // {"id":1, and the second starts at "jsonrpc". A parser joins data lines with a line feed, which
  // falls between two members here. The bare data field puts one more in front, also plain
  // whitespace to JSON.
  std::size_t cut = json.find(',') + 1;  // JSON allows the line break the two data lines add
  // Every line-end form, a comment, id and retry, and a field without a colon (an empty data
  // line), each byte in a write of its own.
  std::string event = ": split reply\rid: 7\r\nretry: 1000\nevent: message\r\ndata\r\ndata: " +
                      json.substr(0, cut) + "\r\ndata:" + json.substr(cut) + "\r\n\r\n";
  for (char c : event) {
    if (!stream.write(std::string_view(&c, 1))) return;
  }
}

// Form mode as 2025-06-18 has it (no "mode" member), which later revisions read the same way.
base::JSONValue elicitationParams(bool needName) {
  // The answer has a default and isn't required, so a client can fill the form without the user.
  // need_name adds a field that has to be given a value.
  base::JSONObject properties{
      {"answer",
       base::JSONObject{{"default", "yes"}, {"description", "Yes or no."}, {"type", "string"}}}};
  base::JSONArray required;
  if (needName) {
    properties.emplace("name", base::JSONObject{{"description", "Your name."}, {"type", "string"}});
    required.push_back("name");
  }
  return base::JSONObject{
      {"message", "May the sandbox go on?"},
      {"requestedSchema", base::JSONObject{{"properties", std::move(properties)},
                                           {"required", std::move(required)},
                                           {"type", "object"}}}};
}

// An empty elicitation object means form mode, from before modes existed.
bool acceptsForms(const base::JSONValue& capabilities) {
  // {} and {"form":{}} pass. {"url":{}} alone, a value that isn't an object and an absent member
  // do not.
  const base::JSONValue* elicitation = capabilities.find("elicitation");
  if (elicitation == nullptr || !elicitation->isObject()) return false;
  return elicitation->asObject().empty() || elicitation->find("form") != nullptr;
}

// Puts a question to the user and turns the client's reply into a tool result. By post the
// question is written into this call's stream; by get it is queued for the session's GET stream.
// Both ways then wait under the same idText.
base::JSONValue ask(Context& context, const std::string& session, MCPStream& stream,
                    const base::JSONValue& arguments) {
  // Tested first, so a client that hasn't declared forms isn't sent a request it may not know.
  if (!acceptsForms(context.sessions->capabilities(session))) {
    return textResult("Client does not support elicitation (required for elicitation/create)",
                      true);
  }
  const base::JSONValue* needName = arguments.find("need_name");
  // Anything but exactly "get", an absent member included, means post.
  bool viaGet = base::stringMember(arguments, "stream") == "get";
  long requestID = context.sessions->nextRequestID();
  std::string idText = base::writeCompactJSON(base::JSONValue(requestID));
  base::JSONObject request{{"id", requestID},
                           {"jsonrpc", "2.0"},
                           {"method", "elicitation/create"},
                           {"params", elicitationParams(needName != nullptr && needName->isBool() &&
                                                        needName->asBool())}};
  // Queued even when no GET stream is open, since one may open during the wait.
  if (viaGet) {
    context.sessions->queue(session, idText, messageJSON(request));
  } else if (!stream.send(request)) {
    return textResult("client went away", true);
  }
  auto reply = context.sessions->awaitReply(idText, replyWait);
  if (!reply) {
    // Success means the question was still in the queue, which tells one never sent from one left
    // unanswered. Taking it out also keeps a later GET from delivering a question nobody awaits.
    if (viaGet && context.sessions->withdraw(session, idText)) {
      return textResult("elicitation/create was never sent: no GET stream was open", true);
    }
    return textResult("no reply to elicitation/create", true);
  }
  // Exactly what came back, so a test sees the action and content the client chose.
  if (const base::JSONValue* result = reply->find("result")) {
    // A declined question is a result too, such as {"action":"decline"}, and so isn't marked
    // isError.
    return textResult(base::writeCompactJSON(*result));
  }
  // A reply with neither result nor error comes out as {"error":null}.
  base::JSONValue error = reply->find("error") != nullptr ? *reply->find("error") : nullptr;
  return textResult(base::writeCompactJSON(base::JSONObject{{"error", std::move(error)}}), true);
}

}  // namespace

base::JSONArray scriptedToolDefinitions() { return builtInArray(scriptedTools); }

// Must agree with the branches of runScriptedTool, whose last one takes any other name as expire.
// slow is named here although scriptedTools has no entry for it.
bool isScriptedTool(std::string_view name) {
  static const std::array<std::string_view, 9> names = {
      "progress", "ping", "sample", "split", "cut", "linger", "expire", "ask", "slow"};
  return std::find(names.begin(), names.end(), name) != names.end();
}

// Runs one tool and sends its answer into the stream, so nothing is returned. A tool with more to
// write, such as progress or linger, stops at a failed write; the outcome of the last send is
// ignored.
void runScriptedTool(Context& context, const std::string& session, std::string_view name,
                     const base::JSONValue& id, const base::JSONValue& params, MCPStream& stream) {
  base::JSONValue none = base::JSONObject{};
  const base::JSONValue* arguments = params.find("arguments");
  // Missing, null and other non-object arguments count as empty, so the lookups below need no
  // test. `none` lives at this level because the pointer may refer to it until the end.
  if (arguments == nullptr || !arguments->isObject()) arguments = &none;
  // These tools write to the client before or instead of answering, which takes an event stream.
  // ask by get is let through, as its question travels on another stream.
  bool needsStream = name == "ping" || name == "sample" || name == "cut" ||
                     (name == "ask" && base::stringMember(*arguments, "stream") != "get");
  if (needsStream && !stream.eventStream()) {
    // Refused with a tool result marked isError, not with a JSON-RPC error.
    stream.send(resultMessage(id, textResult(std::string(name) + " needs --sse", true)));
    return;
  }
  if (name == "progress") {
    long steps = 3;
    if (const auto* s = arguments->find("steps"); s != nullptr && s->isNumber()) {
      // The cast drops a fraction, so 2.7 makes 2 steps. Zero or less sends no progress, but the
      // log message and the answer still follow.
      steps = static_cast<long>(s->asNumber());
    }
    base::JSONValue token = progressToken(params);
    for (long step = 1; step <= steps; ++step) {
      if (!stream.send(progressNote(token, step, steps))) return;
    }
    stream.send(notification(
        "notifications/message",
        base::JSONObject{{"data", "progress done"}, {"level", "info"}, {"logger", "sandbox"}}));
    stream.send(resultMessage(id, textResult("done after " + std::to_string(steps) + " steps")));
  } else if (name == "ping") {
    // askClient runs to its end as an argument, so the ping goes out and is replied to, or times
    // out, before the answer is sent.
    stream.send(resultMessage(id, askClient(context, stream, "ping", nullptr)));
  } else if (name == "sample") {
    base::JSONObject content{{"text", "hello"}, {"type", "text"}};
    // Hides the call's own params, which this branch doesn't need.
    base::JSONObject params{{"maxTokens", 10},
                            {"messages", base::JSONArray{base::JSONObject{
                                             {"content", std::move(content)}, {"role", "user"}}}}};
    stream.send(
        resultMessage(id, askClient(context, stream, "sampling/createMessage", std::move(params))));
  } else if (name == "ask") {
    stream.send(resultMessage(id, ask(context, session, stream, *arguments)));
  } else if (name == "slow") {
    runSlowTool(context, session, id, params, stream);
  } else if (name == "split") {
    // The arguments come back twice, as text and as structuredContent, so one call shows how a
    // client reads both.
    base::JSONObject result = textResult(base::writeCompactJSON(*arguments)).asObject();
    result.emplace("structuredContent", *arguments);
    base::JSONValue message = resultMessage(id, std::move(result));
    // The byte-by-byte form is written in event stream syntax, so elsewhere the same message goes
    // out whole.
    if (stream.eventStream()) {
      writeSplit(stream, message);
    } else {
      stream.send(message);
    }
  } else if (name == "cut") {
    // Step 1 of 2 leaves the work visibly unfinished when the stream ends.
    stream.send(progressNote(progressToken(params), 1, 2));
    // An event the end of the stream cuts off: it must be discarded, not taken as a reply.
    stream.write("event: message\ndata: " + messageJSON(resultMessage(id, textResult("cut"))));
  } else if (name == "linger") {
    // The answer goes out before the wait, so a client can use it while the stream is still open.
    if (!stream.send(resultMessage(id, textResult("answered; the stream stays open")))) return;
    if (!stream.eventStream()) return;
    // Bounds the loop for a client that never leaves, while context.stop can end it sooner.
    auto until = std::chrono::steady_clock::now() + lingerLimit;
    // Only a failing write tells that the client has gone.
    while (std::chrono::steady_clock::now() < until &&
           !context.stop.waitFor(std::chrono::milliseconds(100))) {
      // A line that starts with a colon is a comment in an event stream, which clients skip. One
      // goes out about every 100 ms.
      if (!stream.write(": still here\n\n")) return;
    }
  } else {  // expire, once its expiries are used up
    stream.send(resultMessage(id, textResult("session renewed")));
  }
}

}  // namespace nimbrel::sandbox
