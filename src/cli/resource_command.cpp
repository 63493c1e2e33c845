/*
 * Turns the arguments of the resource group into checked options, then fetches from an MCP server
 * and prints a help screen or one result document. readResourceOptions runs first: it narrows the
 * subcommand to an empty string or a known word, and resolves the target. runResource depends on
 * that narrowing, since whatever is neither empty nor "read" goes to the listing. The target
 * travels by mutable reference through the session call, and the document's meta is built from it
 * afterwards. Errors return as values before anything is printed.
 */
#include "cli/resource_command.h"

#include "base/format.h"
#include "base/text.h"
#include "cli/documents.h"
#include "cli/mcp_help.h"
#include "cli/saved_content.h"
#include "cli/target_meta.h"
#include "mcp/resource_contents.h"
#include "mcp/resources.h"

namespace nimbrel::cli {
namespace {

// The member name has two jobs: it picks which list is requested and it is the key that holds the
// items in the printed data.
base::Status printList(resourceOptions& options, const base::Streams& io, std::string_view member) {
  bool templates = member == "resourceTemplates";
  auto items = fromMCP<base::JSONArray>(
      options.target, io, templates ? mcp::listMCPResourceTemplates : mcp::listMCPResources);
  if (!items) return std::unexpected(items.error());
  // Built after the fetch because the call above had mutable access to the target, and meta
  // reports fields of it such as the spoken version.
  base::JSONObject meta = mcpCommandMeta(options.target, "resource",
                                         templates ? "resource templates" : "resource list");
  printResultDocument(io.out,
                      successDocument(base::JSONObject{{std::string(member), std::move(*items)}},
                                      {{"meta", std::move(meta)}}));
  return {};
}

// Both lists come from one session, so the server is reached once for the whole screen.
base::Status printHelp(resourceOptions& options, const base::Streams& io) {
  // Declared outside the callback so that they outlive the session and can be printed after it has
  // ended.
  base::JSONArray resources, templates;
  mcp::serverIdentity server;
  auto status = withMCP(
      options.target, io,
      [&](mcp::mcpSession& session) -> base::Status {
        auto listed = mcp::listMCPResources(session);
        if (!listed) return std::unexpected(listed.error());
        resources = std::move(*listed);
        auto patterns = mcp::listMCPResourceTemplates(session);
        if (!patterns) return std::unexpected(patterns.error());
        templates = std::move(*patterns);
        return {};
      },
      &server);
  // If either listing failed, the screen is not printed, so a half-filled list never looks like a
  // complete one.
  if (!status) return status;
  printResourceHelp(io, targetLabel(options.target), server, resources, templates);
  return {};
}

// Text stays text; a blob is described by its size, its bytes staying base64 in raw_result.
base::JSONValue contentsData(const jsonrpc::JSONRPCResult& result,
                             const std::vector<mcp::resourceContent>& contents) {
  // Needs a result that readResourceContents has accepted. Items are paired by index, so
  // contents[i] must describe entry i of the reply's own array.
  base::JSONArray out;
  // Neither the lookup nor the array access is checked here, which is why the caller parses the
  // reply first.
  const auto& raw = result->find("contents")->asArray();
  for (std::size_t i = 0; i < contents.size(); ++i) {
    const mcp::resourceContent& content = contents[i];
    // The key is present even without a type: an empty mimeType is written as null.
    base::JSONObject item{
        {"mimeType",
         content.mimeType.empty() ? base::JSONValue() : base::JSONValue(content.mimeType)},
        {"uri", content.uri}};
    if (content.isBlob) {
      item.emplace("size", base::jsonInteger(static_cast<long long>(content.bytes.size())));
    } else {
      // A view into the reply: a text resource can be large.
      item.emplace("text",
                   base::JSONValue::shared(jsonrpc::JSONRPCResult(result, raw[i].find("text"))));
    }
    out.push_back(std::move(item));
  }
  return base::JSONObject{{"contents", std::move(out)}};
}

// Without an output path the contents go into the document together with the raw reply; with one,
// the bytes go to the file and the document only describes it.
base::Status readResource(resourceOptions& options, const base::Streams& io) {
  auto read = fromMCP<jsonrpc::JSONRPCResult>(options.target, io, [&](mcp::mcpSession& session) {
    return mcp::readMCPResource(session, options.uri);
  });
  if (!read) return std::unexpected(read.error());
  const jsonrpc::JSONRPCResult& result = *read;
  auto contents = mcp::readResourceContents(*result);
  if (!contents) return std::unexpected(contents.error());
  base::JSONObject meta = mcpCommandMeta(options.target, "resource", "resource read");
  meta.emplace("uri", options.uri);
  if (options.output.empty()) {
    printResultDocument(io.out, successDocument(contentsData(result, *contents),
                                                {{"meta", std::move(meta)},
                                                 {"raw_result", base::JSONValue::shared(result)}}));
    return {};
  }
  // One path can hold one content, so a reply with zero or two entries fails here, before the file
  // is touched.
  if (contents->size() != 1) {
    return base::fail("--output takes one content; %s returned %d", options.uri, contents->size());
  }
  const mcp::resourceContent& content = contents->front();
  const std::string& bytes = content.isBlob ? content.bytes : content.text;
  // The file is written before the document is printed, so a document that names a file means the
  // write succeeded.
  if (auto written = writeOutputFile(options.output, bytes, options.force); !written) {
    return written;
  }
  // The size counts bytes written, not characters: a text of one two-byte UTF-8 letter gives 2.
  base::JSONObject data{{"file", options.output},
                        {"mime_type", content.mimeType.empty() ? base::JSONValue()
                                                               : base::JSONValue(content.mimeType)},
                        {"size", base::jsonInteger(static_cast<long long>(bytes.size()))},
                        {"uri", content.uri}};
  printResultDocument(io.out, successDocument(std::move(data), {{"meta", std::move(meta)}}));
  return {};
}

}  // namespace

// Usage mistakes in the subcommand and its flags are reported before the target is resolved.
base::Result<resourceOptions> readResourceOptions(const commandLine& cl, const base::Streams& io) {
  resourceOptions options;
  options.subcommand = cl.args.size() > 1 ? cl.args[1] : "";
  // Help wins over any other word, so `resource bogus --help` shows the screen and not the unknown
  // command error.
  if (options.subcommand == "help" || hasFlag(cl, "help")) options.subcommand.clear();
  if (!options.subcommand.empty() && options.subcommand != "list" &&
      options.subcommand != "templates" && options.subcommand != "read") {
    return base::fail(
        "unknown resource command: %s. Use `nimbrel-cli resource --help` to list the "
        "resources, then `nimbrel-cli resource read <uri>`",
        options.subcommand);
  }
  // These fields belong to read; for the other subcommands they keep their defaults.
  if (options.subcommand == "read") {
    options.uri = cl.args.size() > 2 ? cl.args[2] : "";
    if (base::isBlank(options.uri)) {
      return base::fail("resource read needs a URI: nimbrel-cli resource read <uri>");
    }
    // An empty output means "print the contents" to readResource, so a flag given with an empty
    // value has to be refused here.
    if (hasFlag(cl, "output")) {
      options.output = getFlag(cl, "output");
      if (options.output.empty()) return base::fail("--output needs a file path");
    }
    options.force = hasFlag(cl, "force");
    if (options.force && options.output.empty()) return base::fail("--force goes with --output");
  }
  // Passing the group name makes the resolver settle on MCP and refuse the plain protocol.
  auto target = resolveToolEndpoint(cl, io, "resource");
  if (!target) return std::unexpected(target.error());
  options.target = std::move(*target);
  return options;
}

base::Result<int> runResource(resourceOptions& options, const base::Streams& io) {
  base::Status status;
  if (options.subcommand.empty()) {
    status = printHelp(options, io);
  } else if (options.subcommand == "read") {
    status = readResource(options, io);
  } else {
    // Only "list" and "templates" can arrive here after the check in readResourceOptions.
    status = printList(options, io,
                       options.subcommand == "templates" ? "resourceTemplates" : "resources");
  }
  if (!status) return std::unexpected(status.error());
  return kExitSuccess;
}

}  // namespace nimbrel::cli
