// Writing a reply's large values straight from their text, with members sorted and repeated
// names resolved as the tree would have them, so no tree of them is ever built. The text has
// been checked by the reader; nothing here guards against malformed input.
#include "base/json_unparsed_writer.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_reader.h"
#include "base/json_write_parts.h"

namespace nimbrel::base {
namespace {

struct Cursor {
  std::string_view text;
  std::size_t at = 0;

  char peek() const { return text[at]; }
  void skipSpace() {
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\n' ||
                                text[at] == '\r'))
      ++at;
  }
};

inline bool endsScalar(char c) {
  return c == ',' || c == '}' || c == ']' || c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

inline bool inNumber(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

unsigned hex4(std::string_view s, std::size_t at) {
  unsigned v = 0;
  for (std::size_t k = at; k < at + 4; ++k) {
    char c = s[k];
    v = v * 16 + static_cast<unsigned>(c <= '9'   ? c - '0'
                                       : c <= 'F' ? c - 'A' + 10
                                                  : c - 'a' + 10);
  }
  return v;
}

void appendUTF8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// The string's bytes with escapes decoded, as the reader would hand them over; the cursor
// starts on the opening quote and ends past the closing one. Halves of surrogate pairs left
// alone were already replaced by the reader, so every high half has its low one. A string
// without escapes is handed back as a view of the text.
std::string_view readString(Cursor& c, std::string& scratch) {
  const std::string_view t = c.text;
  const std::size_t first = ++c.at;
  while (t[c.at] != '"' && t[c.at] != '\\') ++c.at;
  if (t[c.at] == '"') return t.substr(first, c.at++ - first);

  std::string& out = scratch;
  out.assign(t.substr(first, c.at - first));
  for (;;) {
    const char e = t[c.at + 1];
    c.at += 2;
    switch (e) {
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'u': {
        unsigned cp = hex4(t, c.at);
        c.at += 4;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + (hex4(t, c.at + 2) - 0xDC00);
          c.at += 6;
        }
        appendUTF8(out, cp);
        break;
      }
      default: out.push_back(e);  // " \ /
    }
    const std::size_t run = c.at;
    while (t[c.at] != '"' && t[c.at] != '\\') ++c.at;
    out.append(t.substr(run, c.at - run));
    if (t[c.at] == '"') {
      ++c.at;
      return out;
    }
  }
}

// Moves past one value without reading it.
void skipValue(Cursor& c) {
  const std::string_view t = c.text;
  std::size_t depth = 0;
  do {
    const char ch = t[c.at];
    if (ch == '"') {
      for (++c.at; t[c.at] != '"'; ++c.at) {
        if (t[c.at] == '\\') ++c.at;
      }
      ++c.at;
    } else if (ch == '{' || ch == '[') {
      ++depth;
      ++c.at;
    } else if (ch == '}' || ch == ']') {
      --depth;
      ++c.at;
    } else if (depth == 0) {
      // A number or a literal ends where a separator or white space starts.
      while (c.at < t.size() && !endsScalar(t[c.at])) ++c.at;
    } else {
      ++c.at;
    }
  } while (depth > 0);
}

class Writer {
 public:
  Writer(std::string& out, bool indent, const JSONSpill* spill)
      : out_(out), indent_(indent), spill_(spill) {}

  void value(Cursor& c, int depth) {
    c.skipSpace();
    switch (c.peek()) {
      case '{': object(c, depth); return;
      case '[': array(c, depth); return;
      case '"': appendJSONString(out_, readString(c, scratch_)); return;
      case 't': out_ += "true"; c.at += 4; return;
      case 'f': out_ += "false"; c.at += 5; return;
      case 'n': out_ += "null"; c.at += 4; return;
      default: {
        const std::size_t start = c.at;
        while (c.at < c.text.size() && inNumber(c.peek())) ++c.at;
        appendJSONNumber(out_, jsonNumberValue(c.text.substr(start, c.at - start)).value_or(0));
      }
    }
  }

 private:
  void array(Cursor& c, int depth) {
    ++c.at;
    c.skipSpace();
    if (c.peek() == ']') {
      ++c.at;
      out_ += "[]";
      return;
    }
    out_.push_back('[');
    for (bool first = true;; first = false) {
      if (!first) out_.push_back(',');
      if (indent_) appendJSONNewline(out_, depth + 1);
      value(c, depth + 1);
      spillIfFull(out_, spill_);
      c.skipSpace();
      if (c.text[c.at++] == ']') break;
    }
    if (indent_) appendJSONNewline(out_, depth);
    out_.push_back(']');
  }

  void object(Cursor& c, int depth) {
    std::vector<std::pair<std::string, std::string_view>> members;
    ++c.at;
    for (;;) {
      c.skipSpace();
      if (c.peek() == '}') break;
      std::string name(readString(c, scratch_));
      c.skipSpace();
      ++c.at;  // :
      c.skipSpace();
      const std::size_t start = c.at;
      skipValue(c);
      members.emplace_back(std::move(name), c.text.substr(start, c.at - start));
      c.skipSpace();
      if (c.peek() == ',') ++c.at;
    }
    ++c.at;
    // Sorted by name; a repeated name: the later member counts.
    std::stable_sort(members.begin(), members.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    auto kept = members.begin();
    for (auto it = members.begin(); it != members.end(); ++it) {
      if (std::next(it) != members.end() && std::next(it)->first == it->first) continue;
      if (kept != it) *kept = std::move(*it);
      ++kept;
    }
    members.erase(kept, members.end());
    appendJSONMembers(out_, members, indent_, depth, spill_,
                      [this](std::string_view text, int memberDepth) {
                        Cursor member{text};
                        value(member, memberDepth);
                      });
  }

  std::string& out_;
  bool indent_;
  const JSONSpill* spill_;
  std::string scratch_;
};

}  // namespace

void writeUnparsedJSON(std::string& out, std::string_view text, bool indent, int depth,
                       const JSONSpill* spill) {
  Cursor c{text};
  Writer(out, indent, spill).value(c, depth);
}

}  // namespace nimbrel::base
