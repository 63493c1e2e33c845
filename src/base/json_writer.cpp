/*
 * Turns a JSON value tree into text by recursion, either indented or compact. Each public writer
 * enters the same recursive function, which sends objects through the shared member loop and calls
 * itself for children. Streaming differs only in passing a spill callback: the buffer is then
 * emptied whenever it is full, and the remainder goes out at the end.
 */
#include "base/json_writer.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>

#include "base/json_unparsed_writer.h"
#include "base/json_write_parts.h"
#include "base/number_digits.h"
#include "base/utf8.h"

namespace nimbrel::base {
namespace {

using Spill = JSONSpill;

// Declared ahead because write and writeMembers call each other.
void write(std::string& out, const JSONValue& value, bool indent, int depth, const Spill* spill);

template <class Members>
void writeMembers(std::string& out, const Members& members, bool indent, int depth,
                  const Spill* spill) {
  appendJSONMembers(out, members, indent, depth, spill,
                    [&](const JSONValue& member, int memberDepth) {
                      write(out, member, indent, memberDepth, spill);
                    });
}

void write(std::string& out, const JSONValue& value, bool indent, int depth, const Spill* spill) {
  // This test comes before the switch, so a value that still has its source text is written from
  // that text and its kind is not consulted here.
  if (const std::string_view* text = value.unparsedText()) {
    writeUnparsedJSON(out, *text, indent, depth, spill);
    return;
  }
  switch (value.kind()) {
    case JSONKind::Null:
      out += "null";
      return;
    case JSONKind::Bool:
      out += value.asBool() ? "true" : "false";
      return;
    case JSONKind::Number:
      appendJSONNumber(out, value.asNumber());
      return;
    case JSONKind::NumberText:
      // Copied as stored, without a detour through double that could round a long number.
      out += value.asNumberText();
      return;
    case JSONKind::String:
      appendJSONString(out, value.asString());
      return;
    case JSONKind::Object:
      writeMembers(out, value.asObject(), indent, depth, spill);
      return;
    case JSONKind::Record:
      writeMembers(out, value.asRecord().members, indent, depth, spill);
      return;
    case JSONKind::Array: {
      const auto& items = value.asArray();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& item : items) {
        if (!first) out.push_back(',');
        first = false;
        if (indent) appendJSONNewline(out, depth + 1);
        write(out, item, indent, depth + 1, spill);
        // A nested write may already have emptied `out`, so code in this recursion must only
        // append and never look back at earlier text.
        spillIfFull(out, spill);
      }
      if (indent) appendJSONNewline(out, depth);
      out.push_back(']');
      return;
    }
  }
}

}  // namespace

// Expects a finite value; appendJSONNumber filters out the others. Zero is handled first because
// it lies below the 1e-6 bound and would otherwise get an exponent.
std::string formatJSONNumber(double value) {
  if (value == 0) return std::signbit(value) ? "-0" : "0";
  NumberDigits nd = shortestDigits(value);
  double mag = std::fabs(value);
  std::string out = nd.negative ? "-" : "";
  if (mag >= 1e-6 && mag < 1e21) {
    out += plainDigits(nd);
  } else {
    // One digit goes before the point and the rest after it: digits "15" with exponent 21 give
    // 1.5e+21, while a lone "1" with exponent -7 gives 1e-7 without a point.
    out += nd.digits.substr(0, 1);
    if (nd.digits.size() > 1) {
      out.push_back('.');
      out += nd.digits.substr(1);
    }
    out.push_back('e');
    out.push_back(nd.exponent < 0 ? '-' : '+');
    out += std::to_string(nd.exponent < 0 ? -nd.exponent : nd.exponent);
  }
  return out;
}

void appendIndentedJSON(std::string& out, const JSONValue& value) {
  write(out, value, true, 0, nullptr);
}

void streamIndentedJSON(const JSONValue& value, const std::function<void(std::string_view)>& sink) {
  std::string out;
  // spillIfFull clears the chunk as soon as this returns, so a sink that needs the text later has
  // to copy it.
  Spill spill = [&sink](std::string& chunk) { sink(chunk); };
  write(out, value, true, 0, &spill);
  // Added before the last sink call, so that call always carries at least the line feed, even
  // right after a spill.
  out.push_back('\n');
  sink(out);
}

std::string writeIndentedJSON(const JSONValue& value) {
  std::string out;
  appendIndentedJSON(out, value);
  return out;
}

void appendCompactJSON(std::string& out, const JSONValue& value) {
  write(out, value, false, 0, nullptr);
}

std::string writeCompactJSON(const JSONValue& value) {
  std::string out;
  appendCompactJSON(out, value);
  return out;
}

}  // namespace nimbrel::base
