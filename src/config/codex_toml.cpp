#include "config/codex_toml.h"

// Failures come back as values although the program builds with exceptions on; toml++ keeps
// the two modes apart in its ABI namespaces.
#define TOML_EXCEPTIONS 0
// toml++ 3.3 asserts that a table header starts with a key, so "[.x]" aborts a debug build, and
// with NDEBUG under clang the assert becomes an assumption the input breaks. With both off, its
// own error path reports the header.
#define TOML_ASSERT(expr) static_assert(true)
#pragma push_macro("NDEBUG")
#undef NDEBUG
#include <toml++/toml.h>
#pragma pop_macro("NDEBUG")

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/format.h"
#include "config/ordered_json.h"
#include "config/server_variables.h"

namespace nimbrel::config {
namespace {

using tomlMember = std::pair<const toml::key*, const toml::node*>;

// toml++ keeps a table's members sorted by name; the file's order is where each name first
// appears.
std::vector<tomlMember> inFileOrder(const toml::table& table) {
  std::vector<tomlMember> members;
  for (const auto& [key, node] : table) members.emplace_back(&key, &node);
  std::sort(members.begin(), members.end(), [](const tomlMember& a, const tomlMember& b) {
    const toml::source_position& x = a.first->source().begin;
    const toml::source_position& y = b.first->source().begin;
    return x.line != y.line ? x.line < y.line : x.column < y.column;
  });
  return members;
}

std::string kindText(const toml::node& node) {
  switch (node.type()) {
    case toml::node_type::table:
      return "a table";
    case toml::node_type::array:
      return "an array";
    case toml::node_type::string:
      return "a string";
    case toml::node_type::integer:
      return "an integer";
    case toml::node_type::floating_point:
      return "a floating-point number";
    case toml::node_type::boolean:
      return "a boolean";
    case toml::node_type::date:
      return "a date";
    case toml::node_type::time:
      return "a time";
    case toml::node_type::date_time:
      return "a date-time";
    case toml::node_type::none:
      break;
  }
  return "nothing";
}

class entryReader {
 public:
  entryReader(const toml::table& table, std::string_view path, std::string_view name)
      : table_(table), path_(path), name_(name) {}

  base::Error wrongKind(std::string_view what, std::string_view expected,
                        const toml::node& got) const {
    return base::errorf("server %q in %s: %s must be %s, not %s", name_, path_, what, expected,
                        kindText(got));
  }

  // "" when absent.
  base::Result<std::string> string(std::string_view field) const {
    const toml::node* node = table_.get(field);
    if (node == nullptr) return std::string();
    if (const auto* s = node->as_string()) return s->get();
    return std::unexpected(wrongKind(base::quote(field), "a string", *node));
  }

  base::Result<std::optional<bool>> flag(std::string_view field) const {
    const toml::node* node = table_.get(field);
    if (node == nullptr) return std::nullopt;
    if (const auto* b = node->as_boolean()) return std::optional<bool>(b->get());
    return std::unexpected(wrongKind(base::quote(field), "a boolean", *node));
  }

  base::Status strings(std::string_view field, std::vector<std::string>& out) const {
    const toml::node* node = table_.get(field);
    if (node == nullptr) return {};
    const toml::array* array = node->as_array();
    if (array == nullptr) {
      return std::unexpected(wrongKind(base::quote(field), "an array of strings", *node));
    }
    for (std::size_t i = 0; i < array->size(); ++i) {
      const toml::node& item = *array->get(i);
      const auto* s = item.as_string();
      if (s == nullptr) {
        return std::unexpected(wrongKind(
            base::format("item %d of %q", static_cast<long>(i + 1), field), "a string", item));
      }
      out.push_back(s->get());
    }
    return {};
  }

  base::Status pairs(std::string_view field,
                     std::vector<std::pair<std::string, std::string>>& out) const {
    const toml::node* node = table_.get(field);
    if (node == nullptr) return {};
    const toml::table* table = node->as_table();
    if (table == nullptr) {
      return std::unexpected(wrongKind(base::quote(field), "a table of strings", *node));
    }
    for (const auto& [key, value] : inFileOrder(*table)) {
      const auto* s = value->as_string();
      if (s == nullptr) {
        return std::unexpected(
            wrongKind(base::format("%q in %q", key->str(), field), "a string", *value));
      }
      out.emplace_back(std::string(key->str()), s->get());
    }
    return {};
  }

