// The blob tool's answer, written straight into text: building a value tree of a hundred
// megabytes first would make the sandbox, not the client, the slow part of a benchmark.
#include <charconv>
#include <string>

#include "catalogue.h"

namespace nimbrel::sandbox {

namespace {

void appendNumber(std::string& out, std::size_t n) {
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, n);
  out.append(buf, end);
}

}  // namespace

std::string blobResultJSON(std::size_t bytes) {
  static const char* const head = R"({"content":[{"text":"generated document","type":"text"}],)"
                                  R"("structuredContent":{"bytes":)";
  std::string out;
  out.reserve(bytes + 256);
  out += head;
  appendNumber(out, bytes);
  out += R"(,"items":[)";
  // Escapes, non-ASCII text and fractions keep the client's reader and writer honest.
  std::size_t start = out.size();
  for (std::size_t i = 0; out.size() - start < bytes; ++i) {
    if (i > 0) out += ',';
    out += R"({"id":)";
    appendNumber(out, i);
    out += R"(,"label":"item-)";
    appendNumber(out, i);
    out += R"(","score":)";
    appendNumber(out, i % 1000);
    out += R"(.25,"tags":["alpha","beta"],"text":"Grüße \"quoted\" \\ tab\t line\nnext ✓"})";
  }
  out += "]}}";
  return out;
}

}  // namespace nimbrel::sandbox
