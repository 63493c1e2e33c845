// Settings and token file readers on arbitrary content.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/files.h"
#include "base/text.h"
#include "config/bearer_token.h"
#include "config/settings_file.h"

using namespace nimbrel;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view content(reinterpret_cast<const char*>(data), size);
  // A token read from settings must already be trimmed, so trimming it again may change nothing.
  if (auto pat = config::readSettingsPAT(content); pat && *pat != base::trim(*pat)) abort();

  // The process id keeps parallel fuzzing processes from overwriting each other's file; each input
  // reuses the same path within a process.
  static const std::string path = "/tmp/nimbrel-fuzz-token-" + std::to_string(getpid());
  if (!base::writeFile(path, content)) return 0;
  if (auto token = config::readTokenFile(path); token && base::isBlank(*token)) abort();
  return 0;
}
