// Resources, prompts and tool results through the built binary against the sandbox's MCP mode:
// paging, exit statuses, the output-schema check, files written, limits and help screens.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "harness.h"
#include "support/files.h"

namespace nimbrel::e2e {
namespace {

// Each sandbox has its own URL, so output from two of them can be compared only after the URL is
// masked. Each pass searches again from the start of the text, which ends because the replacement
// does not contain the URL. The URL must not be empty: an empty string is found at 0 every time,
// and the loop would never finish.
std::string withoutURL(std::string text, const Sandbox& sandbox) {
  const std::string url = sandbox.mcpURL();
  for (auto at = text.find(url); at != std::string::npos; at = text.find(url)) {
    text.replace(at, url.size(), "URL");
  }
  return text;
}

// GoogleTest builds a new fixture object for each TEST_F, so home_ is fresh for each test but
// shared by the runs within one. Anything a run leaves in its home is there for the next run of
// the same test.
class MCPResources : public ::testing::Test {
 protected:
  // Against the sandbox's MCP endpoint unless the arguments name another.
  RunResult run(std::vector<std::string> args, const Sandbox& sandbox) {
    // The flag is recognised only as a separate argument. It is appended at the end, so it also
    // follows --help and the other flags of a row. A test that names its own URL, as the gateway
    // call below does, keeps that one.
    if (std::find(args.begin(), args.end(), "--jsonrpc-url") == args.end()) {
      args.insert(args.end(), {"--jsonrpc-url", sandbox.mcpURL()});
    }
    return runCLIAt(home_.path(), std::move(args));
  }

  // For runs that must fail outright: status 1 and nothing on stdout. The checks are EXPECT
  // because an ASSERT cannot be used in a function that returns a value, so the message is still
  // returned and compared after a check here has failed. Tool results that end with status 2 print
  // a document and do not fit this helper.
  static std::string failure(const RunResult& r) {
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_EQ(r.out, "");
    return failureMessageOf(r);
  }