  // A variable named in the file becomes a ${NAME} reference, expanded like any other.
  base::Result<std::string> reference(std::string_view what, std::string_view variable) const {
    if (!isVariableName(variable)) {
      // The value stays out: a token pasted where its variable's name belongs is common.
      return base::fail("server %q in %s: %s must name an environment variable", name_, path_,
                        what);
    }
    return "${" + std::string(variable) + "}";
  }

 private:
  const toml::table& table_;
  std::string_view path_;
  std::string_view name_;
};

// nullopt for a disabled entry.
base::Result<std::optional<serverEntry>> readEntry(std::string_view name, const toml::table& table,
                                                   std::string_view path) {
  entryReader in(table, path, name);
  auto enabled = in.flag("enabled");
  if (!enabled) return std::unexpected(enabled.error());
  if (enabled->has_value() && !**enabled) return std::nullopt;

  serverEntry entry;
  entry.name = name;
  auto command = in.string("command");
  if (!command) return std::unexpected(command.error());
  auto cwd = in.string("cwd");
  if (!cwd) return std::unexpected(cwd.error());
  auto url = in.string("url");
  if (!url) return std::unexpected(url.error());
  auto bearer = in.string("bearer_token_env_var");
  if (!bearer) return std::unexpected(bearer.error());
  if (auto s = in.strings("args", entry.args); !s) return std::unexpected(s.error());
  if (auto s = in.pairs("env", entry.env); !s) return std::unexpected(s.error());

  if (!bearer->empty()) {
    auto value = in.reference(base::quote("bearer_token_env_var"), *bearer);
    if (!value) return std::unexpected(value.error());
    entry.headers.emplace_back("Authorization", "Bearer " + *value);
  }
  if (auto s = in.pairs("http_headers", entry.headers); !s) return std::unexpected(s.error());
  std::vector<std::pair<std::string, std::string>> fromEnv;
  if (auto s = in.pairs("env_http_headers", fromEnv); !s) return std::unexpected(s.error());
  for (auto& [header, variable] : fromEnv) {
    auto value = in.reference(base::format("%q in %q", header, "env_http_headers"), variable);
    if (!value) return std::unexpected(value.error());
    entry.headers.emplace_back(std::move(header), std::move(*value));
  }

  if (!url->empty()) {
    entry.transport = serverTransport::http;
    entry.url = std::move(*url);
    entry.args.clear();
    entry.env.clear();
  } else if (!command->empty()) {
    entry.command = std::move(*command);
    entry.cwd = std::move(*cwd);
    entry.headers.clear();
  } else {
    return base::fail("server %q in %s has neither %q nor %q", name, path, "command", "url");
  }
  return std::optional<serverEntry>(std::move(entry));
}

bool isNonASCII(std::string_view text, std::size_t at) {
  return at < text.size() && static_cast<unsigned char>(text[at]) >= 0x80;
}

constexpr std::string_view kNonASCIIOutside =
    "a non-ASCII character may only stand in a string or a comment";

struct unsafeSpot {
  std::size_t offset;
  std::string_view what;
};

// The offset just past the string that starts at `i`, or the spot in it toml++ cannot read.
std::variant<std::size_t, unsafeSpot> skipString(std::string_view text, std::size_t i) {
  const std::size_t n = text.size();
  const char quote = text[i];
  if (text.substr(i, 3) != std::string(3, quote)) {
    // One line; escapes matter only for where it ends.
    for (++i; i < n && text[i] != quote && text[i] != '\n'; ++i) {
      if (quote == '"' && text[i] == '\\') ++i;
    }
    return i + 1;
  }
  const std::string_view delimiter = text.substr(i, 3);
  for (i += 3; i < n && text.substr(i, 3) != delimiter;) {
    if (quote != '"' || text[i] != '\\') {
      ++i;
      continue;
    }
    if (isNonASCII(text, ++i)) return unsafeSpot{i, "invalid escape sequence"};
    std::size_t k = std::min(text.find_first_not_of(" \t", i), n);
    const bool lineEnd = k < n && (text[k] == '\n' || text[k] == '\r');
    if (k == i && !lineEnd) {
      ++i;
      continue;
    }
    // A line-ending backslash: toml++ reads on over blanks and line breaks.
    if (lineEnd) k = std::min(text.find_first_not_of(" \t\r\n", k), n);
    if (isNonASCII(text, k)) {
      return unsafeSpot{k,
                        "a non-ASCII character cannot follow a line-ending backslash here; "
                        "write it as a \\u escape"};
    }
    i = k;
  }
  // Up to two more quotes still belong to the text.
  i += 3;
  for (int extra = 0; extra < 2 && i < n && text[i] == quote; ++extra) ++i;
  return i;
}

bool endsBareValue(char c) {
  return c == ' ' || c == '\t' || (c >= '\n' && c <= '\r') || c == ']' || c == '}' || c == ',' ||
         c == '#';
}

// toml++ 3.3 reaches __builtin_unreachable when it asks whether one of many non-ASCII
// characters (é among them) is white space: which it does anywhere outside strings and
// comments, all through a bare value before judging it, and after a backslash in a """ string.
// Valid TOML has such characters only in strings and comments, so the one valid case refused is
// a line-ending backslash followed by one.
std::optional<unsafeSpot> unsafeForParser(std::string_view text) {
  enum class nesting { array, inlineTable };
  std::vector<nesting> open;
  char previous = '\n';  // the last character that counts, outside strings and comments
  auto valueNext = [&] {
    return previous == '=' ||
           (!open.empty() && open.back() == nesting::array && (previous == '[' || previous == ','));
  };
  auto tokenNext = [&] {
    return valueNext() || std::string_view("[,{.").contains(previous) ||
           (previous == '\n' && open.empty());
  };
  const std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i;
    } else if (c == '\n') {
      if (open.empty()) previous = c;
      ++i;
    } else if (c == '#') {
      i = std::min(text.find('\n', i), n);
    } else if ((c == '"' || c == '\'') && tokenNext()) {
      auto end = skipString(text, i);
      if (auto* spot = std::get_if<unsafeSpot>(&end)) return *spot;
      i = std::get<std::size_t>(end);
      previous = c;
    } else if (valueNext() && !endsBareValue(c) && c != '[' && c != '{') {
      for (; i < n && !endsBareValue(text[i]); ++i) {
        if (isNonASCII(text, i)) return unsafeSpot{i, kNonASCIIOutside};
      }
      previous = text[i - 1];
    } else if (isNonASCII(text, i)) {
      return unsafeSpot{i, kNonASCIIOutside};
    } else {
      if ((c == '[' || c == '{') && valueNext()) {
        open.push_back(c == '[' ? nesting::array : nesting::inlineTable);
      } else if (!open.empty() && c == (open.back() == nesting::array ? ']' : '}')) {
        open.pop_back();
      }
      previous = c;
      ++i;
    }
  }
  return std::nullopt;
}

