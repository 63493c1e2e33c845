// Where a tool's arguments come from: --input, --input-file or standard input.
#include "cli/tool_input.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/format.h"
#include "base/json_reader.h"
#include "base/text.h"
#include "cli/command_line.h"

namespace nimbrel::cli {

base::Result<jsonInput> resolveJSONInputSource(const commandLine& cl, std::string_view stdinText) {
  std::string inputText = getFlag(cl, "input");
  std::string inputFile = getFlag(cl, "input-file");
  int sources = 0;
  for (std::string_view source :
       {std::string_view(inputText), std::string_view(inputFile), stdinText}) {
    if (!base::isBlank(source)) ++sources;
  }
  if (sources == 0) return jsonInput{};
  if (sources > 1) return base::fail("provide input only once: --input, --input-file, or stdin");

  // The pick tests for empty, not blank: a blank --input beside piped input is still chosen,
  // and then reported as empty.
  std::string text;
  if (!inputText.empty()) {
    text = std::move(inputText);
  } else if (!inputFile.empty()) {
    auto content = base::readFile(inputFile);
    if (!content) return std::unexpected(content.error());
    text = std::move(*content);
  } else {
    text = stdinText;
  }
  if (base::isBlank(text)) return base::fail("resolved input is empty");

  auto value = base::parseJSON(text, {.keepNumberText = true, .firstValueOnly = true});
  if (!value) return std::unexpected(value.error());
  if (!value->isObject()) return base::fail("input JSON must be an object");
  return jsonInput{std::move(*value), true};
}

base::Result<std::string> readStdinIfPresent() {
  struct stat info {};
  if (fstat(STDIN_FILENO, &info) != 0)
    return std::unexpected(base::systemError("stat", "/dev/stdin", errno));
  // A terminal or the null device: nothing was piped, and reading a terminal would block.
  if (S_ISCHR(info.st_mode)) return std::string();

  std::string text;
  char buffer[65536];
  while (true) {
    ssize_t n = read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      break;
    } else if (errno != EINTR) {
      return std::unexpected(base::systemError("read", "/dev/stdin", errno));
    }
  }
  return base::trim(text);
}

}  // namespace nimbrel::cli
