// Shell completion, through the real completion functions against the sandbox.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

using Words = std::vector<std::string>;

const std::string kToken = "completion-token";
// Sorted, like the other expected lists, because replies are sorted before they are compared.
// "help" is a subcommand as well and is offered even when the endpoint cannot be reached.
const Words kSandboxTools = {"blob", "echo", "fail", "help", "search_notes", "sum", "two_texts"};
const Words kGroups = {"auth",   "help",    "prompt", "resource",
                       "server", "session", "tool",   "version"};
const Words kLogLevels = {"alert", "critical", "debug",  "emergency",
                          "error", "info",     "notice", "warning"};
// The flags every command that reaches a server takes.
const Words kTargetFlags = {"--bearer-token",  "--bearer-token-file",
                            "--callback-addr", "--elicitation",
                            "--gateway-env",   "--header",
                            "--help",          "--jsonrpc-url",
                            "--log-level",     "--open",
                            "--protocol",      "--protocol-version",
                            "--server",        "--server-stderr",
                            "--servers-file",  "--session",
                            "--stdio",         "--timeout"};
const Words kSandboxURIs = {"sandbox://blob/huge", "sandbox://notes/logo.png",
                            "sandbox://notes/pair", "sandbox://notes/readme"};

// Takes its list by value and returns it merged and sorted: {"--force", "--output"} gives 20
// words, with --force between --elicitation and --gateway-env. Duplicates are kept, so pass only
// flags that kTargetFlags lacks.
Words targetFlagsAnd(Words more) {
  more.insert(more.end(), kTargetFlags.begin(), kTargetFlags.end());
  std::sort(more.begin(), more.end());
  return more;
}

// Splits a command line into the words bash hands a completion function: at blanks outside
// quotes, and with runs of "=" and ":" as words of their own. A line ending in a blank ends
// with an empty word, the one being completed.
Words bashWords(const std::string& line) {
  // Starting with one empty word keeps words.back() valid from the first character; an empty line
  // yields {""}.
  Words words{""};
  char quote = 0;
  auto isBreak = [](char c) { return c == '=' || c == ':'; };
  for (char c : line) {
    // Fetched anew for each character, since emplace_back may reallocate the vector and leave the
    // reference dangling. No branch touches `last` after adding a word.
    std::string& last = words.back();
    // Inside quotes only the matching quote character ends the run, so '{"a": 1}' stays one word
    // despite its blank and its double quotes. The quote characters remain part of the word.
    if (quote) {
      last += c;
      if (c == quote) quote = 0;
    } else if (c == ' ') {
      // Adds a word only when the last one has text, so several blanks in a row separate words
      // just once.
      if (!last.empty()) words.emplace_back();
    } else if (c == '\'' || c == '"') {
      quote = c;
      last += c;
    } else if (!last.empty() && isBreak(c) != isBreak(last.back())) {
      words.emplace_back(1, c);
    } else {
      last += c;
    }
  }
  return words;
}

