// The tool group and the help screens, through the built binary and a scripted gateway.
#include <gtest/gtest.h>

#include <optional>

#include "base/json_reader.h"
#include "base/json_writer.h"
#include "fake_gateway.h"
#include "harness.h"
#include "support/loopback.h"

namespace nimbrel::e2e {
namespace {

// Most tests pass this as --bearer-token and run() looks for it in both output streams, so no
// expected output may contain this text.
const std::string kToken = "pat_e2e_secret_71";

// Fixture for the tests below: run() starts the built binary once and applies the checks every run
// must meet, and failure() turns a failed run into the one string a test compares. GoogleTest
// builds a new fixture for each test, so no test sees another's home directory.
class ToolCommand : public ::testing::Test {
 protected:
  // Leaving stdinText out gives the program the null device, which differs from piping blank text.
  // The checks inside are non-fatal, so the result still reaches the caller and its own
  // expectations run too.
  RunResult run(std::vector<std::string> args, std::optional<std::string> stdinText = {}) {
    RunOptions options;
    options.args = std::move(args);
    options.env = cleanEnv(home_.path());
    options.stdinText = std::move(stdinText);
    options.deadline = std::chrono::milliseconds(30000);
    RunResult result = runCLI(options);
    EXPECT_FALSE(result.timedOut);
    // The token must not appear on either stream, whether the command succeeded or failed.
    // Checking it here covers every test that goes through run().
    EXPECT_EQ(result.out.find(kToken), std::string::npos);
    EXPECT_EQ(result.err.find(kToken), std::string::npos);
    return result;
  }

  // The "error" member of the failure document, checking the rest of its shape.
  static std::string failure(const RunResult& r) {
    // A failed command exits with 1, prints nothing on stdout and puts a JSON document on stderr.
    // These are EXPECT checks because ASSERT returns without a value and cannot be used in a
    // function that returns a string.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    auto doc = base::parseJSON(r.err);
    // The bracketed texts match no expected message, so the caller's comparison fails and shows
    // what stderr held instead of dereferencing a missing document or member.
    if (!doc || !doc->isObject()) return "<no failure document: " + r.err + ">";
    const auto* error = doc->findString("error");
    return error ? *error : "<no error member>";
  }

  // No test writes settings here, so a run without --bearer-token finds no token and ends in the
  // "failed to read auth settings" message.
  TempDir home_;
};

// Each row gives the input by flag, file, pipe or a mix, and the dry run shows which arguments the
// program settled on. Blank piped text counts as no input, while a blank flag or an empty file
// counts as input that is empty, hence the two different messages.
TEST_F(ToolCommand, InputSources) {
  TempDir files;
  writeText(files.file("args.json"), "{\"qty\": 1e2}\n");
  writeText(files.file("empty.json"), "");
  const std::string kMissing =
      "missing input. Pass --input '<json>', --input-file <path>, or pipe JSON on stdin.";
  const std::string kOnce = "provide input only once: --input, --input-file, or stdin";
  const std::string kEmpty = "resolved input is empty";
  const std::string kNotObject = "input JSON must be an object";
  // A row fills either wantArguments or wantError. The loop takes a non-empty wantError as the
  // sign that the command must fail.
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::optional<std::string> stdinText;  // nullopt: the null device
    std::string wantArguments;             // compact, when the dry run succeeds
    std::string wantError;
  } cases[] = {
      {"flag", {"--input", R"({"price": 1.50})"}, {}, R"({"price":1.50})", ""},
      {"file", {"--input-file", files.file("args.json")}, {}, R"({"qty":1e2})", ""},
      {"pipe", {}, "\n  {\"side\": \"buy\"}  \n", R"({"side":"buy"})", ""},
      {"null device", {}, {}, "", kMissing},
      {"blank pipe", {}, " \n\t ", "", kMissing},
      {"blank flag beside pipe", {"--input", " "}, R"({"a":1})", "", kEmpty},
      {"flag and pipe", {"--input", R"({"a":1})"}, R"({"b":2})", "", kOnce},
      {"empty file", {"--input-file", files.file("empty.json")}, {}, "", kEmpty},
      {"object followed by text", {"--input", R"({"a":1} and more)"}, {}, R"({"a":1})", ""},
      {"array", {"--input", "[1]"}, {}, "", kNotObject},
      {"null", {"--input", "null"}, {}, "", kNotObject},
  };
  // The port refuses connections, so a dry run that tried to send its request would fail. The
  // object has to outlive the loop that uses its URL.
  support::refusingPort closed;
  const std::string url = closed.url("/jsonrpc");
  for (const auto& c : cases) {
    // Any value of --dry-run selects the dry run; nothing listens at the URL.
    std::vector<std::string> args = {
        "tool", "quote", "--dry-run=false", "--jsonrpc-url", url, "--bearer-token", kToken};
    // The row's own arguments follow the shared ones, so a row with no input flag, such as "pipe",
    // depends on stdin alone.
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args, c.stdinText);
    if (!c.wantError.empty()) {
      EXPECT_EQ(failure(r), c.wantError) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 0) << c.name << ": " << r.err;
    // Number text is kept so that 1.50 and 1e2 can be compared as they were typed; reading them as
    // plain numbers would lose the spelling.
    auto doc = base::parseJSON(r.out, {.keepNumberText = true});
    // These two checks are fatal because the lines after them dereference the pointers. A failure
    // here also skips the remaining rows.
    ASSERT_TRUE(doc && doc->isObject()) << c.name << ": " << r.out;
    const auto* data = doc->find("data");
    ASSERT_TRUE(data && data->find("arguments")) << c.name << ": " << r.out;
    EXPECT_EQ(base::writeCompactJSON(*data->find("arguments")), c.wantArguments) << c.name;
  }
}

