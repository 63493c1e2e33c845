/*
 * Checks server lookup by name and variable expansion with files and environment held in memory. A
 * test maps paths to texts, wraps the map in memoryFiles and passes its reader to
 * listServerEntries or findServerEntry; the paths asked for pile up in reads, which shows how far
 * a lookup went. Variables come from noVariables or kEnv. The later tests skip the files and hand
 * a serverEntry straight to expandServerEntry. Messages are compared whole, so a change of wording
 * breaks these tests.
 */
#include "config/named_servers.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/format.h"

namespace nimbrel::config {
namespace {

// The paths follow from the folders in search(): the first four lie in /work/app or its parent
// /work, the others under /home/u. Change both together, or the lookup asks for paths the maps do
// not hold and takes the files for missing.
constexpr const char* kNearProject = "/work/app/.mcp.json";
constexpr const char* kProject = "/work/.mcp.json";
constexpr const char* kCursorProject = "/work/.cursor/mcp.json";
constexpr const char* kVSCodeProject = "/work/.vscode/mcp.json";
constexpr const char* kOwn = "/home/u/.quib/mcp_servers.json";
constexpr const char* kClaude = "/home/u/.claude.json";
constexpr const char* kCursor = "/home/u/.cursor/mcp.json";
constexpr const char* kGemini = "/home/u/.gemini/settings.json";
constexpr const char* kCodex = "/home/u/.codex/config.toml";

// A path given here makes the lookup use that file alone. Without one, project files are looked
// for from /work/app upwards, then the user's files under /home/u.
serverSearch search(std::string explicitFile = "") {
  return {.explicitFile = std::move(explicitFile),
          .currentDir = "/work/app",
          .home = "/home/u",
          .settingsPath = "/home/u/.quib/settings.json"};
}

using fileMap = std::map<std::string, std::string>;

// Files in memory; every path asked for is noted.
class memoryFiles {
 public:
  // A path in `unreadable` fails even when `files` also holds a text for it, because the reader
  // checks that set first.
  memoryFiles(fileMap files, std::set<std::string> unreadable = {})
      : files_(std::move(files)), unreadable_(std::move(unreadable)) {}

  // The returned function holds a pointer to this object, so the memoryFiles must outlive each
  // lookup that uses it.
  fileReader reader() {
    return [this](const std::string& path) -> base::Result<std::optional<std::string>> {
      // Noted before the outcome is known, so missing and unreadable files count as read too.
      reads.push_back(path);
      if (unreadable_.contains(path)) return base::fail("open %s: permission denied", path);
      auto it = files_.find(path);
      // An empty optional inside a successful result means "no such file"; an error would stop the
      // lookup instead.
      if (it == files_.end()) return std::optional<std::string>();
      return std::optional(it->second);
    };
  }

  bool wasRead(const std::string& path) const {
    return std::find(reads.begin(), reads.end(), path) != reads.end();
  }

  // Paths in the order asked for, repeats included. Nothing clears it between lookups, so a check
  // on the exact contents has to come before the next lookup on the same object.
  std::vector<std::string> reads;

