#include "base/shell_words.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace nimbrel::base {
namespace {

TEST(SplitShellWords, SplitsAsAShellWouldWithoutExpanding) {
  struct Case {
    std::string in;
    std::vector<std::string> words;
  } cases[] = {
      {"npx -y @scope/server", {"npx", "-y", "@scope/server"}},
      // runs of blanks, tabs and newlines are one separator; none at either end counts
      {" \tnode\n  server.js \n", {"node", "server.js"}},
      // single quotes keep backslashes, double quotes and dollars as they are
      {R"(echo 'a \" $HOME \ b')", {"echo", R"(a \" $HOME \ b)"}},
      // double quotes unescape only $ ` " and backslash; other backslashes stay
      {R"(x "a\$b\`c\"d\\e\nf\'g")", {"x", R"(a$b`c"d\e\nf\'g)"}},
      // a backslash-newline inside double quotes or outside quotes joins the lines
      {"x \"a\\\nb\" c\\\nd", {"x", "ab", "cd"}},
      // outside quotes a backslash takes any next character literally
      {R"(x a\ b \' \" \\ \$)", {"x", "a b", "'", "\"", "\\", "$"}},
      // quoted pieces and plain text join into one word
      {R"(--opt='a b'"c d"e)", {"--opt=a bc de"}},
      // empty quotes are an empty word, not nothing
      {R"(x '' "" y)", {"x", "", "", "y"}},
      // nothing is expanded: variables, tildes, globs, command substitution, comments
      {"run $HOME ~/x *.json $(id) `id` #note",
       {"run", "$HOME", "~/x", "*.json", "$(id)", "`id`", "#note"}},
      // operators are no operators without a shell
      {"server 2>/dev/null | tee log; a&&b", {"server", "2>/dev/null", "|", "tee", "log;", "a&&b"}},
      // bytes outside ASCII pass through
      {"caf\xc3\xa9 '\xff'", {"caf\xc3\xa9", "\xff"}},
  };
  for (const auto& c : cases) {
    auto words = splitShellWords(c.in);
    ASSERT_TRUE(words) << c.in << ": " << words.error().message();
    EXPECT_EQ(*words, c.words) << c.in;
  }
}

TEST(SplitShellWords, RejectsWhatAShellWouldNotRun) {
  struct Case {
    std::string in;
    std::string message;
  } cases[] = {
      {"", "--stdio needs a command"},
      {" \t\n ", "--stdio needs a command"},
      {"npx 'server", "unterminated single quote in --stdio value"},
      // a double quote inside single quotes does not close anything
      {R"(x '"' "a)", "unterminated double quote in --stdio value"},
      // an escaped closing quote leaves the quote open
      {R"(x "a\")", "unterminated double quote in --stdio value"},
      {"npx server\\", "trailing backslash in --stdio value"},
  };
  for (const auto& c : cases) {
    auto words = splitShellWords(c.in);
    ASSERT_FALSE(words) << c.in;
    EXPECT_EQ(words.error().message(), c.message) << c.in;
  }
}

}  // namespace
}  // namespace nimbrel::base