  TempDir home_;
};

TEST_F(MCPResources, EveryListPagesAndStopsAtARepeatedCursor) {
  struct row {
    std::vector<std::string> args;
    // Serves twice: as the trace label, and as the start of the expected message about a repeated
    // cursor.
    std::string method;
    std::string member;  // of data; "" for a help screen
  } rows[] = {
      {{"resource", "list"}, "resources/list", "resources"},
      {{"resource", "templates"}, "resources/templates/list", "resourceTemplates"},
      {{"prompt", "list"}, "prompts/list", "prompts"},
      {{"tool", "--help", "--protocol", "mcp"}, "tools/list", ""},
  };
  // The three servers differ only in their paging flags and are shared by the rows, so a
  // difference in output comes from paging and not from what is served.
  Sandbox whole({"--mcp"});
  Sandbox paged({"--mcp", "--page-size", "1"});
  Sandbox repeating({"--mcp", "--page-size", "1", "--repeat-cursor"});
  for (const auto& r : rows) {
    SCOPED_TRACE(r.method);
    RunResult all = run(r.args, whole);
    RunResult pages = run(r.args, paged);
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(pages.status, 0) << pages.err;
    // One item a page: the same document as one page holding them all.
    EXPECT_EQ(withoutURL(pages.out, paged), withoutURL(all.out, whole));
    // With fewer than two items, a page size of 1 would give a single page too, and the comparison
    // above would prove nothing about paging. The tool row is a help screen with no document to
    // look into, so it is skipped.
    if (!r.member.empty()) {
      EXPECT_GE(documentOf(all).find("data")->find(r.member)->asArray().size(), 2u) << all.out;
    }
    // Without a check for repeats the client would ask for the same page for ever. The message has
    // to name the list method, the server and the cursor, for example resources/list, the
    // sandbox's URL and "page-1".
    RunResult looping = run(r.args, repeating);
    EXPECT_NE(failure(looping).find(r.method + " from " + repeating.mcpURL() +
                                    " repeated the cursor \"page-1\""),
              std::string::npos)
        << looping.err;
  }
}

TEST_F(MCPResources, ToolResultsThatFailExitTwoInMCPModeOnly) {
  Sandbox sandbox({"--mcp"});
  struct row {
    const char* tool;
    // 2 means that the tool ran but its result counts as a failure. 1, which failure() expects, is
    // for runs that yield no document at all.
    int status;
    std::string error;  // the document's "error" member, "" when it has none
  } rows[] = {
      {"failing", 2, ""},
      {"shapeless", 2,
       "tool shapeless declares an outputSchema but its result has no structuredContent"},
      {"shaped", 0, ""},
      {"echo", 0, ""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.tool);
    RunResult call = run({"tool", r.tool, "--input", "{}", "--protocol", "mcp"}, sandbox);
    // Even with status 2 the document goes to stdout and stderr stays empty, so a script can read
    // the result in both cases.
    EXPECT_EQ(call.status, r.status) << call.err;
    EXPECT_EQ(call.err, "");
    auto doc = documentOf(call);
    ASSERT_TRUE(doc.isObject()) << call.out;
    EXPECT_EQ(doc.find("success")->asBool(), r.status == 0);
    // A missing member gives a null pointer, which is compared as "". The row "failing" therefore
    // expects no error text although its success is false, while "shapeless" expects the client's
    // own message about the schema.
    const std::string* error = doc.findString("error");
    EXPECT_EQ(error ? *error : "", r.error);
  }
  // The gateway's own failing tool keeps the status it always had.
  Sandbox gateway({"--token", "pat_ok"});
  // The URL is given here so that run() does not add the MCP one. There is no --protocol either,
  // so the gateway is called without asking for MCP.
  RunResult plain = run({"tool", "fail", "--input", "{}", "--jsonrpc-url", gateway.gatewayURL(),
                         "--bearer-token", "pat_ok"},
                        gateway);
  EXPECT_EQ(plain.status, 0) << plain.err;
  // The contrast with the rows above: success stays true and the status 0 although raw_result says
  // isError. The tool's own verdict can be read only from raw_result.
  EXPECT_TRUE(documentOf(plain).find("success")->asBool());
  EXPECT_TRUE(documentOf(plain).find("raw_result")->find("isError")->asBool());
}

TEST_F(MCPResources, ReadWritesFilesOnlyWhereAsked) {
  Sandbox sandbox({"--mcp"});
  TempDir dir;
  std::string file = dir.file("readme.md");

  RunResult first = run({"resource", "read", "sandbox://notes/readme", "--output", file}, sandbox);
  ASSERT_EQ(first.status, 0) << first.err;
  // This first copy is the reference for the rest of the test: its length is the expected size
  // below, and --force has to bring the same text back.
  std::string text = support::readText(file);
  EXPECT_FALSE(text.empty());
  // The file may be read and written by its owner and by nobody else.
  EXPECT_EQ(support::modeOf(file), 0600);
  auto doc = documentOf(first);
  // The whole of data is compared as text, so an extra member or another member order fails too.
  // The path is pasted into the JSON unescaped, which needs a temporary path without quotes or
  // backslashes.
  EXPECT_EQ(base::writeCompactJSON(*doc.find("data")),
            R"({"file":")" + file + R"(","mime_type":"text/markdown","size":)" +
                std::to_string(text.size()) + R"(,"uri":"sandbox://notes/readme"})");

  // Different text is put in place so that a refused write can be told from one that quietly wrote
  // the same content again.
  support::writeText(file, "mine");
  EXPECT_EQ(failure(run({"resource", "read", "sandbox://notes/readme", "--output", file}, sandbox)),
            "--output " + file + " exists; --force replaces it");
  EXPECT_EQ(support::readText(file), "mine");
  RunResult forced =
      run({"resource", "read", "sandbox://notes/readme", "--output", file, "--force"}, sandbox);
  ASSERT_EQ(forced.status, 0) << forced.err;
  EXPECT_EQ(support::readText(file), text);

  // One file cannot hold two contents, so the command refuses instead of choosing one or joining
  // them. The check after it makes sure that no partial file is left behind.
  EXPECT_EQ(failure(run({"resource", "read", "sandbox://notes/pair", "--output", dir.file("pair")},
                        sandbox)),
            "--output takes one content; sandbox://notes/pair returned 2");
  EXPECT_FALSE(support::exists(dir.file("pair")));

  // Every binary block of a tool result, each in a file of its own.
  RunResult picture = run({"tool", "picture", "--input", "{}", "--protocol", "mcp",
                           "--save-content", dir.file("saved")},
                          sandbox);
  ASSERT_EQ(picture.status, 0) << picture.err;
  std::string saved;
  // The document is held in a variable because the loop walks an array inside it. Before C++23, a
  // temporary in the loop's range expression would be destroyed before the first pass.
  auto pictureDoc = documentOf(picture);
  // The paths are joined in the order listed, each followed by a space, so one comparison checks
  // the number, names and order of the files. Three are expected, numbered from 0, with an
  // extension that fits the kind of content.
  for (const auto& entry : pictureDoc.find("meta")->find("saved")->asArray()) {
    saved += *entry.findString("path") + " ";
    EXPECT_EQ(support::modeOf(*entry.findString("path")), 0600);
  }
  EXPECT_EQ(saved, dir.file("saved/content-0.png") + " " + dir.file("saved/content-1.wav") + " " +
                       dir.file("saved/content-2.png") + " ");

  // A folder that cannot be made fails before the tool runs, not after its result is in.
  support::writeText(dir.file("taken"), "a file");
  std::string error = failure(run({"tool", "picture", "--input", "{}", "--protocol", "mcp",
                                   "--save-content", dir.file("taken")},
                                  sandbox));
  EXPECT_TRUE(error.starts_with("--save-content: ")) << error;
  // The sandbox's request log also holds the successful call made earlier in this test. One call
  // that names the tool is therefore the right total; a second would mean that the tool had run
  // before the folder was checked.
  auto requests = base::parseJSON(sandbox.get("/_sandbox/requests"));
  std::size_t calls = 0;
  for (const auto& r : requests->asArray()) {
    // The quotes are part of the search, so only a body with "picture" as a complete JSON string
    // counts.
    if (base::stringMember(r, "body").find("\"picture\"") != std::string::npos) ++calls;
  }
  EXPECT_EQ(calls, 1u);  // the first, successful one
}

TEST_F(MCPResources, FailuresNameWhatWentWrong) {
  Sandbox sandbox({"--mcp"});
  struct row {
    std::vector<std::string> args;
    std::string want;  // in the failure message
  } rows[] = {
      {{"resource", "read", "sandbox://nope"},
       "resource not found: sandbox://nope (JSON-RPC error -32002: "},
      {{"resource", "read", "sandbox://invalid/x"},
       "resource not found: sandbox://invalid/x (JSON-RPC error -32602: "},
      // Base64 past the reply limit: refused as it arrives, never held whole.
      {{"resource", "read", "sandbox://blob/huge"}, "exceeds the limit of 256 MiB"},
      {{"prompt", "get", "greet", "--input", R"({"name":42})"},
       R"(prompt argument "name" must be a string (MCP prompt arguments are text), found a number)"},
      {{"prompt", "get", "greet"}, "JSON-RPC error -32602: "},
      {{"resource", "list", "--protocol", "plain"},
       "resource commands speak MCP; --protocol plain is for the gateway"},
      {{"tool", "echo", "--input", "{}", "--log-level", "loud"},
       R"(invalid --log-level "loud": use debug, info, notice, warning, error, critical, alert or emergency)"},
      {{"prompt", "get"}, "prompt get needs a prompt name: nimbrel-cli prompt get <name>"},
      {{"resource", "read"}, "resource read needs a URI: nimbrel-cli resource read <uri>"},
  };
  for (const auto& r : rows) {
    // Each row has at least two arguments, but the ones that leave out a name or URI have no
    // third, hence the size check before args[2].
    SCOPED_TRACE(r.args[0] + " " + r.args[1] + " " + (r.args.size() > 2 ? r.args[2] : ""));
    // failure() also checks status 1 and an empty stdout for each row. Only part of the message is
    // compared, so wording that comes after it, such as the server's own text, may change.
    EXPECT_NE(failure(run(r.args, sandbox)).find(r.want), std::string::npos);
  }
}

TEST_F(MCPResources, LogLevelReachesServersThatLog) {
  Sandbox sandbox({"--mcp"});
  // The tool answers with the level the server was last given, or null when there was none.
  // Getting "debug" back shows that the level was set before the tool was called.
  RunResult r = run(
      {"tool", "log-level", "--input", "{}", "--protocol", "mcp", "--log-level", "debug"}, sandbox);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(base::writeCompactJSON(*documentOf(r).find("data")), R"({"level":"debug"})");
}

// The help screens only MCP servers have, whole, in one place. Piped, so the instructions are
// shown in full.
TEST_F(MCPResources, HelpScreensShowWhatTheServerSays) {
  Sandbox sandbox({"--mcp"});
  struct row {
    std::vector<std::string> args;
    std::string want;  // URL for the sandbox's MCP endpoint
  } rows[] = {
      {{"tool", "failing", "--help"}, R"(nimbrel-cli tool failing

Always answers a tool error.

JSON-RPC URL: URL
Tool name: failing
Title: Failing tool

Input schema:
  - no documented properties

Annotations (hints from the server, not guarantees):
  readOnlyHint: true
  destructiveHint: false
  idempotentHint: true
  openWorldHint: false
)"},
      // Hints the server left out show the MCP defaults, marked as such.
      {{"tool", "progress", "--help"}, R"(nimbrel-cli tool progress

Reports progress and a log message, then answers.

JSON-RPC URL: URL
Tool name: progress

Input schema:
  - steps (integer, optional) — Progress reports, 3 when absent.

Annotations (hints from the server, not guarantees):
  readOnlyHint: false (default)
  destructiveHint: true
  idempotentHint: false (default)
  openWorldHint: false
)"},
      {{"tool", "shaped", "--help"}, R"(nimbrel-cli tool shaped

Answers structured content that fits its output schema.

JSON-RPC URL: URL
Tool name: shaped

Input schema:
  - no documented properties

Output schema:
  - n (number, required) — A count.
)"},
      {{"prompt", "greet", "--help"}, R"(nimbrel-cli prompt greet

Asks the model to greet someone.

Server: URL
Prompt name: greet
Title: Greeting

Arguments (strings):
  - name (required)
  - tone (optional) — How the greeting should sound, such as warm or formal.

Usage:
  nimbrel-cli prompt get greet --input '{"<argument>":"<text>"}'
)"},
      {{"prompt", "--help"}, R"(nimbrel-cli prompt

MCP prompts: messages a server builds from arguments.

Usage:
  nimbrel-cli prompt --help [--server <name> | --stdio '<command>' | --jsonrpc-url <url>]
  nimbrel-cli prompt list
  nimbrel-cli prompt <prompt-name> --help
  nimbrel-cli prompt get <prompt-name> --input '<json>'

Server: nimbrel-sandbox 1.0.0
Instructions:
  nimbrel-sandbox is a local stand-in MCP server for trying out clients; nothing it serves is real data.
  Tools: the catalogue's tools (echo, sum, search_notes, two_texts, fail and blob, unless a tools file replaces them) answer at once.
  failing always reports a tool error; shaped answers structured content that fits its output schema, while shapeless declares the same schema and answers text only.
  picture answers an image, a sound, an embedded resource, a resource link and a text.
  log-level tells the level last set with logging/setLevel, or null when none was set.
  Over HTTP the tools progress, ping, sample, split, cut, linger and expire act out what a server may do inside an event stream; ping, sample and cut need the --sse switch.
  Resources: sandbox://notes/readme is markdown and sandbox://notes/logo.png a tiny PNG.
  sandbox://notes/pair reads as two contents, a text and a blob.
  sandbox://blob/huge is 300 MiB of bytes: read it only to test large replies.
  The template sandbox://notes/{id} reads any note by its number; sandbox://echo/{text} reads as its text.
  A URI under sandbox://invalid/ is refused as invalid params; any other unknown URI is not found.
  Prompts: greet takes a required name and an optional tone; plain takes no arguments.
  Every list is paged when the server was started with --page-size; send nextCursor back as the cursor.
  Log levels are the eight syslog names, debug through emergency.
  Everything lives in memory and is forgotten when the sandbox stops.

Prompts from URL:
  greet  Asks the model to greet someone.
  plain  A fixed conversation opener that takes no arguments.

More:
  nimbrel-cli prompt <prompt-name> --help
)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.args[0] + " " + r.args[1]);
    // The rows are const, so the arguments are copied before the protocol is added. The rows leave
    // it out to stay short.
    std::vector<std::string> args = r.args;
    args.insert(args.end(), {"--protocol", "mcp"});
    RunResult help = run(args, sandbox);
    ASSERT_EQ(help.status, 0) << help.err;
    // The whole screen is compared, blank lines and spacing included. A change to the sandbox's
    // instructions or prompts, or to the help layout, has to be repeated in the text above.
    EXPECT_EQ(withoutURL(help.out, sandbox), r.want);
    EXPECT_EQ(help.err, "");
  }
  // The main help of an MCP server names the groups only MCP has and what the server says.
  RunResult main = run({"--help", "--protocol", "mcp"}, sandbox);
  ASSERT_EQ(main.status, 0) << main.err;
  // The pieces begin with a line break to pin where a line starts. Those that span several lines
  // also pin their order: the last line of the instructions must be followed directly by the
  // remote tools.
  for (const char* line :
       {"\n  resource  MCP resources: list, templates, read (nimbrel-cli resource --help).\n"
        "  prompt  MCP prompts: list, get (nimbrel-cli prompt --help).\n",
        "\n  Server: nimbrel-sandbox 1.0.0\n  Instructions:\n    nimbrel-sandbox is a local",
        "\n    Everything lives in memory and is forgotten when the sandbox stops.\n"
        "  Remote tools from "}) {
    EXPECT_NE(main.out.find(line), std::string::npos) << line << "\n" << main.out;
  }
  // resource --help names every resource and template by its URI; the whole-text rows above
  // already pin the layout.
  RunResult resources = run({"resource", "--help"}, sandbox);
  ASSERT_EQ(resources.status, 0) << resources.err;
  // Names are checked up to the dash that leads into the description, so descriptions can be
  // reworded without touching this test.
  for (const char* line : {"\nResources from ", "\n  sandbox://notes/readme  Read me — ",
                           "\n  sandbox://blob/huge  Huge blob — ", "\nResource templates from ",
                           "\n  sandbox://notes/{id}  note by id\n"}) {
    EXPECT_NE(resources.out.find(line), std::string::npos) << line << "\n" << resources.out;
  }
}

}  // namespace
}  // namespace nimbrel::e2e
