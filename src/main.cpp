#include <string>
#include <vector>

#include "base/interrupt.h"
#include "base/large_heap.h"
#include "base/output.h"
#include "cli/dispatch.h"
#include "cli/documents.h"

int main(int argc, char** argv) {
  // Tool results can be hundreds of megabytes; the allocator is set up for them here, once.
  nimbrel::base::allowHeapTuningForLargeDocuments();
  std::vector<std::string> tokens(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto io = nimbrel::base::standardStreams();
  auto status = nimbrel::cli::run(tokens, io);
  // Interrupted during an MCP exchange: the server has been told and its child ended; the
  // failure says so, and the status is the shell's for that signal.
  if (int signal = nimbrel::base::takeInterrupt(); signal != 0) {
    if (status) nimbrel::base::endByInterrupt(signal);
    nimbrel::cli::writeError(io.err, status.error());
    return 128 + signal;
  }
  if (!status) {
    nimbrel::cli::writeError(io.err, status.error());
    return 1;
  }
  // A document that never arrived in full is no success: a caller saving it has nothing.
  if (auto lost = nimbrel::base::outputFailure(io.out)) {
    nimbrel::cli::writeError(io.err, *lost);
    return 1;
  }
  return *status;
}
