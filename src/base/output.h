// Output streams that write one whole buffer per call, so documents never interleave and
// tests can capture exactly what a user would see.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace nimbrel::base {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `text`. A failure does not end the command; it is kept for failure().
  virtual void write(std::string_view text) = 0;
  // errno of the first write that failed, 0 while everything went out.
  virtual int failure() const { return 0; }
  // Lines meant for a person watching (progress, notes) go only to a terminal.
  virtual bool isTerminal() const { return false; }
};

class FdOutput : public Output {
 public:
  // `failure` other than 0: the stream is unusable from the start, nothing is written.
  explicit FdOutput(int fd, int failure = 0) : fd_(fd), failure_(failure) {}
  // After a failure nothing more is written, so a reader never gets text with a gap inside.
  void write(std::string_view text) override;
  int failure() const override { return failure_; }
  bool isTerminal() const override;

 private:
  int fd_;
  int failure_;
};

class StringOutput : public Output {
 public:
  void write(std::string_view text) override { text_.append(text); }
  const std::string& text() const { return text_; }

 private:
  std::string text_;
};

struct Streams {
  Output& out;
  Output& err;
};

// The process's standard output and standard error. One that was closed when the process
// started is put on the null device (no file opened later may take its number and receive
// output meant for it); standard output then reports EBADF as its failure.
Streams standardStreams();

// "failed to write to standard output: <system's reason>" when `out` failed.
std::optional<Error> outputFailure(const Output& out);

}  // namespace nimbrel::base
