// The blob tool's answer, written straight into text: building a value tree of a hundred
// megabytes first would make the sandbox, not the client, the slow part of a benchmark.
#include <charconv>
#include <cstring>
#include <string>
#include <string_view>

#include "catalogue.h"

namespace nimbrel::sandbox {

namespace {

using namespace std::string_view_literals;

constexpr auto head =
    R"({"content":[{"text":"generated document","type":"text"}],"structuredContent":{"bytes":)"sv;
// Escapes, non-ASCII text and fractions keep the client's reader and writer honest.
constexpr auto itemTail =
    R"(.25,"tags":["alpha","beta"],"text":"Grüße \"quoted\" \\ tab\t line\nnext ✓"})"sv;

char* put(char* at, std::string_view text) {
  std::memcpy(at, text.data(), text.size());
  return at + text.size();
}

char* putNumber(char* at, std::size_t n) { return std::to_chars(at, at + 24, n).ptr; }

}  // namespace

std::string blobResultJSON(std::size_t bytes) {
  constexpr std::size_t maxItem = 128;  // an item with the longest numbers fits
  std::string out(head.size() + 64 + bytes + maxItem, '\0');
  char* at = out.data();
  at = put(at, head);
  at = putNumber(at, bytes);
  at = put(at, R"(,"items":[)"sv);
  const char* start = at;
  for (std::size_t i = 0; static_cast<std::size_t>(at - start) < bytes; ++i) {
    if (i > 0) *at++ = ',';
    at = put(at, R"({"id":)"sv);
    at = putNumber(at, i);
    at = put(at, R"(,"label":"item-)"sv);
    at = putNumber(at, i);
    at = put(at, R"(","score":)"sv);
    at = putNumber(at, i % 1000);
    at = put(at, itemTail);
  }
  at = put(at, "]}}"sv);
  out.resize(static_cast<std::size_t>(at - out.data()));
  return out;
}

}  // namespace nimbrel::sandbox
