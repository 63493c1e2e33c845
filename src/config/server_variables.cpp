/*
 * Replaces ${...} references in the texts of one server entry and returns the changed copy, or the
 * first error met. expandServerEntry collects pointers to the copy's strings and passes each
 * through one expander, whose expand finds the references and hands their inner text to resolve.
 * resolve keeps three outcomes apart: a value to insert, nullopt for text to keep as written, and
 * an error that ends the whole run. Variables come from the caller's lookup function.
 */
#include "config/server_variables.h"

#include <cstdlib>
#include <utility>
#include <vector>

#include "base/format.h"
#include "base/text.h"

namespace nimbrel::config {
namespace {

class expander {
 public:
  expander(const serverEntry& entry, std::string_view home, std::string_view workspace,
           const envLookup& env)
      : entry_(entry), home_(home), workspace_(workspace), env_(env) {}

  base::Result<std::string> expand(std::string_view text) const {
    std::string out;
    std::size_t i = 0;
    std::size_t close = 0;
    while (true) {
      std::size_t start = text.find("${", i);
      // The brace found for an earlier unknown form may serve again: no scan twice.
      if (start != text.npos && close < start + 2) close = text.find('}', start + 2);
      if (start == text.npos || close == text.npos) {
        out.append(text.substr(i));
        return out;
      }
      out.append(text.substr(i, start - i));
      auto value = resolve(text.substr(start + 2, close - start - 2));
      if (!value) return std::unexpected(value.error());
      if (*value) {
        out += **value;
        i = close + 1;
      } else {
        // Not a form we know: kept, and what follows is still read, as in "${ ${HOME}}".
        out += "${";
        // Steps over two characters only. In "${ ${HOME}}" the first inner text is " ${HOME", no
        // variable name, so "${" is copied and the next round finds ${HOME} with the same brace at
        // index 9; the last "}" ends up as plain text.
        i = start + 2;
      }
    }
  }

 private:
  // The value of what stands between ${ and }; nullopt for text that is not a reference.
  base::Result<std::optional<std::string>> resolve(std::string_view inner) const {
    if (inner == "userHome") {
      if (home_.empty()) {
        return base::fail("server %q in %s uses ${userHome}, but no home folder is known",
                          entry_.name, entry_.file);
      }
      return std::optional<std::string>(home_);
    }
    if (inner == "workspaceFolder") return std::optional<std::string>(workspace_);
    if (inner == "workspaceFolderBasename") {
      std::string_view folder = base::trimTrailingSlashes(workspace_);
      // In "/src/app/" the trim leaves "/src/app" and the result is "app". Without a slash rfind
      // gives npos, npos + 1 wraps to 0 and the whole text is kept.
      return std::optional<std::string>(folder.substr(folder.rfind('/') + 1));
    }
    if (inner == "pathSeparator") return std::optional<std::string>("/");
    if (base::startsWith(inner, "input:") && inner.size() > 6) {
      return base::fail(
          "server %q in %s uses ${%s}, a VS Code prompt this program cannot ask; set the value "
          "in the file or the environment",
          entry_.name, entry_.file, inner);
    }

    std::string_view name = inner;
    std::optional<std::string_view> fallback;
    if (base::startsWith(inner, "env:")) {
      name = inner.substr(4);
    } else if (std::size_t sep = inner.find(":-"); sep != inner.npos) {
      // The first ":-" splits, so "A:-b:-c" has the default "b:-c". The env: form above takes no
      // default: "env:A:-b" fails the name check and stays as written.
      name = inner.substr(0, sep);
      fallback = inner.substr(sep + 2);
    }
    // Must precede the lookup: otherwise text such as ${a.b} would fail as an unset variable
    // instead of being kept.
    if (!isVariableName(name)) return std::nullopt;
    std::optional<std::string> value = env_(name);
    // As in the shell, a default also stands in for an empty value.
    if (fallback && (!value || value->empty())) return std::optional<std::string>(*fallback);
    if (!value) {
      return base::fail("server %q in %s uses ${%s}, which is not set", entry_.name, entry_.file,
                        inner);
    }
    return value;
  }

  const serverEntry& entry_;
  std::string_view home_;
  std::string_view workspace_;
  const envLookup& env_;
};

}  // namespace

std::optional<std::string> processEnvironment(std::string_view name) {
  const char* value = std::getenv(std::string(name).c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool isVariableName(std::string_view name) {
  if (name.empty() || (name[0] >= '0' && name[0] <= '9')) return false;
  for (char c : name) {
    bool ok =
        (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return true;
}

base::Result<serverEntry> expandServerEntry(const serverEntry& entry, std::string_view home,
                                            std::string_view currentDir, const envLookup& env) {
  expander x(entry, home, entry.workspaceFolder.empty() ? currentDir : entry.workspaceFolder, env);
  serverEntry out = entry;
  out.urlAsWritten = entry.url;
  // These pointers into out stay valid because the loop below assigns to the strings and adds no
  // elements. Names of env and header entries are not collected and keep their text.
  std::vector<std::string*> texts = {&out.command, &out.cwd, &out.url};
  for (auto& arg : out.args) texts.push_back(&arg);
  for (auto& [name, value] : out.env) texts.push_back(&value);
  for (auto& [name, value] : out.headers) texts.push_back(&value);
  for (std::string* text : texts) {
    auto expanded = x.expand(*text);
    if (!expanded) return std::unexpected(expanded.error());
    *text = std::move(*expanded);
  }
  return out;
}

}  // namespace nimbrel::config
