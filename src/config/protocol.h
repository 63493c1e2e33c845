// Which wire protocol the tool commands speak: the gateway's plain JSON-RPC, the MCP
// Streamable HTTP session, or plain first with a switch to MCP when the server asks for it.
#pragma once

#include <string_view>

#include "base/error.h"

namespace nimbrel::config {

enum class protocolChoice { plain, mcp, automatic };

// The --protocol value, then NIMBREL_PROTOCOL, then automatic; blank counts as absent.
base::Result<protocolChoice> resolveProtocol(std::string_view flagValue);
std::string_view protocolName(protocolChoice choice);

}  // namespace nimbrel::config
