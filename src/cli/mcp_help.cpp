/*
 * Turns what an MCP server reports about itself, its tools, resources and prompts into help text.
 * The print functions gather a whole screen as a vector of lines and pass it to printLines once at
 * the end, while serverLines and mcpToolLines return their lines for a caller to place. Names and
 * descriptions sent by the server go through base::printable on the way, by oneLine, by splitLines
 * or directly. Listings share entryLine and listHeading, whose layout completion depends on.
 */
#include "cli/mcp_help.h"

#include <algorithm>

#include "base/format.h"
#include "base/printable.h"
#include "base/text.h"
#include "cli/help_screens.h"
#include "cli/schema_summary.h"
#include "jsonrpc/tool_definition_reader.h"
#include "mcp/resources.h"

namespace nimbrel::cli {
namespace {

// Blank lines at the end are dropped but those between paragraphs stay. Text with nothing but
// blank lines yields an empty vector, which serverLines takes as no instructions at all.
std::vector<std::string> splitLines(std::string_view text) {
  std::vector<std::string> lines = base::split(text, '\n');
  // printable drops the carriage return of a CRLF line end.
  for (std::string& line : lines) line = base::printable(line);
  while (!lines.empty() && base::isBlank(lines.back())) lines.pop_back();
  return lines;
}

// "  name  description", as the tool list has them.
std::string entryLine(const std::string& key, const std::string& text) {
  // Trimming comes after oneLine, so a description made only of line breaks ends up empty and the
  // key stands alone without trailing spaces.
  std::string description = base::trim(oneLine(text));
  if (description.empty()) return "  " + oneLine(key);
  return "  " + oneLine(key) + "  " + description;
}

// The heading of a listing that completion reads up to the next blank line; an empty list
// gets a heading it does not take for one.
std::string listHeading(const std::string& what, const std::string& label, bool empty) {
  // For label "srv" this gives "Prompts from srv:" or, with no entries, "Prompts from srv: none".
  return what + " from " + label + (empty ? ": none" : ":");
}

// A hint that is missing or is not a boolean shows `fallback`, marked "(default)" so the reader
// can tell it from a value the server sent.
std::string hintLine(const base::JSONValue& annotations, std::string_view name, bool fallback) {
  const base::JSONValue* value = annotations.find(name);
  if (value != nullptr && value->isBool()) {
    return base::format("  %s: %s", name, value->asBool() ? "true" : "false");
  }
  return base::format("  %s: %s (default)", name, fallback ? "true" : "false");
}

}  // namespace

void appendServerBlock(std::vector<std::string>& lines, const mcp::serverIdentity& server,
                       const base::Streams& io) {
  auto identity = serverLines(server, io.out.isTerminal(), "");
  // Returning before the blank line is added keeps an empty identity from leaving a gap in the
  // screen.
  if (identity.empty()) return;
  lines.insert(lines.end(), identity.begin(), identity.end());
  lines.emplace_back("");
}

std::string oneLine(std::string_view text) {
  // printable leaves line breaks and tabs in place, so they are replaced afterwards. Each becomes
  // one space; runs of them are not collapsed.
  std::string line = base::printable(text);
  std::ranges::replace(line, '\n', ' ');
  std::ranges::replace(line, '\t', ' ');
  return line;
}

std::vector<std::string> serverLines(const mcp::serverIdentity& server, bool terminal,
                                     const std::string& indent) {
  if (server.name.empty() && server.instructions.empty()) return {};
  // The trim covers a missing name or version. Name "srv" and version "2" give "srv 2"; with title
  // "Files" the line reads "Server: Files (srv 2)".
  std::string named = base::trim(server.name + " " + server.version);
  std::string line = server.title.empty() ? named : server.title + " (" + named + ")";
  std::vector<std::string> lines = {indent + "Server: " + oneLine(line)};
  std::vector<std::string> instructions = splitLines(server.instructions);
  if (instructions.empty()) return lines;
  lines.push_back(indent + "Instructions:");
  std::size_t shown = 0, bytes = 0;
  for (const std::string& text : instructions) {
    // Testing the byte count first also keeps the unsigned subtraction below from wrapping, since
    // `bytes` can pass the limit.
    if (terminal && (shown == kInstructionLinesShown || bytes >= kInstructionBytesShown)) break;
    // A first paragraph longer than the room is cut, not left out.
    std::string fitted = terminal ? base::shortened(text, kInstructionBytesShown - bytes) : text;
    lines.push_back(indent + "  " + fitted);
    // The full length is counted, not the cut one, so a line that was cut uses up the room and
    // ends the loop. With lines of 1000, 1000 and 1 bytes, the second is shortened to 200, `bytes`
    // becomes 2000 and the third is left out.
    bytes += text.size();
    ++shown;
  }
  // A line that was cut counts as shown, so a single overlong line gets no "more" note. Through a
  // pipe the loop takes every line and this is never reached.
  if (shown < instructions.size()) {
    std::size_t left = instructions.size() - shown;
    lines.push_back(base::format("%s  ... %d more %s (pipe the help to read them all)", indent,
                                 left, left == 1 ? "line" : "lines"));
  }
  return lines;
}

std::vector<std::string> mcpToolLines(const mcp::toolDefinition& tool) {
  std::vector<std::string> lines;
  // An empty annotations object still prints all four hints with their defaults; only a value that
  // is not an object leaves the section out.
  if (tool.annotations.isObject()) {
    // The MCP defaults: a tool is assumed to write, destroy, not repeat safely, and reach out.
    lines.insert(lines.end(), {"", "Annotations (hints from the server, not guarantees):",
                               hintLine(tool.annotations, "readOnlyHint", false),
                               hintLine(tool.annotations, "destructiveHint", true),
                               hintLine(tool.annotations, "idempotentHint", false),
                               hintLine(tool.annotations, "openWorldHint", true)});
  }
  if (tool.outputSchema.isObject()) {
    lines.insert(lines.end(), {"", "Output schema:"});
    auto schema = jsonrpc::readJSONSchema(tool.outputSchema);
    if (!schema) {
      // A schema that can't be read becomes a line of the help rather than an error, so the rest
      // of the tool's screen still prints.
      lines.push_back("  - unreadable: " + schema.error().message());
    } else {
      for (auto& line : formatSchemaForHelp(*schema)) lines.push_back("  " + oneLine(line));
    }
  }
  return lines;
}

void printResourceHelp(const base::Streams& io, const std::string& label,
                       const mcp::serverIdentity& server, const base::JSONArray& resources,
                       const base::JSONArray& templates) {
  std::vector<std::string> lines = {
      "nimbrel-cli resource",
      "",
      "MCP resources: documents, files and records a server offers by URI.",
      "",
      "Usage:",
      "  nimbrel-cli resource --help [--server <name> | --stdio '<command>' | --jsonrpc-url <url>]",
      "  nimbrel-cli resource list",
      "  nimbrel-cli resource templates",
      "  nimbrel-cli resource read <uri> [--output <file> [--force]]",
      "",
  };
  appendServerBlock(lines, server, io);
  lines.push_back(listHeading("Resources", label, resources.empty()));
  for (const base::JSONValue& item : resources) {
    auto entry = mcp::describeResource(item);
    // The title wins over the name, and the description follows it: title "Log" and description
    // "Today" give "Log — Today". With neither title nor name, the description stands without the
    // dash.
    std::string text = !entry.title.empty() ? entry.title : entry.name;
    if (!entry.description.empty())
      text += text.empty() ? entry.description : " — " + entry.description;
    lines.push_back(entryLine(entry.uri, text));
  }
  // This blank line ends the resource listing for completion; without it the template heading
  // would be read as part of that listing.
  lines.emplace_back("");
  lines.push_back(listHeading("Resource templates", label, templates.empty()));
  for (const base::JSONValue& item : templates) {
    // Templates carry their address in "uriTemplate" instead of the default member. Their
    // descriptions are not shown.
    auto entry = mcp::describeResource(item, "uriTemplate");
    lines.push_back(entryLine(entry.uri, !entry.title.empty() ? entry.title : entry.name));
  }
  printLines(io, lines);
}

void printPromptGroupHelp(const base::Streams& io, const std::string& label,
                          const mcp::serverIdentity& server, const base::JSONArray& prompts) {
  std::vector<std::string> lines = {
      "nimbrel-cli prompt",
      "",
      "MCP prompts: messages a server builds from arguments.",
      "",
      "Usage:",
      "  nimbrel-cli prompt --help [--server <name> | --stdio '<command>' | --jsonrpc-url <url>]",
      "  nimbrel-cli prompt list",
      "  nimbrel-cli prompt <prompt-name> --help",
      "  nimbrel-cli prompt get <prompt-name> --input '<json>'",
      "",
  };
  appendServerBlock(lines, server, io);
  std::vector<mcp::promptEntry> entries;
  for (const base::JSONValue& item : prompts) entries.push_back(mcp::describePrompt(item));
  // Prompts are listed by name, unlike resources, which keep the server's order. The stable sort
  // leaves prompts of the same name in the order the server sent them.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const auto& a, const auto& b) { return a.name < b.name; });
  lines.push_back(listHeading("Prompts", label, entries.empty()));
  for (const auto& prompt : entries) {
    lines.push_back(
        entryLine(prompt.name, !prompt.description.empty() ? prompt.description : prompt.title));
  }
  // The leading blank line closes the prompt listing, so "More:" is not taken for an entry.
  lines.insert(lines.end(), {"", "More:", "  nimbrel-cli prompt <prompt-name> --help"});
  printLines(io, lines);
}

void printPromptHelp(const base::Streams& io, const std::string& label,
                     const mcp::promptEntry& prompt) {
  std::string name = oneLine(prompt.name);
  // Only printable is applied, not oneLine, so a description of several paragraphs keeps its line
  // breaks on this screen.
  std::string description = base::trim(base::printable(prompt.description));
  if (description.empty()) description = "MCP prompt.";
  std::vector<std::string> lines = {
      "nimbrel-cli prompt " + name, "", description, "", "Server: " + label,
      "Prompt name: " + name};
  if (!prompt.title.empty()) lines.push_back("Title: " + oneLine(prompt.title));
  lines.insert(lines.end(), {"", "Arguments (strings):"});
  for (const auto& argument : prompt.arguments) {
    std::string text = base::format("  - %s (%s)", oneLine(argument.name),
                                    argument.required ? "required" : "optional");
    // A blank description is skipped so that the line does not end in a bare dash.
    if (!base::isBlank(argument.description)) text += " — " + oneLine(argument.description);
    lines.push_back(std::move(text));
  }
  if (prompt.arguments.empty()) lines.emplace_back("  - none");
  lines.insert(
      lines.end(),
      {"", "Usage:",
       base::format("  nimbrel-cli prompt get %s --input '{\"<argument>\":\"<text>\"}'", name)});
  printLines(io, lines);
}

}  // namespace nimbrel::cli
