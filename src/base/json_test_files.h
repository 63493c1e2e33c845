// Where the tests find the public JSON conformance files.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace nimbrel::base::testing {

// Empty when the source tree does not say where it is.
inline std::filesystem::path jsonTestSuiteDir() {
  const char* src = std::getenv("NIMBREL_TEST_SOURCE_DIR");
  EXPECT_NE(src, nullptr) << "NIMBREL_TEST_SOURCE_DIR is not set";
  if (src == nullptr) return {};
  return std::filesystem::path(src) / ".." / "shared" / "testdata" / "json-test-suite" /
         "test_parsing";
}

}  // namespace nimbrel::base::testing
