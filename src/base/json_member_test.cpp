#include "base/json_member.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace nimbrel::base {
namespace {

TEST(FindMemberIgnoringCase, ExactFirstThenFirstVariant) {
  const std::map<std::string, int, std::less<>> object = {
      {"PAT_Token", 1},    {"pat_TOKEN", 2}, {"pat_token", 3},   {"o\xE2\x84\xAA", 4},
      {"cla\xC5\xBFs", 5}, {"a-b", 6},       {"\xC3\x84rger", 7}};
  struct {
    const char* name;
    int want;  // 0: no member
  } cases[] = {
      {"pat_token", 3},                 // the exact name wins over variants that sort before it
      {"Pat_Token", 1},                 // otherwise the first variant in the object's order
      {"OK", 4},                        // Kelvin sign folds onto k
      {"CLASS", 5},                     // long s folds onto s
      {"a-b", 6},          {"A_B", 0},  // only letters fold
      {"\xC3\xA4rger", 0},              // other non-ASCII letters do not fold
      {"pat_toke", 0},
  };
  for (const auto& c : cases) {
    auto it = findMemberIgnoringCase(object, c.name);
    EXPECT_EQ(it == object.end() ? 0 : it->second, c.want) << c.name;
  }
}

}  // namespace
}  // namespace nimbrel::base
