// One line per top-level property of a tool's input schema.
#pragma once

#include <string>
#include <vector>

#include "jsonrpc/tool_catalogue.h"

namespace nimbrel::cli {

std::vector<std::string> formatSchemaForHelp(const jsonrpc::JSONSchema& schema);
std::string describeEnum(const jsonrpc::JSONSchema& schema);

}  // namespace nimbrel::cli
