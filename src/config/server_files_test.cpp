/*
 * Checks the reading of server files and the search order as plain text, without touching the
 * disk. Two tables drive readServerFile: one holds a sample of each client's format with the
 * entries it must give, the other holds faulty text with the exact message it must give. A third
 * test compares the whole list from serverFilesFor. The describe overloads flatten entries and
 * files into strings, so a failed comparison shows every difference in a readable line.
 */
#include "config/server_files.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::config {
namespace {

// One line per entry with every field the file can set, so a row compares whole entries.
std::string describe(const serverEntry& e) {
  // The transport is always printed, so a row also proves which one was inferred when the sample
  // gives no type.
  std::string text = e.name + " " + std::string(transportName(e.transport)) + ":";
  // Only the target that belongs to the transport is printed. For the Gemini CLI server "d", which
  // has both a command and a URL, the line shows the URL.
  text += " " + (e.transport == serverTransport::stdio ? e.command : e.url);
  for (const auto& arg : e.args) text += " " + arg;
  if (!e.env.empty()) {
    text += " env{";
    // The last pair is found by comparing addresses, which works because the loop binds references
    // into the vector; with copies the test would never match. Two pairs print as
    // env{Z_LAST=1,A_FIRST=2}, with no comma at the end.
    for (const auto& [k, v] : e.env) text += k + "=" + v + (&v == &e.env.back().second ? "" : ",");
    text += "}";
  }
  // Empty parts are left out, so a field that should have been cleared, such as headers on a stdio
  // server, shows up as extra text and fails the row.
  if (!e.cwd.empty()) text += " cwd=" + e.cwd;
  if (!e.headers.empty()) {
    text += " headers{";
    for (const auto& [k, v] : e.headers) {
      text += k + ": " + v + (&v == &e.headers.back().second ? "" : ", ");
    }
    text += "}";
  }
  // The folder comes from the serverFile, not from the current folder passed to readServerFile:
  // the project row prints project(/work) although the tests read it from /work/app.
  if (e.projectLevel) text += " project(" + e.workspaceFolder + ")";
  return text;
}

// Keeps the order and any repeated names, so the expected lists also pin file order and the place
// of a project entry before a top-level one.
std::vector<std::string> describeAll(const std::vector<serverEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(describe(e));
  return out;
}

// Leaves projectLevel false and workspaceFolder empty, as serverFilesFor does for user-level
// files. Despite the name it serves for TOML too, since the layout argument decides how the text
// is read.
serverFile userJSON(std::string path, serverFileLayout layout = serverFileLayout::mcpServers) {
  return {.path = std::move(path), .layout = layout};
}

const serverFile kCodex = userJSON("/home/u/.codex/config.toml", serverFileLayout::codexTOML);

// Samples include members that are not about servers, such as "numStartups", "inputs" and "theme",
// to show that they are passed over. Variables like ${TOKEN} must come back unexpanded, and the
// Codex bearer_token_env_var becomes an Authorization header that holds ${C_TOKEN}.
TEST(ServerFilesTest, EachClientsFormat) {
  struct {
    // Names the row in the failure trace; it has no effect on how the text is read.
    const char* client;
    // The layout in here selects the reader. The path is not opened; it must come back in each
    // entry's file field.
    serverFile file;
    const char* text;
    // Expected lines in file order. In the Codex text row, the five quotes after the backslash are
    // one escaped quote, one plain quote and the three that close the string, giving é"". The four
    // single quotes after ö leave one in the value, and the line-ending backslash swallows the
    // newline and the spaces before x.
    std::vector<std::string> want;
  } rows[] = {
      // File order is kept for servers and env, although "alpha" sorts first.
      {"Claude Desktop",
       userJSON("/home/u/.config/Claude/claude_desktop_config.json"),
       R"({"globalShortcut": "", "mcpServers": {
            "fs": {"command": "npx", "args": ["-y", "@scope/fs", "/tmp"],
                   "env": {"Z_LAST": "1", "A_FIRST": "2"}},
            "alpha": {"command": "/usr/bin/alpha", "args": null, "env": null}}})",
       {"fs stdio: npx -y @scope/fs /tmp env{Z_LAST=1,A_FIRST=2}", "alpha stdio: /usr/bin/alpha"}},
      // The entry for the current folder comes before the top-level one of the same name;
      // another folder's entries are not ours.
      {"Claude Code",
       userJSON("/home/u/.claude.json", serverFileLayout::claudeCode),
       R"({"numStartups": 4, "projects": {
            "/work/other": {"mcpServers": {"x": {"command": "other"}}},
            "/work/app": {"allowedTools": [], "mcpServers": {
              "db": {"type": "stdio", "command": "local-db"}}}},
          "mcpServers": {
            "db": {"command": "user-db"},
            "web": {"type": "http", "url": "https://mcp.example/mcp",
                    "headers": {"Authorization": "Bearer ${TOKEN}"}}}})",
       {"db stdio: local-db", "db stdio: user-db",
        "web http: https://mcp.example/mcp headers{Authorization: Bearer ${TOKEN}}"}},
      {"Claude Code project file",
       {.path = "/work/.mcp.json", .projectLevel = true, .workspaceFolder = "/work"},
       R"({"mcpServers": {"events": {"type": "sse", "url": "https://e.example/sse"}}})",
       {"events sse: https://e.example/sse project(/work)"}},
      // A URL with no type is Streamable HTTP.
      {"Cursor",
       userJSON("/home/u/.cursor/mcp.json"),
       R"({"mcpServers": {
            "linear": {"url": "https://l.example/sse", "headers": {"X-Key": "${env:KEY}"}},
            "local": {"command": "node", "args": ["${workspaceFolder}/s.js"], "env": {}}}})",
       {"linear http: https://l.example/sse headers{X-Key: ${env:KEY}}",
        "local stdio: node ${workspaceFolder}/s.js"}},
      // VS Code's key is "servers"; an "mcpServers" member there is not its list.
      {"VS Code",
       userJSON("/home/u/.config/Code/User/mcp.json", serverFileLayout::servers),
       R"({"inputs": [{"type": "promptString", "id": "tok"}],
          "servers": {
            "gh": {"type": "http", "url": "https://api.example/mcp",
                   "headers": {"Authorization": "Bearer ${input:tok}"}},
            "py": {"type": "stdio", "command": "python", "args": ["-m", "srv"],
                   "cwd": "${workspaceFolder}"}},
          "mcpServers": {"ignored": {"command": "x"}}})",
       {"gh http: https://api.example/mcp headers{Authorization: Bearer ${input:tok}}",
        "py stdio: python -m srv cwd=${workspaceFolder}"}},
      {"Windsurf",
       userJSON("/home/u/.codeium/windsurf/mcp_config.json"),
       R"({"mcpServers": {"remote": {"serverUrl": "https://w.example/mcp"},
                          "off": {"command": "x", "disabled": true}}})",
       {"remote http: https://w.example/mcp"}},
      // httpUrl wins over url, and url over command.
      {"Gemini CLI",
       userJSON("/home/u/.gemini/settings.json"),
       R"({"theme": "x", "mcpServers": {
            "a": {"httpUrl": "https://g.example/mcp", "url": "https://g.example/sse",
                  "timeout": 600000},
            "b": {"url": "https://g.example/sse", "type": "sse"},
            "c": {"command": "gem", "cwd": "/srv", "trust": true},
            "d": {"command": "ignored", "url": "https://d.example/mcp"}}})",
       {"a http: https://g.example/mcp", "b sse: https://g.example/sse", "c stdio: gem cwd=/srv",
        "d http: https://d.example/mcp"}},
      {"Codex CLI",
       kCodex,
       R"(model = "o3"

[mcp_servers.search]
command = "search-server"
args = ["--port", "0"]
cwd = "/srv/search"

[mcp_servers.search.env]
ZED = "1"
API_KEY = "k"

[mcp_servers.archive]
url = "https://c.example/mcp"
bearer_token_env_var = "C_TOKEN"
http_headers = { "X-Team" = "core" }
env_http_headers = { "X-Org" = "ORG_ID" }

[mcp_servers.old]
command = "old"
enabled = false
)",
       {"search stdio: search-server --port 0 env{ZED=1,API_KEY=k} cwd=/srv/search",
        "archive http: https://c.example/mcp headers{Authorization: Bearer ${C_TOKEN}, X-Team: "
        "core, X-Org: ${ORG_ID}}"}},
      // Non-ASCII text in strings, keys and comments, and strings that end in quotes.
      {"Codex CLI, text",
       kCodex,
       R"TOML(# café
[mcp_servers."ü"]
command = 'naïve' # ß
args = ["""é\""""", '''ö'''', """\
  x\u00e9"""]
)TOML",
       {"ü stdio: naïve é\"\" ö' xé"}},
      // A file named on the command line may use either key.
      {"named file",
       userJSON("/tmp/s.json", serverFileLayout::eitherKey),
       R"({"servers": {"s": {"command": "s"}}, "mcpServers": {"m": {"command": "m"}}})",
       {"m stdio: m", "s stdio: s"}},
      {"transport spellings and switches",
       userJSON("/tmp/t.json"),
       R"({"mcpServers": {
            "a": {"type": "streamable-http", "url": "https://a"},
            "b": {"transport": "streamableHttp", "url": "https://b"},
            "c": {"transport": "sse", "url": "https://c"},
            "d": {"enabled": false, "url": "https://d"},
            "e": {"disabled": false, "enabled": true, "command": "e"}}})",
       {"a http: https://a", "b http: https://b", "c sse: https://c", "e stdio: e"}},
      {"blank file", userJSON("/tmp/blank.json"), " \n", {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.client);
    // The current folder matters to the Claude Code row, where it selects "/work/app" and leaves
    // out the entries of "/work/other".
    auto got = readServerFile(row.file, row.text, "/work/app");
    // Stops the test at the first sample that fails to parse, because the lines below dereference
    // the result.
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(describeAll(*got), row.want);
    // The file field is checked here because describe does not print it.
    for (const auto& e : *got) EXPECT_EQ(e.file, row.file.path);
  }
}

// Each row has one fault and expects the complete message, so a change in wording, quoting or
// position fails it. The later JSON rows follow the checks in readEntry: a type of "http" with
// only a command is refused for lack of a URL, and a type of "stdio" with only a URL for lack of a
// command, so a named type is not overridden by what else is present.
TEST(ServerFilesTest, FaultsNameTheFileTheServerAndTheField) {
  // Shared by the JSON rows. It has the mcpServers layout, so their servers must sit under that
  // key.
  const serverFile json = userJSON("/w/.mcp.json");
  struct {
    serverFile file;
    // Also serves as the trace label, since the rows have no name of their own.
    const char* text;
    const char* want;
  } rows[] = {
      {json, "{\n  \"mcpServers\": {\n    \"a\": {\"command\": \"x\",}\n  }\n}",
       "invalid JSON in /w/.mcp.json: line 3, column 26: missing a name for object member"},
      // Columns count characters, not bytes.
      {json, "{\"mcpServers\": {\"ä\": 1 2}}",
       "invalid JSON in /w/.mcp.json: line 1, column 24: missing a comma or '}' after an object "
       "member"},
      {json, "{\"mcpServers\": {",
       "invalid JSON in /w/.mcp.json: line 1, column 17: unexpected "
       "end of input"},
      {json, "{} x",
       "invalid JSON in /w/.mcp.json: line 1, column 4: unexpected text after the "
       "value"},
      // No part of an unquoted secret comes back in the message.
      {kCodex, "[mcp_servers.a]\ncommand = sk-live-123\n",
       "invalid TOML in /home/u/.codex/config.toml: line 2, column 11: error while parsing value: "
       "could not determine value type"},
      {kCodex, "[mcp_servers.a]\nbearer_token_env_var = tok_3f9a\n",
       "invalid TOML in /home/u/.codex/config.toml: line 2, column 25: error while parsing "
       "boolean: expected 'true'"},
      // toml++ 3.3 aborts here when its asserts are on.
      {kCodex, "[.mcp_servers]\n",
       "invalid TOML in /home/u/.codex/config.toml: line 1, column 2: error while parsing key: "
       "expected bare key starting character or string delimiter"},
      // Non-ASCII characters toml++ 3.3 cannot check for white space without undefined
      // behaviour.
      {kCodex, "[mcp_servers.a]\ncommand = \"x\"\nargs = []é\n",
       "invalid TOML in /home/u/.codex/config.toml: line 3, column 10: a non-ASCII character may "
       "only stand in a string or a comment"},
      // toml++ reads a bare value to its end, quotes included, before it judges it.
      {kCodex, "[mcp_servers.a]\ncommand = x=\"é\"\n",
       "invalid TOML in /home/u/.codex/config.toml: line 2, column 14: a non-ASCII character may "
       "only stand in a string or a comment"},
      {kCodex, "[mcp_servers.a]\ncommand = \"\"\"\\\tñ\"\"\"\n",
       "invalid TOML in /home/u/.codex/config.toml: line 2, column 16: a non-ASCII character "
       "cannot "
       "follow a line-ending backslash here; write it as a \\u escape"},
      {kCodex, "[mcp_servers.a]\ncommand = \"\"\"\\\n   ñ\"\"\"\n",
       "invalid TOML in /home/u/.codex/config.toml: line 3, column 4: a non-ASCII character cannot "
       "follow a line-ending backslash here; write it as a \\u escape"},
      {kCodex, "[mcp_servers.a]\ncommand = \"\"\"\\é\"\"\"\n",
       "invalid TOML in /home/u/.codex/config.toml: line 2, column 15: invalid escape sequence"},
      {kCodex, "[mcp_servers.a]\n[mcp_servers.a]\n",
       "invalid TOML in /home/u/.codex/config.toml: line 2, column 1: error while parsing table "
       "header: cannot redefine existing table 'mcp_servers.a'"},
      {json, "[]", "/w/.mcp.json must hold a JSON object, not an array"},
      {json, R"({"mcpServers": []})",
       R"(/w/.mcp.json: "mcpServers" must be an object, not an array)"},
      {json, R"({"mcpServers": {"a": "npx"}})",
       R"(server "a" in /w/.mcp.json must be an object, not a string)"},
      {json, R"({"mcpServers": {"a": {"command": "x", "args": "-v"}}})",
       R"(server "a" in /w/.mcp.json: "args" must be an array of strings, not a string)"},
      {json, R"({"mcpServers": {"a": {"command": "x", "args": ["--port", 80]}}})",
       R"(server "a" in /w/.mcp.json: item 2 of "args" must be a string, not a number)"},
      {json, R"({"mcpServers": {"a": {"command": "x", "env": {"PORT": 80}}}})",
       R"(server "a" in /w/.mcp.json: "PORT" in "env" must be a string, not a number)"},
      {json, R"({"mcpServers": {"a": {"url": "https://a", "headers": ["X: y"]}}})",
       R"(server "a" in /w/.mcp.json: "headers" must be an object of strings, not an array)"},
      {json, R"({"mcpServers": {"a": {"command": ["npx"]}}})",
       R"(server "a" in /w/.mcp.json: "command" must be a string, not an array)"},
      {json, R"({"mcpServers": {"a": {"args": ["x"]}}})",
       R"(server "a" in /w/.mcp.json has neither "command" nor "url")"},
      {json, R"({"mcpServers": {"a": {"type": "ws", "url": "wss://a"}}})",
       R"(server "a" in /w/.mcp.json: "type" must be "stdio", "http" or "sse", not "ws")"},
      {json, R"({"mcpServers": {"a": {"type": "http", "command": "x"}}})",
       R"(server "a" in /w/.mcp.json: type "http" needs "url")"},
      {json, R"({"mcpServers": {"a": {"type": "stdio", "url": "https://a"}}})",
       R"(server "a" in /w/.mcp.json: type "stdio" needs "command")"},
      {json, R"({"mcpServers": {"a": {"command": "x", "disabled": "yes"}}})",
       R"(server "a" in /w/.mcp.json: "disabled" must be a boolean, not a string)"},
      {kCodex, "mcp_servers = 1\n",
       R"(/home/u/.codex/config.toml: "mcp_servers" must be a table, not an integer)"},
      {kCodex, "[mcp_servers]\na = \"npx\"\n",
       R"(server "a" in /home/u/.codex/config.toml must be a table, not a string)"},
      {kCodex, "[mcp_servers.a]\ncommand = \"x\"\nenabled = \"no\"\n",
       R"(server "a" in /home/u/.codex/config.toml: "enabled" must be a boolean, not a string)"},
      {kCodex, "[mcp_servers.a]\ncommand = \"x\"\nargs = [\"-p\", 8]\n",
       R"(server "a" in /home/u/.codex/config.toml: item 2 of "args" must be a string, not an integer)"},
      {kCodex, "[mcp_servers.a]\nurl = \"https://a\"\nenv_http_headers = { X-Org = \"ORG-ID\" }\n",
       R"(server "a" in /home/u/.codex/config.toml: "X-Org" in "env_http_headers" must name an environment variable)"},
      {kCodex, "[mcp_servers.a]\nargs = [\"x\"]\n",
       R"(server "a" in /home/u/.codex/config.toml has neither "command" nor "url")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // No row here uses the claudeCode layout, so the folder passed has no effect on the messages.
    auto got = readServerFile(row.file, row.text, "/w");
    // The streamed count is evaluated only when the assertion fails, which is when the result
    // holds a value that can be dereferenced.
    ASSERT_FALSE(got) << describeAll(*got).size();
    EXPECT_EQ(got.error().message(), row.want);
  }
}

// An overload for search results, next to the one for entries; the argument type picks between
// them.
std::string describe(const serverFile& f) {
  // Indexed by the enum's numeric value, so the names must stay in the order in which
  // serverFileLayout declares its members. A new layout needs a name here as well.
  static const char* const layouts[] = {"mcpServers", "servers", "either", "claude", "toml"};
  std::string text = f.path + " " + layouts[static_cast<int>(f.layout)];
  // Prints nearestOf beside the folder, because the caller needs that name to group the candidates
  // and keep the nearest existing one.
  if (f.projectLevel) text += " project(" + f.workspaceFolder + ", " + f.nearestOf + ")";
  return text;
}

std::vector<std::string> describeFiles(const serverSearch& search) {
  std::vector<std::string> out;
  // Candidates are listed whether or not they exist on disk, so the result does not depend on the
  // machine that runs the test.
  for (const auto& f : serverFilesFor(search)) out.push_back(describe(f));
  return out;
}

TEST(ServerFilesTest, FilesInPrecedenceOrder) {
  // The trailing slash is deliberate input: the expected folders show it removed. The settings
  // path starts with "~/" so that it also goes through the home expansion.
  serverSearch search{.currentDir = "/home/u/proj/",
                      .home = "/home/u",
                      .settingsPath = "~/.quib-agent/parley-media/settings.json"};
  // The walk visits four folders: /home/u/proj, /home/u, /home and /. That makes 4 files for
  // .mcp.json, 3 for .cursor/mcp.json, since the one in the home folder is left to the user list,
  // and 4 for .vscode/mcp.json. With our own file and the 7 user files the list has 19 lines.
  EXPECT_EQ(describeFiles(search),
            (std::vector<std::string>{
                "/home/u/proj/.mcp.json mcpServers project(/home/u/proj, .mcp.json)",
                "/home/u/.mcp.json mcpServers project(/home/u, .mcp.json)",
                "/home/.mcp.json mcpServers project(/home, .mcp.json)",
                "/.mcp.json mcpServers project(/, .mcp.json)",
                "/home/u/proj/.cursor/mcp.json mcpServers project(/home/u/proj, .cursor/mcp.json)",
                // /home/u/.cursor/mcp.json is the user-level file.
                "/home/.cursor/mcp.json mcpServers project(/home, .cursor/mcp.json)",
                "/.cursor/mcp.json mcpServers project(/, .cursor/mcp.json)",
                "/home/u/proj/.vscode/mcp.json servers project(/home/u/proj, .vscode/mcp.json)",
                "/home/u/.vscode/mcp.json servers project(/home/u, .vscode/mcp.json)",
                "/home/.vscode/mcp.json servers project(/home, .vscode/mcp.json)",
                "/.vscode/mcp.json servers project(/, .vscode/mcp.json)",
                "/home/u/.quib-agent/parley-media/mcp_servers.json mcpServers",
                "/home/u/.config/Claude/claude_desktop_config.json mcpServers",
                "/home/u/.claude.json claude",
                "/home/u/.cursor/mcp.json mcpServers",
                "/home/u/.config/Code/User/mcp.json servers",
                "/home/u/.codeium/windsurf/mcp_config.json mcpServers",
                "/home/u/.gemini/settings.json mcpServers",
                "/home/u/.codex/config.toml toml",
            }));

  // A named file is the only one, read by its extension.
  search.explicitFile = "conf/servers.toml";
  // home and settingsPath are still set, so a list of one proves that the named file shuts out the
  // rest. Its relative path is resolved against currentDir.
  EXPECT_EQ(describeFiles(search),
            (std::vector<std::string>{"/home/u/proj/conf/servers.toml toml"}));
  // Covers the other two choices: the path is expanded from the home folder, and a name that does
  // not end in .toml is read as JSON with either key.
  search.explicitFile = "~/servers.json";
  EXPECT_EQ(describeFiles(search), (std::vector<std::string>{"/home/u/servers.json either"}));
}

}  // namespace
}  // namespace nimbrel::config
