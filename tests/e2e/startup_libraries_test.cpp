// Commands that send no HTTP request must not load libcurl or the TLS libraries behind it: the
// loader's own record (LD_DEBUG=files) of every object the program mapped, per command.
#include <dirent.h>
#include <gtest/gtest.h>

#include "harness.h"

namespace nimbrel::e2e {
namespace {

// The loader's record of the nimbrel-cli process itself, not of the servers it starts.
std::string loaderRecordOfCLI(const std::string& dir) {
  std::string found;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return found;
  while (dirent* entry = ::readdir(d)) {
    std::string text = readText(dir + "/" + entry->d_name);
    if (text.find("needed by " + cliPath() + " ") != std::string::npos) found += text;
  }
  ::closedir(d);
  return found;
}

struct loaded {
  RunResult result;
  std::string record;
};

loaded runRecorded(const TempDir& home, std::vector<std::string> args, const Env& extra = {}) {
  TempDir records;
  RunOptions options;
  options.args = std::move(args);
  options.env = cleanEnv(home.path());
  for (const auto& [k, v] : extra) options.env[k] = v;
  options.env["LD_DEBUG"] = "files";
  options.env["LD_DEBUG_OUTPUT"] = records.path() + "/ld";
  loaded out{runCLI(options), ""};
  out.record = loaderRecordOfCLI(records.path());
  return out;
}

constexpr const char* kHTTPStack[] = {"file=libcurl", "file=libssl", "file=libcrypto",
                                      "file=libgnutls", "file=libnghttp2"};

TEST(StartupLibraries, CommandsWithoutHTTPLoadNoHTTPStack) {
  TempDir home;
  const std::string stdioServer = sandboxPath() + " --stdio";
  struct row {
    const char* what;
    std::vector<std::string> args;
  } cases[] = {
      {"version", {"--version"}},
      {"help without a server", {"--help"}},
      {"dry run", {"tool", "sum", "--input", "{}", "--dry-run", "--bearer-token", "t"}},
      {"help of a stdio server", {"tool", "--help", "--stdio", stdioServer}},
      {"call to a stdio server",
       {"tool", "sum", "--input", R"({"a":1,"b":2})", "--stdio", stdioServer}},
      {"server list", {"server", "list"}},
      {"auth status", {"auth", "status"}},
      {"auth logout", {"auth", "logout"}},
  };
  for (const auto& c : cases) {
    loaded run = runRecorded(home, c.args);
    EXPECT_EQ(run.result.status, 0) << c.what << "\n" << run.result.err;
    // An empty record would pass the checks below for the wrong reason.
    ASSERT_NE(run.record.find("file=libc.so.6"), std::string::npos) << c.what;
    for (const char* library : kHTTPStack) {
      EXPECT_EQ(run.record.find(library), std::string::npos) << c.what << " loaded " << library;
    }
  }
}

// The keeper speaks HTTP; a command that goes through it needs only its Unix socket.
TEST(StartupLibraries, ACallThroughAKeptSessionLoadsNoHTTPStack) {
  TempDir home;
  Sandbox sandbox({"--mcp"});
  const Env env = {{"XDG_RUNTIME_DIR", home.path()}};
  RunOptions open;
  open.args = {"session", "open", "web", "--jsonrpc-url", sandbox.mcpURL()};
  open.env = cleanEnv(home.path());
  open.env["XDG_RUNTIME_DIR"] = home.path();
  ASSERT_EQ(runCLI(open).status, 0);
  loaded run = runRecorded(home, {"tool", "echo", "--input", "{}", "--session", "web"}, env);
  EXPECT_EQ(run.result.status, 0) << run.result.err;
  ASSERT_NE(run.record.find("file=libc.so.6"), std::string::npos);
  for (const char* library : kHTTPStack) {
    EXPECT_EQ(run.record.find(library), std::string::npos) << "loaded " << library;
  }
  RunOptions close = open;
  close.args = {"session", "close", "web"};
  EXPECT_EQ(runCLI(close).status, 0);
}

TEST(StartupLibraries, HTTPCallLoadsLibcurlOnFirstUse) {
  TempDir home;
  Sandbox sandbox({"--token", "t"});
  loaded run = runRecorded(home, {"tool", "sum", "--input", R"({"a":1,"b":2})", "--jsonrpc-url",
                                  sandbox.gatewayURL(), "--bearer-token", "t"});
  ASSERT_EQ(run.result.status, 0) << run.result.err;
  EXPECT_FALSE(documentOf(run.result).isNull()) << run.result.out;
  EXPECT_NE(run.record.find("file=libcurl.so.4 [0];  dynamically loaded by"), std::string::npos)
      << run.record;
}

}  // namespace
}  // namespace nimbrel::e2e
