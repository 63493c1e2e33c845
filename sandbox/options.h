// Command line of nimbrel-sandbox.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::sandbox {

// How a client finds the authorization server.
enum class Discovery {
  ProtectedResource,  // RFC 9728 metadata names the issuer under /as
  Root20250326,       // no resource metadata; issuer, metadata and endpoints at the origin
  Defaults20250326,   // as Root20250326 but no metadata at all: the client must guess the paths
};

// The iss parameter (RFC 9207) of redirects back to the client.
enum class IssParameter { Unsupported, Right, Wrong, Missing };

struct StaticClient {
  std::string id;
  std::string secret;  // empty: a public client
};

// The MCP endpoint's behaviour (--mcp and the switches that go with it).
struct MCPOptions {
  bool enabled = false;
  bool sse = false;             // replies to requests as event streams instead of JSON
  int pageSize = 0;             // page size of every list (also on stdio); 0: one page
  bool repeatCursor = false;    // every page names the same next cursor
  bool checkAccept = true;      // off: a request without a session gets the session error first
  std::string protocolVersion;  // answered to initialize whatever was asked
  std::string missingSessionMessage;  // replaces the 400 text for a request without a session
  bool oauth = false;                 // protected by the sandbox's own authorization server
  int tokenLifetimeSeconds = 3600;    // of the access tokens it issues
  bool issueClientSecrets = false;    // registered clients get a secret even when they ask for none
  std::string stepUpScope;            // tools/call needs a token with this scope as well
  std::vector<StaticClient> staticClients;
  bool registration = true;
  std::vector<std::string> authMethods;  // the only token endpoint methods; empty: any
  IssParameter issParameter = IssParameter::Unsupported;
  Discovery discovery = Discovery::ProtectedResource;
  bool clientMetadataDocuments = false;  // a URL client_id names its metadata document
  int cutStreamAfter = 0;   // a tools/call stream ends after this many events, before its answer
  int retryMs = -1;         // sent as the cut stream's retry field; -1: none
  bool cutResumed = false;  // a resumed stream ends again, still without the answer
  bool refuseGet = false;   // GET is answered 405: no resumption, no standalone stream
};

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port
  std::vector<std::string> tokens;
  std::string toolsFile;
  std::string tlsCert;
  std::string tlsKey;
  bool autoApprove = false;
  int delayMs = 0;
  bool help = false;
  bool stdio = false;   // an MCP server on standard input and output instead of HTTP
  std::string logFile;  // the MCP log is also appended here, one JSON object a line
  MCPOptions mcp;
};

// Arguments after the program name. Flags take their value as the next word or after "=".
base::Result<Options> parseOptions(const std::vector<std::string>& args);

// "HOST:PORT" or "[V6HOST]:PORT".
base::Status parseListenAddress(const std::string& text, std::string& host, int& port);

extern const char* const usageText;
// What the less obvious switches do, shown under the usage by --help.
extern const char* const optionsText;

}  // namespace nimbrel::sandbox