TEST_F(ToolCommand, DryRunDocumentWithoutNetwork) {
  support::refusingPort closed;
  const std::string url = closed.url("/jsonrpc");
  RunResult r = run({"tool", "quote", "--dry-run", "--jsonrpc-url", url, "--bearer-token", kToken,
                     "--input", R"({"price": 1.50, "note": "<a&b>"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"data\": {\n"
            "    \"arguments\": {\n"
            "      \"note\": \"\\u003ca\\u0026b\\u003e\",\n"
            "      \"price\": 1.50\n"
            "    }\n"
            "  },\n"
            "  \"dry_run\": true,\n"
            "  \"meta\": {\n"
            "    \"command\": \"quote\",\n"
            "    \"gateway_env\": \"prod\",\n"
            "    \"group\": \"tool\",\n"
            "    \"jsonrpc_url\": \"" +
                url +
                "\",\n"
                "    \"tool_name\": \"quote\"\n"
                "  },\n"
                "  \"success\": true\n"
                "}\n");
}

// Follows one call in both directions: the document printed from the reply, then the request the
// gateway received.
TEST_F(ToolCommand, ToolResultDocumentAndRequest) {
  FakeGateway gateway;
  // The text item is itself JSON. The output must show it twice: parsed into an object under data,
  // and as the untouched string under raw_result.
  gateway.replyResult(
      R"({"content":[{"type":"text","text":"{\"n\": 30, \"ok\": true}"}],"isError":false})");
  RunResult r = run({"tool", "quote", "--jsonrpc-url", gateway.url(), "--bearer-token", kToken,
                     "--input", R"({"qty": 1e2, "price": 1.50})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n"
            "  \"data\": {\n"
            "    \"n\": 30,\n"
            "    \"ok\": true\n"
            "  },\n"
            "  \"meta\": {\n"
            "    \"auth_settings_path\": null,\n"
            "    \"bearer_token_file\": null,\n"
            "    \"command\": \"quote\",\n"
            "    \"credential_hint\": \"pat\",\n"
            "    \"gateway_env\": \"prod\",\n"
            "    \"group\": \"tool\",\n"
            "    \"jsonrpc_url\": \"" +
                gateway.url() +
                "\",\n"
                "    \"token_source\": \"flag\",\n"
                "    \"tool_name\": \"quote\"\n"
                "  },\n"
                "  \"raw_result\": {\n"
                "    \"content\": [\n"
                "      {\n"
                "        \"text\": \"{\\\"n\\\": 30, \\\"ok\\\": true}\",\n"
                "        \"type\": \"text\"\n"
                "      }\n"
                "    ],\n"
                "    \"isError\": false\n"
                "  },\n"
                "  \"success\": true\n"
                "}\n");

  auto requests = gateway.requests();
  // Exactly one request means the tool was called without listing the tools first. The check is
  // fatal because the next lines index the first request.
  ASSERT_EQ(requests.size(), 1u);
  // The request is compact with sorted members, so price comes before qty, and 1.50 and 1e2 are
  // sent with the spelling the user gave.
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/call",)"
                              R"("params":{"arguments":{"price":1.50,"qty":1e2},"name":"quote"}})");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer " + kToken);
}

