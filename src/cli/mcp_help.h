// Help screens that only MCP servers have: what a server says about itself, its resources and
// its prompts, and the MCP members of a tool.
#pragma once

#include <string>
#include <vector>

#include "base/json_value.h"
#include "base/output.h"
#include "mcp/prompts.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace nimbrel::cli {

// A terminal shows this much of a server's instructions; a pipe gets them whole.
inline constexpr std::size_t kInstructionLinesShown = 12;
inline constexpr std::size_t kInstructionBytesShown = 1200;

// A server's text as one line a terminal shows as text: escapes for control characters, spaces
// for line breaks and tabs.
std::string oneLine(std::string_view text);
// "Server: ..." and the instructions, each line indented by `indent`; nothing for an empty
// identity (plain mode).
std::vector<std::string> serverLines(const mcp::serverIdentity& server, bool terminal,
                                     const std::string& indent);
// serverLines and a blank line after them, for a screen's own top; nothing in plain mode.
void appendServerBlock(std::vector<std::string>& lines, const mcp::serverIdentity& server,
                       const base::Streams& io);
// Annotation and output schema lines of an MCP tool; nothing for a gateway tool.
std::vector<std::string> mcpToolLines(const mcp::toolDefinition& tool);

void printResourceHelp(const base::Streams& io, const std::string& label,
                       const mcp::serverIdentity& server, const base::JSONArray& resources,
                       const base::JSONArray& templates);
void printPromptGroupHelp(const base::Streams& io, const std::string& label,
                          const mcp::serverIdentity& server, const base::JSONArray& prompts);
void printPromptHelp(const base::Streams& io, const std::string& label,
                     const mcp::promptEntry& prompt);

}  // namespace nimbrel::cli
