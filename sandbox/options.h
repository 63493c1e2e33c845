// Command line of nimbrel-sandbox.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace nimbrel::sandbox {

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;  // 0: the system picks a free port
  std::vector<std::string> tokens;
  std::string toolsFile;
  std::string tlsCert;
  std::string tlsKey;
  bool autoApprove = false;
  int delayMs = 0;
  bool help = false;
};

// Arguments after the program name. Flags take their value as the next word or after "=".
base::Result<Options> parseOptions(const std::vector<std::string>& args);

// "HOST:PORT" or "[V6HOST]:PORT".
base::Status parseListenAddress(const std::string& text, std::string& host, int& port);

extern const char* const usageText;

}  // namespace nimbrel::sandbox