// A reply with neither result nor error still counts as success. The empty object is piped in
// because a call without input would stop before any request.
TEST_F(ToolCommand, ReplyWithoutResultPrintsNulls) {
  FakeGateway gateway;
  gateway.reply({200, R"({"jsonrpc":"2.0","id":1})"});
  RunResult r =
      run({"tool", "ping", "--jsonrpc-url", gateway.url(), "--bearer-token", kToken}, R"({})");
  EXPECT_EQ(r.status, 0) << r.err;
  auto doc = base::parseJSON(r.out);
  ASSERT_TRUE(doc && doc->isObject()) << r.out;
  // Both members must be present and hold null; leaving them out would make find() return no
  // pointer and fail here.
  ASSERT_TRUE(doc->find("data") && doc->find("raw_result")) << r.out;
  EXPECT_TRUE(doc->find("data")->isNull());
  EXPECT_TRUE(doc->find("raw_result")->isNull());
}

// Every line of the top-level help around the dynamic block.
std::string mainHelp(const std::vector<std::string>& block) {
  std::string text =
      "nimbrel-cli\n"
      "\n"
      "Usage:\n"
      "  nimbrel-cli --help\n"
      "  nimbrel-cli auth login|status|logout\n"
      "  nimbrel-cli tool --help [--jsonrpc-url <url>]\n"
      "  nimbrel-cli tool <tool-name> --help [--jsonrpc-url <url>]\n"
      "  nimbrel-cli tool <tool-name> --input '<json>' [--jsonrpc-url <url>]\n"
      "  nimbrel-cli tool <tool-name> --input-file <path> [--jsonrpc-url <url>] "
      "[--bearer-token-file <path>]\n"
      "  cat payload.json | nimbrel-cli tool <tool-name> [--jsonrpc-url <url>]\n"
      "\n"
      "Groups:\n"
      "  auth  Manage OAuth PAT login and local auth status.\n"
      "  tool  Dynamic MCP tool proxy backed by JSON-RPC tools/list and tools/call.\n"
      "\n"
      "Dynamic tools:\n";
  // Each block line gets its newline here and the text that follows starts with another, so one
  // blank line separates the block from "Auth:" whatever its length.
  for (const auto& line : block) text += line + "\n";
  text +=
      "\n"
      "Auth:\n"
      "  nimbrel-cli auth login    Open OAuth PAT login and save oauth.pat_token locally.\n"
      "  nimbrel-cli auth status   Show local PAT login state without printing the token.\n"
      "  nimbrel-cli auth logout   Remove the local PAT from settings.\n"
      "\n"
      "Environment:\n"
      "  NIMBREL_JSONRPC_URL   JSON-RPC endpoint override.\n"
      "  NIMBREL_BEARER_TOKEN  Direct bearer token override.\n"
      "  NIMBREL_PAT_TOKEN     PAT token override.\n";
  return text;
}

// The main help exits with 0 and keeps stderr empty even when the tools cannot be listed; the
// reason appears inside the help text instead.
TEST_F(ToolCommand, MainHelpVariants) {
  FakeGateway gateway;
  const std::string& url = gateway.url();
  // The three queued replies serve the second, third and fourth rows in that order, as the first
  // row sends no request. A new row that reaches the gateway needs its reply queued at the
  // matching place.
  gateway.reply({200, R"({"jsonrpc":"2.0","id":1,"error":{"code":-32601,"message":"no list"}})"});
  // The names arrive as beta, Alpha, alpha and are printed as Alpha, alpha, beta, with capitals
  // first. Spaces around a description are trimmed, a tool without one shows its name alone, and
  // the closing example uses the first sorted name.
  gateway.replyResult(R"({"tools":[)"
                      R"({"name":"beta","description":"  Second tool.  "},)"
                      R"({"name":"Alpha","description":"First tool."},)"
                      R"({"name":"alpha"}]})");
  gateway.replyResult(R"({"tools":[]})");
  struct Case {
    const char* name;
    std::vector<std::string> args;
    std::vector<std::string> block;
  } cases[] = {
      // No request: the environment is settled together with the token.
      {"token error",
       {"--gateway-env", "staging"},
       {"  Remote tools were not loaded: unsupported gateway environment: staging. Expected dev "
        "or prod.",
        "  To list dynamic tools, run: nimbrel-cli tool --help"}},
      {"listing error",
       {"--bearer-token", kToken},
       {"  Remote tools were not loaded from " + url + ": JSON-RPC error -32601: no list",
        "  To retry directly, run: nimbrel-cli tool --help"}},
      {"listed",
       {"--bearer-token", kToken},
       {"  nimbrel-cli tool --help  List dynamic tools from tools/list.",
        "  Remote tools from " + url + ":", "  Alpha  First tool.", "  alpha",
        "  beta  Second tool.", "  nimbrel-cli tool Alpha --help"}},
      {"empty catalogue",
       {"--bearer-token", kToken},
       {"  nimbrel-cli tool --help  List dynamic tools from tools/list.",
        "  Remote tools from " + url + ":"}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--help", "--jsonrpc-url", url};
    args.insert(args.end(), c.args.begin(), c.args.end());
    RunResult r = run(args);
    EXPECT_EQ(r.status, 0) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.out, mainHelp(c.block)) << c.name;
  }
  auto requests = gateway.requests();
  // Four runs but three requests: the run with the unsupported environment never contacted the
  // gateway.
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].body, R"({"id":1,"jsonrpc":"2.0","method":"tools/list","params":{}})");
}