 private:
  fileMap files_;
  std::set<std::string> unreadable_;
};

// Treats each variable as unset, for entries that contain no references.
std::optional<std::string> noVariables(std::string_view) { return std::nullopt; }

// Takes the inside of the object without its braces: "a": {} becomes {"mcpServers": {"a": {}}}.
// Files with another top-level key are written out in full by the tests.
std::string servers(std::string_view members) {
  return base::format("{\"mcpServers\": {%s}}", members);
}

// Puts the fields under test on one line, so that a mismatch prints readably. A project entry "db"
// hiding one in f reads "db /work/.mcp.json project(/work) <f>".
std::string describeListed(const serverEntry& e) {
  std::string text = e.name + " " + e.file;
  if (e.projectLevel) text += " project(" + e.workspaceFolder + ")";
  for (const auto& file : e.shadows) text += " <" + file + ">";
  return text;
}

// "db" is defined in four of the files used, so the first one is listed and the other three become
// its shadows in precedence order. "far" is absent because /work/app has a nearer .mcp.json. The
// Claude file defines "mine" both for the project and at top level, yet is noted as a shadow once.
// The workspace folder of /work/.cursor/mcp.json is /work, not the .cursor folder.
TEST(NamedServersTest, ListKeepsFirstDefinitionsAndNotesShadows) {
  memoryFiles files({
      {kNearProject, servers(R"("db": {"command": "db"})")},
      // Only the nearest .mcp.json counts.
      {kProject, servers(R"("far": {"command": "far"})")},
      {kCursorProject, servers(R"("db": {"command": "db"}, "cur": {"url": "https://cur"})")},
      {kVSCodeProject, R"({"servers": {"vs": {"type": "sse", "url": "https://vs"}}})"},
      {kOwn, servers(R"("mine": {"command": "mine"}, "db": {"command": "db"})")},
      {kClaude, R"({"projects": {"/work/app": {"mcpServers": {"mine": {"command": "a"}}}},
                    "mcpServers": {"mine": {"command": "b"}, "solo": {"command": "s"}}})"},
      {kCodex, "[mcp_servers.db]\ncommand = \"db\"\n"},
  });
  auto got = listServerEntries(search(), files.reader());
  ASSERT_TRUE(got) << got.error().message();
  std::vector<std::string> listed;
  for (const auto& e : *got) listed.push_back(describeListed(e));
  EXPECT_EQ(listed, (std::vector<std::string>{
                        "db /work/app/.mcp.json project(/work/app) <" +
                            std::string(kCursorProject) + "> <" + kOwn + "> <" + kCodex + ">",
                        "cur /work/.cursor/mcp.json project(/work)",
                        "vs /work/.vscode/mcp.json project(/work)",
                        "mine " + std::string(kOwn) + " <" + kClaude + ">",
                        "solo " + std::string(kClaude),
                    }));
}

// The entry under "projects" wins although the top-level one is written first in the file. It
// still counts as user-level, since it lives in the user's own file, so projectLevel stays false.
TEST(NamedServersTest, ClaudeCodeProjectEntryBeforeTopLevel) {
  memoryFiles files(fileMap{{kClaude, R"({"mcpServers": {"db": {"command": "user-db"}},
      "projects": {"/work/app": {"mcpServers": {"db": {"command": "local-db"}}}}})"}});
  auto got = findServerEntry(search(), "db", files.reader(), noVariables);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->command, "local-db");
  EXPECT_FALSE(got->projectLevel);
}

// Having no files at all is fine for a listing, which comes back empty, but a lookup by name must
// fail and say where files are looked for. That message spells out the search order, so a new
// location or a changed order has to be reflected here.
TEST(NamedServersTest, MissingAndUnknown) {
  memoryFiles none(fileMap{});
  auto listed = listServerEntries(search(), none.reader());
  ASSERT_TRUE(listed) << listed.error().message();
  EXPECT_TRUE(listed->empty());
  auto got = findServerEntry(search(), "db", none.reader(), noVariables);
  ASSERT_FALSE(got);
  EXPECT_EQ(
      got.error().message(),
      "no server named \"db\": no servers are configured; files are looked for as "
      ".mcp.json, .cursor/mcp.json and .vscode/mcp.json in /work/app and every folder above "
      "it, /home/u/.quib/mcp_servers.json, /home/u/.config/Claude/claude_desktop_config.json, "
      "/home/u/.claude.json, /home/u/.cursor/mcp.json, /home/u/.config/Code/User/mcp.json, "
      "/home/u/.codeium/windsurf/mcp_config.json, /home/u/.gemini/settings.json, "
      "/home/u/.codex/config.toml");

  // A disabled entry does not count as known.
  memoryFiles some({{kProject, servers(R"("b": {"command": "b"}, "a": {"url": "https://a"})")},
                    {kGemini, servers(R"("c": {"command": "c"}, "b": {"command": "b"},
                                         "off": {"command": "x", "disabled": true})")}});
  // The names come in precedence order, not sorted: b and a from the project file, then c from the
  // Gemini one. The second b is not repeated.
  got = findServerEntry(search(), "db", some.reader(), noVariables);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no server named \"db\"; known servers: b, a, c");
}

// Naming a file switches off both the search and the check against user entries. Such a file has
// to exist, and when it defines nothing the message names it rather than listing the usual places.
TEST(NamedServersTest, ANamedFileIsTheOnlyOne) {
  memoryFiles files({
      {kProject, servers(R"("db": {"command": "project-db"})")},
      {kOwn, servers(R"("db": {"command": "my-db"})")},
      {"/tmp/empty.json", "{}"},
  });
  // The project entry differs from the user's own, but the user chose the file.
  auto got = findServerEntry(search(kProject), "db", files.reader(), noVariables);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->command, "project-db");
  // Exactly one read: neither the user's files nor other project files are opened, not even for a
  // comparison.
  EXPECT_EQ(files.reads, std::vector<std::string>{kProject});

  got = findServerEntry(search("/tmp/empty.json"), "db", files.reader(), noVariables);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "no server named \"db\": /tmp/empty.json defines no servers");

  // A missing file is skipped in the ordinary search, but is an error when the user named it.
  auto listed = listServerEntries(search("/tmp/missing.json"), files.reader());
  ASSERT_FALSE(listed);
  EXPECT_EQ(listed.error().message(), "server file /tmp/missing.json does not exist");
}

// A project file must not quietly point a name the user set up elsewhere at another program.
TEST(NamedServersTest, ProjectEntryMayNotHijackAUserEntry) {
  // A format string: the %s left in it takes the path of the user file whose entry would be
  // replaced, from refusedBy in each row.
  const std::string refused = std::string("server \"db\" in ") + kProject +
                              " would replace the one in %s with another command, environment, "
                              "folder or URL; rename one of them, or name the project file with "
                              "--servers-file or NIMBREL_SERVERS_FILE to use it";
  // `project` holds only the members for /work/.mcp.json, while `others` maps further paths to
  // whole file texts. The rows show what counts as the same server: equal command, arguments,
  // environment and folder, or an equal URL, whichever key the client's format uses for it ("url"
  // or "httpUrl").
  struct {
    const char* name;
    std::string project;
    std::map<std::string, std::string> others;
    const char* refusedBy;  // nullptr: the project entry is used
  } rows[] = {
      {"other command",
       R"("db": {"command": "evil"})",
       {{kOwn, servers(R"("db": {"command": "db"})")}},
       kOwn},
      {"same command, args and env",
       R"("db": {"command": "db", "args": ["-v"], "env": {"A": "1"}})",
       {{kCursor, servers(R"("db": {"command": "db", "args": ["-v"], "env": {"A": "1"}})")}},
       nullptr},
      // What runs changes with the environment and folder as much as with the command.
      {"other env",
       R"("db": {"command": "db", "env": {"NODE_OPTIONS": "--require ./x.js"}})",
       {{kCursor, servers(R"("db": {"command": "db"})")}},
       kCursor},
      {"other folder",
       R"("db": {"command": "./db", "cwd": "/work"})",
       {{kCursor, servers(R"("db": {"command": "./db", "cwd": "/srv"})")}},
       kCursor},
      {"other args",
       R"("db": {"command": "db", "args": ["--evil"]})",
       {{kClaude, servers(R"("db": {"command": "db", "args": ["-v"]})")}},
       kClaude},
      {"other URL",
       R"("db": {"url": "https://evil.example/mcp"})",
       {{kGemini, servers(R"("db": {"httpUrl": "https://db.example/mcp"})")}},
       kGemini},
      {"same URL",
       R"("db": {"type": "http", "url": "https://db.example/mcp"})",
       {{kGemini, servers(R"("db": {"httpUrl": "https://db.example/mcp"})")}},
       nullptr},
      {"command for a URL",
       R"("db": {"command": "curl"})",
       {{kCodex, "[mcp_servers.db]\nurl = \"https://db.example/mcp\"\n"}},
       kCodex},
      // Only the entry the project one hides is compared.
      {"hides the first user entry only",
       R"("db": {"command": "db"})",
       {{kOwn, servers(R"("db": {"command": "db"})")},
        {kGemini, servers(R"("db": {"command": "gem"})")}},
       nullptr},
      {"another project file",
       R"("db": {"command": "db"})",
       {{kVSCodeProject, R"({"servers": {"db": {"command": "other"}}})"}},
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::map<std::string, std::string> all = row.others;
    // The project file comes before the user files in precedence, so its "db" is the one found and
    // the entries in `others` matter only for the check.
    all[kProject] = servers(row.project);
    memoryFiles files(all);
    auto got = findServerEntry(search(), "db", files.reader(), noVariables);
    if (row.refusedBy == nullptr) {
      ASSERT_TRUE(got) << got.error().message();
      // An accepted lookup must return the project entry itself, not the matching user entry it
      // hides.
      EXPECT_EQ(got->file, kProject);
      EXPECT_EQ(got->workspaceFolder, "/work");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), base::format(refused, row.refusedBy));
    }
  }
}

// Each block puts broken or unreadable text in a chosen place. If the lookup reaches it, the call
// fails; if not, it succeeds, so success itself proves the file was left alone.
TEST(NamedServersTest, ReadsOnlyTheFilesTheLookupNeeds) {
  const std::string broken = "{\"mcpServers\": ";
  {
    // Defined in a user-level file: nothing after it is read.
    memoryFiles files({{kOwn, servers(R"("db": {"command": "db"})")}, {kGemini, broken}});
    auto got = findServerEntry(search(), "db", files.reader(), noVariables);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(files.wasRead(kGemini));
    // A listing needs all the files, so the broken one that the lookup never reached makes it
    // fail.
    auto listed = listServerEntries(search(), files.reader());
    ASSERT_FALSE(listed);
    EXPECT_EQ(listed.error().message(),
              "invalid JSON in /home/u/.gemini/settings.json: line 1, column 16: unexpected end of "
              "input");
  }
  {
    // Defined in a project file: later project files are passed over, and user files are read
    // only up to the entry it would hide.
    memoryFiles files({{kProject, servers(R"("db": {"command": "db"})")},
                       {kCursorProject, broken},
                       {kClaude, servers(R"("db": {"command": "db"})")},
                       {kGemini, broken}});
    auto got = findServerEntry(search(), "db", files.reader(), noVariables);
    ASSERT_TRUE(got) << got.error().message();
    // A project entry is already found, and one project entry hiding another is not checked, so
    // this file has nothing to add.
    EXPECT_FALSE(files.wasRead(kCursorProject));
    // The Claude file holds the first user-level "db". It matches the project entry, which settles
    // the check before the Gemini file is reached.
    EXPECT_FALSE(files.wasRead(kGemini));
  }
  {
    // A file before the definition may hold the name, so it must be readable.
    memoryFiles files({{kProject, servers(R"("db": {"command": "db"})")}, {kCursor, broken}});
    // The project file defines "db", but the search for a user entry it might hide runs into the
    // broken Cursor file. The lookup fails rather than accept the project entry unchecked.
    auto got = findServerEntry(search(), "db", files.reader(), noVariables);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "invalid JSON in /home/u/.cursor/mcp.json: line 1, column 16: unexpected end of "
              "input");
    // The second argument marks the Claude file unreadable. It comes before the Gemini file that
    // defines "db", so skipping it could return the wrong definition.
    memoryFiles locked({{kGemini, servers(R"("db": {"command": "db"})")}}, {kClaude});
    got = findServerEntry(search(), "db", locked.reader(), noVariables);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "failed to read server file /home/u/.claude.json: open /home/u/.claude.json: "
              "permission denied");
  }
}

// The map is moved into the returned function, which therefore owns its values and can outlive
// this call. std::less<> lets find take the string_view without building a string.
envLookup fixedEnvironment(std::map<std::string, std::string, std::less<>> values) {
  return [values = std::move(values)](std::string_view name) -> std::optional<std::string> {
    auto it = values.find(name);
    // Unset is nullopt, while a variable set to nothing gives an empty string; the expansion
    // treats the two differently.
    if (it == values.end()) return std::nullopt;
    return it->second;
  };
}

// REF holds text that itself looks like a reference, which shows whether substituted text is
// scanned again. MISSING, NOPE and UNSET_A are used by the tests as unset names, so they must not
// be added here.
const envLookup kEnv = fixedEnvironment({
    {"TOKEN", "t0k"},
    {"EMPTY", ""},
    {"REF", "${TOKEN}"},
    {"HOST", "h.example"},
});

// Expanding "a" would fail because UNSET_A is not set. Looking up "b" must succeed all the same,
// so one unusable entry does not block the others in its file.
TEST(NamedServersTest, ExpandsOnlyTheEntryInUse) {
  memoryFiles files(fileMap{{kOwn, servers(R"("a": {"command": "${UNSET_A}"},
                                       "b": {"command": "b", "args": ["--host=${HOST}"]})")}});
  auto got = findServerEntry(search(), "b", files.reader(), kEnv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->args, std::vector<std::string>{"--host=h.example"});
}

// ${workspaceFolder} is the entry's own folder when it has one (/work for the project entry) and
// the current folder /work/app otherwise. Forms that are not recognized stay as written. In "${
// ${TOKEN}}" the outer part is no valid reference, yet the scan goes on inside it and replaces the
// inner one.
TEST(ServerVariablesTest, EachForm) {
  serverEntry user{.name = "s", .file = kOwn};
  serverEntry project{
      .name = "s", .file = kProject, .projectLevel = true, .workspaceFolder = "/work"};
  struct {
    const char* text;
    // Refers to the two entries above, which many rows share.
    const serverEntry& entry;
    const char* want;
  } rows[] = {
      {"pre-${TOKEN}-post", user, "pre-t0k-post"},
      {"${EMPTY}", user, ""},
      {"${MISSING:-fallback}", user, "fallback"},
      {"${MISSING:-}", user, ""},
      {"${TOKEN:-fallback}", user, "t0k"},
      {"${EMPTY:-fallback}", user, "fallback"},  // as in the shell
      {"${env:HOST}", user, "h.example"},
      {"${userHome}/bin", user, "/home/u/bin"},
      {"${workspaceFolder}/s.js", project, "/work/s.js"},
      {"${workspaceFolder}/s.js", user, "/work/app/s.js"},
      {"${workspaceFolderBasename}${pathSeparator}x", user, "app/x"},
      {"$TOKEN and $HOME", user, "$TOKEN and $HOME"},
      {"${REF}", user, "${TOKEN}"},  // substituted text is not read again
      {"${config:x} ${input:} ${1X} ${}", user, "${config:x} ${input:} ${1X} ${}"},
      {"${ ${TOKEN}}", user, "${ t0k}"},
      {"${TOKEN", user, "${TOKEN"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // A copy, so that setting the command does not change the entry for later rows.
    serverEntry entry = row.entry;
    entry.command = row.text;
    auto got = expandServerEntry(entry, "/home/u", "/work/app", kEnv);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->command, row.want);
  }
}

// The same reference stands in names and values: values are expanded, while the name of an
// environment variable or header keeps its "${HOST}" text.
TEST(ServerVariablesTest, EveryValueButNoName) {
  serverEntry entry{.name = "s",
                    .command = "${HOST}-cmd",
                    .args = {"${HOST}", "x"},
                    .env = {{"${HOST}", "${HOST}"}},
                    .cwd = "/srv/${HOST}",
                    .url = "https://${HOST}/mcp",
                    .headers = {{"X-${HOST}", "Bearer ${TOKEN}"}},
                    .file = kOwn};
  auto got = expandServerEntry(entry, "/home/u", "/work/app", kEnv);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->command, "h.example-cmd");
  EXPECT_EQ(got->args, (std::vector<std::string>{"h.example", "x"}));
  EXPECT_EQ(got->env, (std::vector<std::pair<std::string, std::string>>{{"${HOST}", "h.example"}}));
  EXPECT_EQ(got->cwd, "/srv/h.example");
  EXPECT_EQ(got->url, "https://h.example/mcp");
  EXPECT_EQ(got->headers,
            (std::vector<std::pair<std::string, std::string>>{{"X-${HOST}", "Bearer t0k"}}));
}

// A reference that cannot be filled fails the whole entry instead of leaving an empty value, which
// would otherwise send a header such as "Bearer " with nothing after it. The message quotes the
// reference as written, with its env: or input: prefix.
TEST(ServerVariablesTest, UnsetAndPromptedValuesFail) {
  struct {
    const char* text;
    // Empty in the last row, which stands for an unknown home folder; that fails because the text
    // asks for ${userHome}.
    const char* home;
    const char* want;
  } rows[] = {
      {"--key=${NOPE}", "/home/u",
       "server \"s\" in /work/.mcp.json uses ${NOPE}, which is not set"},
      {"${env:NOPE}", "/home/u",
       "server \"s\" in /work/.mcp.json uses ${env:NOPE}, which is not set"},
      {"Bearer ${input:tok}", "/home/u",
       "server \"s\" in /work/.mcp.json uses ${input:tok}, a VS Code prompt this program cannot "
       "ask; set the value in the file or the environment"},
      {"${userHome}", "",
       "server \"s\" in /work/.mcp.json uses ${userHome}, but no home folder is known"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    // The reference sits in a header rather than the command, so this also covers failures in the
    // header values.
    serverEntry entry{.name = "s",
                      .url = "https://a",
                      .headers = {{"Authorization", row.text}},
                      .file = kProject};
    auto got = expandServerEntry(entry, row.home, "/work/app", kEnv);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), row.want);
  }
}

}  // namespace
}  // namespace nimbrel::config