// Sorting makes the comparison independent of the order in which a shell offers words. Repeated
// lines are kept, so a word offered twice fails a test. No output gives an empty list, but a blank
// line would count as an empty word.
Words sortedLines(const std::string& text) {
  Words lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// Points into the source tree, so the tests exercise the completion scripts as they stand there,
// not an installed copy.
std::string sourceFile(const std::string& relative) {
  return std::string(NIMBREL_SOURCE_DIR) + "/completions/" + relative;
}

// Asks a completion script what it would offer for a command line. bash() and zsh() each build a
// small driver script and split the line into words, then run() executes it in a new shell
// process, so no shell state carries over from one query to the next. What queries in a test do
// share is the temporary directory and env_.
class Completion : public ::testing::Test {
 protected:
  // The replies of the bash completion function for `line` (cursor at its end), sorted.
  // A line to complete, with the variables it adds to the environment.
  struct LineCase {
    std::string name;
    std::string line;
    Env env;
    Words want;
  };
  void expectBash(const LineCase& c) {
    SCOPED_TRACE(c.name);
    // env_ belongs to the fixture, so it is restored afterwards; otherwise a URL or token set for
    // one case would still be there for the next and could hide a missing flag.
    Env saved = env_;
    // insert does not overwrite: a variable already in env_ keeps its value, and the case's own is
    // ignored.
    env_.insert(c.env.begin(), c.env.end());
    EXPECT_EQ(bash(c.line), c.want);
    env_ = saved;
  }

  Words bash(const std::string& line) {
    // Sets by hand what bash sets before it calls a completion function. After the shift only the
    // words remain, so three words give COMP_CWORD 2, the index of the last. The full line arrives
    // through the LINE variable, and COMP_POINT puts the cursor at its end. The check before
    // printf matters: printf without arguments would print a blank line, which would be read as
    // one empty reply.
    const std::string script =
        "source \"$1\"; shift\n"
        "COMP_WORDS=(\"$@\"); COMP_CWORD=$(($# - 1)); COMP_LINE=$LINE; COMP_POINT=${#LINE}\n"
        "_nimbrel_cli\n"
        "((${#COMPREPLY[@]} == 0)) || printf '%s\\n' \"${COMPREPLY[@]}\"\n";
    RunOptions options;
    // With -c, the argument after the script becomes $0. "bash" fills that place so that the path
    // of the completion file is $1.
    options.args = {"-c", script, "bash", sourceFile("nimbrel-cli.bash")};
    for (auto& word : bashWords(line)) options.args.push_back(word);
    return run("/bin/bash", options, line);
  }

  // The same through the zsh completion function, with zsh's completion builtins replaced by
  // stand-ins that print what would be offered.
  Words zsh(const std::string& line) {
    const std::string script =
        "compadd() { [[ $1 == -- ]] && shift; local w; for w; do\n"
        "  [[ $w == \"$PREFIX\"* ]] && print -r -- $w; done; return 0 }\n"
        "_files() { print -r -- \"<files${1:+ $*}>\" }\n"
        "compset() { PREFIX=${PREFIX#*=} }\n"
        "eval \"_nimbrel_cli() { $(<$1) }\"; shift\n"
        "words=(\"$@\"); CURRENT=$#; PREFIX=${words[CURRENT]}\n"
        "_nimbrel_cli\n";
    RunOptions options;
    // -f skips the user's startup files, whose settings could change the result.
    options.args = {"-f", "-c", script, "zsh", sourceFile("_nimbrel-cli")};
    // Splits at blanks only, with no regard for quotes, so zsh lines must not hold quoted blanks.
    // "=" and ":" do not split either, so a URI remains one word and zsh is expected to offer
    // whole URIs where bash offers tails.
    std::istringstream in(line);
    for (std::string word; in >> word;) options.args.push_back(word);
    // Extraction drops a trailing blank. Without this empty word, the shell would be asked to
    // complete the word before the blank instead of a new one.
    if (line.ends_with(' ')) options.args.push_back("");
    return run("/usr/bin/zsh", options, line);
  }

  // Sets the environment, directory and deadline itself, replacing whatever the caller put in
  // those options. Working in the temporary directory is what lets a relative word such as "pay"
  // match the files a test wrote there. The checks do not stop the test, so the replies are still
  // returned and compared after one fails.
  Words run(const std::string& shell, RunOptions& options, const std::string& line) {
    options.env = env_;
    options.env["LINE"] = line;
    options.cwd = home_.path();
    options.deadline = std::chrono::milliseconds(30000);
    RunResult result = runProcess(shell, options);
    EXPECT_FALSE(result.timedOut) << line;
    EXPECT_EQ(result.status, 0) << line;
    // Nothing may reach the user's prompt.
    EXPECT_EQ(result.err, "") << line;
    return sortedLines(result.out);
  }

  // Must stay declared before env_: members are initialized in declaration order, and env_ reads
  // home_.path().
  TempDir home_;
  Env env_ = cleanEnv(home_.path());
};

TEST_F(Completion, BashOffersGroupsSubcommandsFlagsAndValues) {
  writeText(home_.file("payload.json"), "{}");
  // Gives "p" two matches, a file and a directory. --save-content is expected to offer only
  // "pictures", while --output offers "payload.json" as well.
  writeText(home_.file("pictures/a.png"), "");
  // None of these lines needs a server. Replies follow bash's word splitting: for "--protocol="
  // the last word is "=" itself, so each reply repeats it ("=auto"), while for "--protocol=m" the
  // last word is "m" and the reply is plain "mcp".
  struct Case {
    std::string line;
    Words want;
  } cases[] = {
      {"nimbrel-cli ", kGroups},
      {"nimbrel-cli au", {"auth"}},
      {"nimbrel-cli --ver", {"--version"}},
      {"nimbrel-cli auth ", {"help", "login", "logout", "status"}},
      {"nimbrel-cli auth login --d", {"--detach"}},
      {"nimbrel-cli session ", {"close", "help", "list", "open"}},
      {"nimbrel-cli session open work --i", {"--idle-timeout"}},
      {"nimbrel-cli auth login --client-",
       {"--client-id", "--client-metadata-url", "--client-secret-file"}},
      {"nimbrel-cli auth status --",
       {"--file", "--help", "--jsonrpc-url", "--protocol", "--server", "--servers-file"}},
      {"nimbrel-cli server ", {"list"}},
      {"nimbrel-cli server list --", {"--help", "--server", "--servers-file"}},
      {"nimbrel-cli tool echo --server-stderr ", {"hide", "show"}},
      {"nimbrel-cli auth logout --protocol ", {"auto", "mcp", "plain"}},
      {"nimbrel-cli tool echo --in", {"--input", "--input-file"}},
      {"nimbrel-cli tool echo --gateway-env ", {"dev", "prod"}},
      {"nimbrel-cli tool echo --protocol=m", {"mcp"}},
      {"nimbrel-cli tool echo --protocol=", {"=auto", "=mcp", "=plain"}},
      {"nimbrel-cli auth login --callback-addr 127.0.0.1:3", {"3000"}},
      {"nimbrel-cli tool echo --input-file pay", {"payload.json"}},
      {"nimbrel-cli tool echo --input-file=pay", {"payload.json"}},
      // A free-form value gets no suggestions of its own.
      {"nimbrel-cli tool echo --input ", {}},
      // After a presence flag a bare word would be taken as its value: flags only.
      {"nimbrel-cli tool echo --dry-run ",
       targetFlagsAnd({"--dry-run", "--input", "--input-file", "--save-content"})},
      {"nimbrel-cli tool echo --log-level ", kLogLevels},
      {"nimbrel-cli resource list --log-level=cr", {"critical"}},
      {"nimbrel-cli tool echo --save-content p", {"pictures"}},
      {"nimbrel-cli resource ", {"help", "list", "read", "templates"}},
      {"nimbrel-cli resource templates --", kTargetFlags},
      {"nimbrel-cli resource read x --force ", targetFlagsAnd({"--force", "--output"})},
      {"nimbrel-cli resource read x --output p", {"payload.json", "pictures"}},
      {"nimbrel-cli resource read x --output=pay", {"payload.json"}},
      {"nimbrel-cli prompt list --", kTargetFlags},
      {"nimbrel-cli prompt get greet --in", {"--input", "--input-file"}},
      {"nimbrel-cli prompt get greet --input-file pay", {"payload.json"}},
      // A prompt's help takes no arguments.
      {"nimbrel-cli prompt greet --in", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(bash(c.line), c.want) << c.line;
}

TEST_F(Completion, ServerNamesComeFromTheServerLists) {
  writeText(home_.file("servers.json"),
            R"({"mcpServers":{"files":{"command":"x"},"notes":{"url":"http://127.0.0.1:1/mcp"}}})");
  // Found without being named on the line, unlike servers.json, which counts only when
  // --servers-file points to it. The expected replies show that the flag replaces this list and
  // does not add to it: "cursor-one" is absent there. Only the keys under mcpServers matter, so
  // the commands and the URL need not work.
  writeText(home_.file(".cursor/mcp.json"), R"({"mcpServers":{"cursor-one":{"command":"y"}}})");
  const std::string cli = cliPath() + " ";
  EXPECT_EQ(bash(cli + "tool --server "), (Words{"cursor-one"}));
  EXPECT_EQ(bash(cli + "tool --servers-file " + home_.file("servers.json") + " --server "),
            (Words{"files", "notes"}));
  // Without zsh the bash checks above still count, so only this part is left out and the test is
  // not marked as skipped.
  if (access("/usr/bin/zsh", X_OK) == 0) {
    EXPECT_EQ(zsh(cli + "tool --servers-file " + home_.file("servers.json") + " --server "),
              (Words{"files", "notes"}));
  }
}

TEST_F(Completion, BashOffersTheLiveToolsOfTheEndpointTheLineNames) {
  Sandbox sandbox({"--token", kToken});
  const std::string cli = cliPath() + " ";
  const std::string url = sandbox.gatewayURL();
  // The line feed must not become part of the token: the case that reads this file expects the
  // same tools as the one that passes the token directly.
  writeText(home_.file("token.txt"), kToken + "\n");
  // The token reaches the sandbox by flag, file or environment. With a wrong token or a closed
  // port only "help" is left, and since run() also demands status 0 and an empty stderr, the
  // failed lookup has to be silent.
  const LineCase cases[] = {
      {"flags",
       cli + "tool --jsonrpc-url " + url + " --bearer-token " + kToken + " ",
       {},
       kSandboxTools},
      {"a token file",
       cli + "tool --jsonrpc-url " + url + " --bearer-token-file " + home_.file("token.txt") + " ",
       {},
       kSandboxTools},
      {"environment",
       cli + "tool s",
       {{"NIMBREL_JSONRPC_URL", url}, {"NIMBREL_BEARER_TOKEN", kToken}},
       {"search_notes", "sum"}},
      // A quoted value with blanks stays one value, so the tool name is still to come.
      {"quoted input",
       cli + "tool --input '{\"a\": 1}' --jsonrpc-url " + url + " ",
       {{"NIMBREL_BEARER_TOKEN", kToken}},
       kSandboxTools},
      {"the word help",
       cli + "tool h",
       {{"NIMBREL_JSONRPC_URL", url}, {"NIMBREL_BEARER_TOKEN", kToken}},
       {"help"}},
      {"refused token", cli + "tool --jsonrpc-url " + url + " --bearer-token wrong ", {}, {"help"}},
      {"unreachable endpoint",
       cli + "tool --jsonrpc-url http://127.0.0.1:1/jsonrpc --bearer-token " + kToken + " ",
       {},
       {"help"}},
      {"tool already named",
       cli + "tool echo --jsonrpc-url " + url + " --bearer-token " + kToken + " --j",
       {},
       {"--jsonrpc-url"}},
  };
  for (const auto& c : cases) expectBash(c);
}

// The live lists of a standard MCP server; prompts and resources are MCP only.
TEST_F(Completion, BashOffersTheLivePromptsAndResourceURIsOfTheServer) {
  Sandbox sandbox({"--mcp", "--token", kToken});
  const std::string cli = cliPath() + " ";
  const std::string url = sandbox.mcpURL();
  // Has a blank at both ends, so it can be placed between words. A line that ends with it
  // completes an empty word; adding "g" after it completes "g", which leaves only "greet".
  const std::string target = " --jsonrpc-url " + url + " --bearer-token " + kToken + " ";
  const Env fromEnv = {{"NIMBREL_JSONRPC_URL", url}, {"NIMBREL_BEARER_TOKEN", kToken}};
  // Stands in for `target` where the lookup must fail: subcommands or flags are then expected,
  // without any names from a server.
  const std::string closed = " --jsonrpc-url http://127.0.0.1:1/mcp ";
  const LineCase cases[] = {
      {"prompts and subcommands",
       cli + "prompt" + target,
       {},
       {"get", "greet", "help", "list", "plain"}},
      {"prompts to get", cli + "prompt get" + target + "g", {}, {"greet"}},
      {"prompts from the environment", cli + "prompt p", fromEnv, {"plain"}},
      {"protocol given", cli + "prompt --protocol=mcp" + target + "p", {}, {"plain"}},
      {"resources, not templates", cli + "resource read" + target, {}, kSandboxURIs},
      // Bash splits "sandbox://..." at the colon and replaces only its own last word: the
      // colon itself, or what follows it.
      {"after the scheme's colon",
       cli + "resource read" + target + "sandbox:",
       {},
       {"://blob/huge", "://notes/logo.png", "://notes/pair", "://notes/readme"}},
      {"inside the path",
       cli + "resource read" + target + "sandbox://notes/",
       {},
       {"//notes/logo.png", "//notes/pair", "//notes/readme"}},
      {"resources from the environment",
       cli + "resource read sandbox://b",
       fromEnv,
       {"//blob/huge"}},
      {"uri already named",
       cli + "resource read sandbox://notes/pair" + target + "--f",
       {},
       {"--force"}},
      {"unreachable prompts", cli + "prompt" + closed, {}, {"get", "help", "list"}},
      // With no URI to offer, the flags are what is left.
      {"unreachable resources",
       cli + "resource read" + closed,
       {},
       targetFlagsAnd({"--force", "--output"})},
  };
  for (const auto& c : cases) expectBash(c);
}

TEST_F(Completion, ZshOffersTheSameWords) {
  if (access("/usr/bin/zsh", X_OK) != 0) GTEST_SKIP() << "zsh is not installed";
  Sandbox sandbox({"--mcp", "--token", kToken});
  // Set for the whole test, so the lines below need only a URL. Both URLs belong to the one
  // sandbox: the gateway's serves the tool list, the MCP one the prompts and resources.
  env_["NIMBREL_BEARER_TOKEN"] = kToken;
  const std::string cli = cliPath() + " ";
  const std::string url = sandbox.gatewayURL();
  const std::string mcp = sandbox.mcpURL();
  struct Case {
    std::string line;
    Words want;
  } cases[] = {
      {"nimbrel-cli ", kGroups},
      {"nimbrel-cli resource ", {"help", "list", "read", "templates"}},
      {"nimbrel-cli tool echo --log-level ", kLogLevels},
      {"nimbrel-cli tool echo --save-content ", {"<files -/>"}},
      {"nimbrel-cli resource read x --output ", {"<files>"}},
      {"nimbrel-cli resource read x --force ", targetFlagsAnd({"--force", "--output"})},
      {"nimbrel-cli prompt get greet --in", {"--input", "--input-file"}},
      {cli + "prompt --jsonrpc-url " + mcp + " ", {"get", "greet", "help", "list", "plain"}},
      {cli + "prompt get --jsonrpc-url " + mcp + " ", {"greet", "plain"}},
      {cli + "resource read --jsonrpc-url " + mcp + " sandbox://notes/",
       {"sandbox://notes/logo.png", "sandbox://notes/pair", "sandbox://notes/readme"}},
      {"nimbrel-cli auth ", {"help", "login", "logout", "status"}},
      {"nimbrel-cli tool echo --gateway-env ", {"dev", "prod"}},
      {"nimbrel-cli tool echo --protocol=", {"auto", "mcp", "plain"}},
      {"nimbrel-cli tool echo --input-file ", {"<files>"}},
      {cli + "tool --jsonrpc-url " + url + " ", kSandboxTools},
      {cli + "tool --jsonrpc-url http://127.0.0.1:1/jsonrpc ", {"help"}},
  };
  for (const auto& c : cases) EXPECT_EQ(zsh(c.line), c.want) << c.line;
}

}  // namespace
}  // namespace nimbrel::e2e
