// Help screens built from the live tool list.
#pragma once

#include <string>
#include <vector>

#include "base/output.h"
#include "cli/command_line.h"
#include "jsonrpc/tool_catalogue.h"

namespace nimbrel::cli {

base::Status printMainHelp(const commandLine& cl, const base::Streams& io);
std::vector<std::string> remoteToolHelpBlock(const commandLine& cl, const base::Streams& io);
void printRemoteToolGroupHelp(const base::Streams& io, const std::string& url,
                              std::vector<jsonrpc::JSONRPCToolDefinition> tools);
void printRemoteToolHelp(const base::Streams& io, const std::string& url,
                         const jsonrpc::JSONRPCToolDefinition& tool);

}  // namespace nimbrel::cli
