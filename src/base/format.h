// Message patterns: %s text (a duration as duration text), %d integer, %q quoted text,
// %v value (error message, text or decoded JSON), %w the cause's message (kept as cause).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "base/error.h"
#include "base/json_value.h"

namespace nimbrel::base {

class FormatArg {
 public:
  FormatArg(std::string_view text) : v_(text) {}
  FormatArg(const char* text) : v_(std::string_view(text)) {}
  FormatArg(const std::string& text) : v_(std::string_view(text)) {}
  FormatArg(int n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(long n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(long long n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(unsigned n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(unsigned long n) : v_(static_cast<int64_t>(n)) {}
  FormatArg(std::chrono::nanoseconds d) : v_(d) {}
  FormatArg(const JSONValue& value) : v_(&value) {}
  FormatArg(const Error& err) : v_(&err) {}

  using Storage = std::variant<std::string_view, int64_t, std::chrono::nanoseconds,
                               const JSONValue*, const Error*>;
  const Storage& storage() const { return v_; }

 private:
  Storage v_;
};

// Fills the pattern; the first %w argument becomes the cause when `cause` is given.
std::string formatPattern(std::string_view pattern, std::initializer_list<FormatArg> args,
                          const Error** cause = nullptr);

template <class... A>
std::string format(std::string_view pattern, const A&... args) {
  return formatPattern(pattern, {FormatArg(args)...});
}

// Builds an error from a pattern; an Error given for %w is kept as the cause.
template <class... A>
Error errorf(std::string_view pattern, const A&... args) {
  const Error* cause = nullptr;
  std::string message = formatPattern(pattern, {FormatArg(args)...}, &cause);
  if (cause != nullptr) return Error(std::move(message), *cause);
  return Error(std::move(message));
}

// `return fail("...", x);` in a function returning Result<T> or Status.
template <class... A>
std::unexpected<Error> fail(std::string_view pattern, const A&... args) {
  return std::unexpected(errorf(pattern, args...));
}

// Double-quoted text with backslash escapes for quotes, backslashes and anything not
// printable (\n, \t, \xHH for bytes, \uHHHH for non-printable characters).
std::string quote(std::string_view text);

}  // namespace nimbrel::base