// toml++'s description, without the start of the offending text it quotes ("saw 'ta'"): that
// text may be an unquoted secret, and the line and column already point at it.
std::string describeParseError(std::string_view description) {
  std::string out(description.substr(0, description.find(", saw '")));
  if (!out.empty() && out[0] >= 'A' && out[0] <= 'Z') out[0] = static_cast<char>(out[0] + 32);
  return out;
}

}  // namespace

base::Result<std::vector<serverEntry>> readCodexServers(std::string_view text,
                                                        std::string_view path) {
  if (auto spot = unsafeForParser(text)) {
    auto [line, column] = lineAndColumn(text, spot->offset);
    return base::fail("invalid TOML in %s: line %d, column %d: %s", path, line, column, spot->what);
  }
  toml::parse_result parsed = toml::parse(text, path);
  if (!parsed) {
    const toml::parse_error& err = parsed.error();
    return base::fail("invalid TOML in %s: line %d, column %d: %s", path,
                      static_cast<long>(err.source().begin.line),
                      static_cast<long>(err.source().begin.column),
                      describeParseError(err.description()));
  }
  std::vector<serverEntry> out;
  const toml::node* servers = parsed.table().get("mcp_servers");
  if (servers == nullptr) return out;
  const toml::table* table = servers->as_table();
  if (table == nullptr) {
    return base::fail("%s: %q must be a table, not %s", path, "mcp_servers", kindText(*servers));
  }
  for (const auto& [key, node] : inFileOrder(*table)) {
    std::string_view name = key->str();
    const toml::table* entryTable = node->as_table();
    if (entryTable == nullptr) {
      return base::fail("server %q in %s must be a table, not %s", name, path, kindText(*node));
    }
    auto entry = readEntry(name, *entryTable, path);
    if (!entry) return std::unexpected(entry.error());
    if (*entry) out.push_back(std::move(**entry));
  }
  return out;
}

}  // namespace nimbrel::config
