/*
 * Support for the login tests: reads the address a login command prints, opens it as a browser
 * would, and picks values out of URLs and settings. A second group looks at processes through
 * /proc and cleans up helpers that outlive the command that started them. Those helpers can be
 * waited for only if the test process became a subreaper before they were orphaned, because only
 * then does it become their parent.
 */
#include "login_support.h"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "base/json_reader.h"

namespace nimbrel::e2e {
namespace {

using namespace std::chrono_literals;

}  // namespace

// The message goes in unchanged, so the caller must pass text already escaped for JSON.
std::string failureDocument(const std::string& message) {
  return "{\n  \"error\": \"" + message + "\",\n  \"success\": false\n}\n";
}

// Returns the first match, decoded; a missing and an empty parameter both give "". For
// "?a=1&b=x%20y+z" and "b", the pair "a=1" is skipped, the next search starts at 4, and the result
// is "x y z".
std::string queryParam(const std::string& url, const std::string& name) {
  auto q = url.find('?');
  std::string query = q == std::string::npos ? "" : url.substr(q + 1);
  for (std::size_t at = 0; at <= query.size();) {
    auto amp = query.find('&', at);
    std::string pair = query.substr(at, amp == std::string::npos ? std::string::npos : amp - at);
    at = amp == std::string::npos ? query.size() + 1 : amp + 1;
    if (pair.rfind(name + "=", 0) != 0) continue;
    std::string value = pair.substr(name.size() + 1), out;
    for (std::size_t i = 0; i < value.size(); ++i) {
      // A percent sign without two characters after it is copied as it stands.
      if (value[i] == '%' && i + 2 < value.size()) {
        out.push_back(static_cast<char>(std::stoi(value.substr(i + 1, 2), nullptr, 16)));
        i += 2;
      } else {
        out.push_back(value[i] == '+' ? ' ' : value[i]);
      }
    }
    return out;
  }
  return "";
}

int portOfURL(const std::string& url) {
  auto hostStart = url.find("://") + 3;
  auto pathStart = url.find('/', hostStart);
  auto colon = url.rfind(':', pathStart);
  return std::stoi(url.substr(colon + 1, pathStart - colon - 1));
}

std::string patInSettings(const std::string& settingsText) {
  auto settings = base::parseJSON(settingsText);
  if (!settings || !settings->find("oauth")) return "";
  const std::string* pat = settings->find("oauth")->findString("pat_token");
  return pat ? *pat : "";
}

// The URL must contain a path, as it is split there into the client's origin and the request
// target.
httplib::Result browse(const std::string& url, bool follow) {
  auto pathStart = url.find('/', url.find("://") + 3);
  httplib::Client client(url.substr(0, pathStart));
  client.set_follow_location(follow);
  // The URL is already encoded; encoding it again would turn each "%" into "%25".
  client.set_url_encode(false);
  client.set_connection_timeout(10s);
  client.set_read_timeout(10s);
  return client.Get(url.substr(pathStart));
}

Env sandboxEnv(const std::string& home, const Sandbox& sandbox) {
  Env env = cleanEnv(home);
  env["NIMBREL_OAUTH_BASE_URL"] = sandbox.oauthBaseURL();
  env["NIMBREL_JSONRPC_URL"] = sandbox.gatewayURL();
  return env;
}

std::string waitForPortalURL(StartedProcess& login) {
  // Waits for a line printed after the URL, newline included, so the URL is complete when it is
  // cut out.
  bool printed = login.waitForErr([](const std::string& err) {
    return err.find("Waiting for browser callback") != err.npos && err.back() == '\n';
  });
  if (!printed || !login.err().starts_with(kVisitLine)) return "";
  std::string rest = login.err().substr(kVisitLine.size());
  return rest.substr(0, rest.find('\n'));
}

std::string waitForSignInURL(StartedProcess& login) {
  bool printed = login.waitForErr([](const std::string& err) {
    return err.find("Waiting for browser callback") != err.npos && err.back() == '\n';
  });
  const std::string& err = login.err();
  if (!printed || !err.starts_with("Please visit the following URL to sign in to ")) return "";
  // The URL is the whole second line, after the introduction.
  std::size_t start = err.find('\n') + 1;
  return err.substr(start, err.find('\n', start) - start);
}

// Each argument in cmdline ends with a zero byte, so "a\0b\0" gives two entries. A zombie's file
// is empty and gives none.
std::vector<std::string> processArgs(pid_t pid) {
  std::string raw = readText("/proc/" + std::to_string(pid) + "/cmdline");
  std::vector<std::string> args;
  for (std::size_t start = 0; start < raw.size();) {
    std::size_t end = raw.find('\0', start);
    args.push_back(raw.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

namespace {

// The fields of /proc/PID/stat after "pid (comm)", whose name may hold spaces and ')'.
std::string statFields(pid_t pid) {
  std::string stat = readText("/proc/" + std::to_string(pid) + "/stat");
  auto close = stat.rfind(')');
  return close == std::string::npos ? "" : stat.substr(close + 1);
}

}  // namespace

pid_t parentOf(pid_t pid) {
  int parent = -1;
  // Skips the state letter and reads the parent pid; -1 remains when there is nothing to read.
  std::sscanf(statFields(pid).c_str(), " %*c %d", &parent);
  return parent;
}

char processState(pid_t pid) {
  char state = '\0';
  std::sscanf(statFields(pid).c_str(), " %c", &state);
  return state;
}

std::string fileMode(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "missing";
  // Keeps the permission, set-id and sticky bits: a regular file of mode 0100600 gives "0600".
  char text[8];
  std::snprintf(text, sizeof text, "%04o", st.st_mode & 07777);
  return text;
}

// Orphaned descendants are then handed to this process instead of init, which lets waitpid collect
// their exit status.
void becomeSubreaper() {
  if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) throw std::runtime_error("cannot be subreaper");
}

void killAdoptedHelpers() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::stoi(name);
    auto args = processArgs(pid);
    // Checking the parent spares helpers that belong to other test processes running at the same
    // time.
    if (parentOf(pid) == ::getpid() && args.size() > 2 && args[2] == "callback-helper") {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // Whatever else was adopted and has ended (a browser opener, say) is reaped too.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

adoptedHelper::~adoptedHelper() {
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// An exit status can be collected only once, so it is stored and later calls answer from it.
bool adoptedHelper::running() {
  if (status_) return false;
  int raw = 0;
  // Signal 0 sends nothing and only asks whether the pid exists, which also covers a process that
  // is not yet a child of this one.
  if (::waitpid(pid_, &raw, WNOHANG) != pid_) return ::kill(pid_, 0) == 0;
  status_ = exitStatusOf(raw);
  return false;
}

std::optional<int> adoptedHelper::waitExit(std::chrono::milliseconds deadline) {
  // The result is also empty when the process vanished without being reaped here, since no status
  // was stored.
  if (!waitUntil([&] { return !running(); }, deadline)) return std::nullopt;
  return status_;
}

}  // namespace nimbrel::e2e
