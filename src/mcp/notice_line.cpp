/*
 * Turns two kinds of server notification into display text. noticeLine picks the format by method
 * and joins whichever optional parts are present, then passes the whole line through forTerminal,
 * so server text is filtered and cut after assembly.
 */
#include "mcp/notice_line.h"

#include "base/json_writer.h"

namespace nimbrel::mcp {
namespace {

constexpr std::size_t kMaxLineBytes = 160;

std::string numberText(const base::JSONValue* value) {
  if (value == nullptr || !value->isNumber()) return {};
  return base::writeCompactJSON(*value);
}

std::string textOf(const base::JSONValue& value) {
  if (value.isString()) return value.asString();
  return base::writeCompactJSON(value);
}

// No escape sequence from a server may reach the terminal, and the line must fit on one row.
std::string forTerminal(std::string_view text) {
  std::string line;
  for (char c : text) {
    // Without the cast, a signed char would make every byte from 0x80 up compare below 0x20 and
    // blank out UTF-8 text.
    auto b = static_cast<unsigned char>(c);
    line.push_back(b < 0x20 || b == 0x7F ? ' ' : c);
  }
  if (line.size() <= kMaxLineBytes) return line;
  // line[cut] exists because the line is longer than 160 bytes. If a three-byte character fills
  // bytes 159 to 161, cut steps back to 159 and the character is dropped whole. The dots come on
  // top, so a result can reach 163 bytes.
  std::size_t cut = kMaxLineBytes;
  // Never cut inside a UTF-8 sequence.
  while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
  line.resize(cut);
  line += "...";
  return line;
}

}  // namespace

std::optional<std::string> noticeLine(const base::JSONValue& message) {
  const std::string* method = message.findString("method");
  const base::JSONValue* params = message.find("params");
  if (method == nullptr || params == nullptr || !params->isObject()) return std::nullopt;
  if (*method == "notifications/progress") {
    std::string line = "progress " + numberText(params->find("progress"));
    // An absent or non-numeric total gives empty text and no slash: progress 3 of total 10 with
    // message "Indexing" reads "progress 3/10: Indexing".
    if (std::string total = numberText(params->find("total")); !total.empty()) line += "/" + total;
    if (const std::string* text = params->findString("message"); text != nullptr) {
      line += ": " + *text;
    }
    return forTerminal(line);
  }
  if (*method == "notifications/message") {
    const std::string* level = params->findString("level");
    std::string line = "[" + (level != nullptr ? *level : std::string("log")) + "] ";
    if (const std::string* logger = params->findString("logger"); logger != nullptr) {
      line += *logger + ": ";
    }
    if (const base::JSONValue* data = params->find("data"); data != nullptr) line += textOf(*data);
    return forTerminal(line);
  }
  return std::nullopt;
}

}  // namespace nimbrel::mcp
