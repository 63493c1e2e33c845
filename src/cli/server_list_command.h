// `server list`: every named server the program can see, and where each came from.
#pragma once

#include <string>

#include "base/error.h"
#include "base/output.h"
#include "cli/command_line.h"
#include "config/server_files.h"

namespace nimbrel::cli {

struct serverListOptions {
  config::serverSearch search;
  std::string only;  // --server: that entry alone
};

base::Result<serverListOptions> readServerListOptions(const commandLine& cl);
base::Status runServerList(const serverListOptions& options, const base::Streams& io);

}  // namespace nimbrel::cli