// The word help acts like --help, and a missing token does not make it fail. The first search
// stops after the path, leaving the reason that follows unchecked; the second ties the hint to the
// end of the block, right before "Auth:".
TEST_F(ToolCommand, MainHelpWithoutAnyToken) {
  support::refusingPort closed;
  RunResult r = run({"help", "--jsonrpc-url", closed.url("/jsonrpc")});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("\nDynamic tools:\n"
                       "  Remote tools were not loaded: failed to read auth settings at "
                       "~/.quib-agent/parley-media/settings.json: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\n  To list dynamic tools, run: nimbrel-cli tool --help\n\nAuth:\n"),
            std::string::npos)
      << r.out;
}

TEST_F(ToolCommand, GroupAndToolHelp) {
  FakeGateway gateway;
  const std::string tools =
      R"({"tools":[{"name":"quote","description":"Get a quote.","inputSchema":{"type":"object",)"
      R"("properties":{"symbol":{"type":"string","description":"Ticker."}},"required":["symbol"]}}]})";
  // One reply per run below, in order: an empty list for the group help, then the same single tool
  // for the help of quote and of Quote.
  gateway.replyResult(R"({"tools":[]})");
  gateway.replyResult(tools);
  gateway.replyResult(tools);

  RunResult r = run({"tool", "help", "--jsonrpc-url", gateway.url(), "--bearer-token", kToken});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "nimbrel-cli tool\n"
            "\n"
            "Dynamic JSON-RPC tool proxy.\n"
            "\n"
            "Usage:\n"
            "  nimbrel-cli tool --help [--jsonrpc-url <url>]\n"
            "  nimbrel-cli tool <tool-name> --help [--jsonrpc-url <url>]\n"
            "  nimbrel-cli tool <tool-name> --input '<json>' [--jsonrpc-url <url>]\n"
            "  cat payload.json | nimbrel-cli tool <tool-name> [--jsonrpc-url <url>]\n"
            "\n"
            "Remote tools from " +
                gateway.url() +
                ":\n"
                "\n"
                "More:\n"
                "  nimbrel-cli tool <tool-name> --help\n");

  // --help wins over --input and piped text.
  r = run({"tool", "quote", "--help", "--input", "{}", "--jsonrpc-url", gateway.url(),
           "--bearer-token", kToken},
          "not json");
  EXPECT_EQ(r.status, 0) << r.err;
  // The word "required" comes from the schema's separate required list, not from the property
  // itself.
  EXPECT_EQ(r.out,
            "nimbrel-cli tool quote\n"
            "\n"
            "Get a quote.\n"
            "\n"
            "JSON-RPC URL: " +
                gateway.url() +
                "\n"
                "Tool name: quote\n"
                "\n"
                "Input schema:\n"
                "  - symbol (string, required) — Ticker.\n");

  // Tool names match by exact case, so Quote is not found although the gateway lists quote.
  r = run({"tool", "Quote", "--help", "--jsonrpc-url", gateway.url(), "--bearer-token", kToken});
  EXPECT_EQ(failure(r), "remote tool not found: Quote");
}

// The environment is checked even when a token is given by flag, so staging fails despite the
// valid-looking --bearer-token.
TEST_F(ToolCommand, TokenIsResolvedBeforeAnythingElse) {
  RunResult r = run({"tool", "--help", "--gateway-env", "staging", "--bearer-token", kToken});
  EXPECT_EQ(failure(r), "unsupported gateway environment: staging. Expected dev or prod.");

  // No token anywhere: the group help is not shown, and neither is the dry run.
  for (const auto& args : {std::vector<std::string>{"tool"},
                           std::vector<std::string>{"tool", "x", "--dry-run", "--input", "{}"}}) {
    r = run(args);
    EXPECT_TRUE(failure(r).starts_with(
        "failed to read auth settings at ~/.quib-agent/parley-media/settings.json: "))
        << r.err;
  }
}

}  // namespace
}  // namespace nimbrel::e2e
