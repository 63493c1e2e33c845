// Help screens built from the live tool list.
#pragma once

#include <string>
#include <vector>

#include "base/output.h"
#include "cli/command_line.h"
#include "mcp/session.h"
#include "mcp/tools.h"

namespace nimbrel::cli {

base::Status printMainHelp(const commandLine& cl, const base::Streams& io);
// The main help's tool block; `mcp` is set when the tools came from an MCP server.
std::vector<std::string> remoteToolHelpBlock(const commandLine& cl, const base::Streams& io,
                                             bool* mcp = nullptr);
// `server` is empty in plain mode, which keeps the screen as it always was.
void printRemoteToolGroupHelp(const base::Streams& io, const std::string& url,
                              std::vector<mcp::toolDefinition> tools,
                              const mcp::serverIdentity& server = {});
void printRemoteToolHelp(const base::Streams& io, const std::string& url,
                         const mcp::toolDefinition& tool);

// The lines, each with a line feed, in one write.
void printLines(const base::Streams& io, const std::vector<std::string>& lines);

}  // namespace nimbrel::cli
