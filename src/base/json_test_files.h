// Where the tests find the public JSON conformance files (kept in the repository).
#pragma once

#include <filesystem>

namespace nimbrel::base::testing {

inline std::filesystem::path jsonTestSuiteDir() {
  return std::filesystem::path(NIMBREL_TEST_DATA_DIR) / "json-test-suite" / "test_parsing";
}

}  // namespace nimbrel::base::testing
