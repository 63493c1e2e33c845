/*
 * Builds each help screen as a list of lines and hands it to printLines. The main help looks up
 * the endpoint and asks it for its tools, and when either step fails it shows the reason in place
 * of the list, so the rest of the screen still appears. The group and single-tool screens do no
 * fetching: their callers pass in the tools. Tool lists are sorted by name before they are shown,
 * and the first sorted name serves as the example command.
 */
#include "cli/help_screens.h"

#include <algorithm>
#include <iterator>

#include "base/printable.h"
#include "base/text.h"
#include "cli/mcp_help.h"
#include "cli/schema_summary.h"
#include "cli/tool_backend.h"
#include "cli/tool_command.h"
#include "config/bearer_token.h"
#include "config/endpoints.h"

namespace nimbrel::cli {
namespace {

// std::string compares through char_traits<char>, i.e. as unsigned bytes.
void sortTools(std::vector<mcp::toolDefinition>& tools) {
  // Stable, so tools that share a name stay in the order received. Byte order puts "Zed" before
  // "alpha".
  std::stable_sort(tools.begin(), tools.end(),
                   [](const auto& a, const auto& b) { return a.Name < b.Name; });
}

std::string toolLine(const mcp::toolDefinition& tool) {
  // Only the ends are trimmed. A line feed inside a description survives and continues the text at
  // the left margin of the next line.
  std::string description = base::trim(tool.Description);
  if (description.empty()) return "  " + tool.Name;
  return "  " + tool.Name + "  " + description;
}

}  // namespace

void printLines(const base::Streams& io, const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  io.out.write(text);
}

base::Status printMainHelp(const commandLine& cl, const base::Streams& io) {
  bool mcp = false;
  // Fetched before the fixed lines are put together, because whether the server speaks MCP decides
  // if the resource and prompt groups are listed below.
  std::vector<std::string> toolBlock = remoteToolHelpBlock(cl, io, &mcp);
  std::vector<std::string> lines = {
      "nimbrel-cli",
      "",
      "Usage:",
      "  nimbrel-cli --help",
      "  nimbrel-cli auth login|status|logout",
      "  nimbrel-cli tool --help [--jsonrpc-url <url>]",
      "  nimbrel-cli tool <tool-name> --help [--jsonrpc-url <url>]",
      "  nimbrel-cli tool <tool-name> --input '<json>' [--jsonrpc-url <url>]",
      "  nimbrel-cli tool <tool-name> --input-file <path> [--jsonrpc-url <url>] "
      "[--bearer-token-file <path>]",
      "  cat payload.json | nimbrel-cli tool <tool-name> [--jsonrpc-url <url>]",
      "",
      "Groups:",
      "  auth  Manage OAuth PAT login and local auth status.",
      "  tool  Dynamic MCP tool proxy backed by JSON-RPC tools/list and tools/call.",
  };
  if (mcp) {
    lines.insert(lines.end(),
                 {"  resource  MCP resources: list, templates, read (nimbrel-cli resource --help).",
                  "  prompt  MCP prompts: list, get (nimbrel-cli prompt --help)."});
  }
  lines.insert(lines.end(), {"", "Dynamic tools:"});
  std::ranges::move(toolBlock, std::back_inserter(lines));
  lines.insert(lines.end(), {
                                "",
                                "Auth:",
                                "  nimbrel-cli auth login    Open OAuth PAT login and save "
                                "oauth.pat_token locally.",
                                "  nimbrel-cli auth status   Show local PAT login state without "
                                "printing the token.",
                                "  nimbrel-cli auth logout   Remove the local PAT from settings.",
                                "",
                                "Environment:",
                                "  NIMBREL_JSONRPC_URL   JSON-RPC endpoint override.",
                                "  NIMBREL_BEARER_TOKEN  Direct bearer token override.",
                                "  NIMBREL_PAT_TOKEN     PAT token override.",
                            });
  printLines(io, lines);
  // Success even when no tools could be loaded, since the failure is already part of the screen.
  return {};
}

// Returns lines in every case and never an error. The two failure forms differ: without an
// endpoint there is no address to show, while a failed listing names the one that was tried.
std::vector<std::string> remoteToolHelpBlock(const commandLine& cl, const base::Streams& io,
                                             bool* mcp) {
  auto endpoint = resolveToolEndpoint(cl, io);
  if (!endpoint) {
    return {"  Remote tools were not loaded: " + endpoint.error().message(),
            "  To list dynamic tools, run: nimbrel-cli tool --help"};
  }
  const std::string url = targetLabel(*endpoint);
  mcp::serverIdentity server;
  auto tools = listTools(*endpoint, io, &server);
  if (!tools) {
    return {"  Remote tools were not loaded from " + url + ": " + tools.error().message(),
            "  To retry directly, run: nimbrel-cli tool --help"};
  }
  // Set only once the listing has succeeded. After a failure the caller's variable keeps its
  // value, which is false in printMainHelp, so the MCP groups stay hidden.
  if (mcp != nullptr) *mcp = endpoint->protocol == config::protocolChoice::mcp;
  sortTools(*tools);
  std::vector<std::string> lines = {
      "  nimbrel-cli tool --help  List dynamic tools from tools/list."};
  std::ranges::move(serverLines(server, io.out.isTerminal(), "  "), std::back_inserter(lines));
  lines.push_back("  Remote tools from " + url + ":");
  for (const auto& tool : *tools) lines.push_back(toolLine(tool));
  // Relies on the sort above for a predictable example, and on the check because front() of an
  // empty list is undefined.
  if (!tools->empty()) lines.push_back("  nimbrel-cli tool " + tools->front().Name + " --help");
  return lines;
}

// Takes the tools by value, so sorting them here leaves the caller's list in its own order.
void printRemoteToolGroupHelp(const base::Streams& io, const std::string& url,
                              std::vector<mcp::toolDefinition> tools,
                              const mcp::serverIdentity& server) {
  sortTools(tools);
  std::vector<std::string> lines = {
      "nimbrel-cli tool",
      "",
      "Dynamic JSON-RPC tool proxy.",
      "",
      "Usage:",
      "  nimbrel-cli tool --help [--jsonrpc-url <url>]",
      "  nimbrel-cli tool <tool-name> --help [--jsonrpc-url <url>]",
      "  nimbrel-cli tool <tool-name> --input '<json>' [--jsonrpc-url <url>]",
      "  cat payload.json | nimbrel-cli tool <tool-name> [--jsonrpc-url <url>]",
      "",
  };
  appendServerBlock(lines, server, io);
  lines.push_back("Remote tools from " + url + ":");
  for (const auto& tool : tools) lines.push_back(toolLine(tool));
  lines.insert(lines.end(), {"", "More:", "  nimbrel-cli tool <tool-name> --help"});
  if (!tools.empty()) lines.push_back("  nimbrel-cli tool " + tools.front().Name + " --help");
  printLines(io, lines);
}

void printRemoteToolHelp(const base::Streams& io, const std::string& url,
                         const mcp::toolDefinition& tool) {
  std::string description = base::trim(tool.Description);
  // Stands in when the description is empty or only white space, so the screen has no gap under
  // its heading.
  if (description.empty()) description = "Remote JSON-RPC tool.";
  std::vector<std::string> lines = {
      "nimbrel-cli tool " + tool.Name, "", description, "", "JSON-RPC URL: " + url,
      "Tool name: " + tool.Name,
  };
  // Added after the fixed lines because the title is optional; a tool without one gets no "Title:"
  // line.
  if (!tool.title.empty()) lines.push_back("Title: " + oneLine(tool.title));
  lines.insert(lines.end(), {"", "Input schema:"});
  for (auto& line : formatSchemaForHelp(tool.InputSchema)) lines.push_back("  " + line);
  // Whatever mcpToolLines returns goes last, below the schema; for the plain tools in the tests it
  // adds nothing.
  std::ranges::move(mcpToolLines(tool), std::back_inserter(lines));
  printLines(io, lines);
}

}  // namespace nimbrel::cli
