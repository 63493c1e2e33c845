/*
 * Turns the protocol flag or its environment variable into a protocolChoice, and a choice back
 * into its word. Words must match exactly, so "MCP" is an error.
 */
#include "config/protocol.h"

#include "base/format.h"
#include "config/endpoints.h"

namespace nimbrel::config {

base::Result<protocolChoice> resolveProtocol(std::string_view flagValue) {
  std::string value = firstNonEmpty({flagValue, envValue("NIMBREL_PROTOCOL")});
  if (value.empty() || value == "auto") return protocolChoice::automatic;
  if (value == "plain") return protocolChoice::plain;
  if (value == "mcp") return protocolChoice::mcp;
  return base::fail("unsupported protocol: %s. Expected plain, mcp or auto.", value);
}

std::string_view protocolName(protocolChoice choice) {
  switch (choice) {
    case protocolChoice::plain:
      return "plain";
    case protocolChoice::mcp:
      return "mcp";
    case protocolChoice::automatic:
      break;
  }
  // Reached for automatic, and for a number outside the enum.
  return "auto";
}

}  // namespace nimbrel::config
