// Output streams that write one whole buffer per call, so documents never interleave and
// tests can capture exactly what a user would see.
#pragma once

#include <string>
#include <string_view>

namespace nimbrel::base {

class Output {
 public:
  virtual ~Output() = default;
  // Writes all of `text`; failures are ignored by design (a closed pipe changes nothing).
  virtual void write(std::string_view text) = 0;
  // Lines meant for a person watching (progress, notes) go only to a terminal.
  virtual bool isTerminal() const { return false; }
};

class FdOutput : public Output {
 public:
  explicit FdOutput(int fd) : fd_(fd) {}
  void write(std::string_view text) override;
  bool isTerminal() const override;

 private:
  int fd_;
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

// The process's standard output and standard error.
Streams standardStreams();

}  // namespace nimbrel::base
