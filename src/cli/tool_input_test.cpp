/*
 * Checks how a tool's arguments are chosen among flag, file and standard input, and how they are
 * parsed. One table runs each mix of sources through resolveJSONInputSource and expects compact
 * JSON, a "not supplied" marker or an exact error; a second test covers errors passed on from the
 * file reader and the parser. Standard input is handed over as a string, so the process's real one
 * is not read.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "base/files.h"
#include "base/json_writer.h"
#include "cli/tool_command.h"
#include "support/files.h"

namespace nimbrel::cli {
namespace {

class ResolveJSONInputSource : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(base::writeFile(dir_ + "/args.json", "\n {\"qty\": 1e3, \"tag\": \"x\"} \n"));
    ASSERT_TRUE(base::writeFile(dir_ + "/empty.json", ""));
    ASSERT_TRUE(base::writeFile(dir_ + "/blank.json", " \n\t"));
  }

  // A path that is empty or starts with a space is passed as it stands, to test blank paths; other
  // names are placed in the temporary directory.
  commandLine flags(std::optional<std::string> input, std::optional<std::string> file) {
    commandLine cl;
    // The extra first value makes each case with --input also check that the last value of a
    // repeated flag wins.
    if (input) cl.flags["input"] = {"ignored earlier value", *input};
    if (file)
      cl.flags["input-file"] = {file->empty() || file->front() == ' ' ? *file : dir_ + "/" + *file};
    return cl;
  }

  support::TempDir temp_;
  // Initialised from temp_, so it must stay declared after it.
  const std::string dir_ = temp_.path();
};

TEST_F(ResolveJSONInputSource, Sources) {
  const std::string kOnce = "provide input only once: --input, --input-file, or stdin";
  const std::string kEmpty = "resolved input is empty";
  const std::string kNotObject = "input JSON must be an object";
  const std::string kNone = "<not supplied>";
  // 1e400 overflows a double and 400 nines exceed its precision, so this text survives only if
  // numbers keep their typed form. The members are in the order the writer prints, so input and
  // output are equal.
  const std::string kHuge = "{\"e\":1e400,\"n\":" + std::string(400, '9') + "}";
  struct Case {
    const char* name;
    std::optional<std::string> input, file;
    std::string stdinText;
    std::string want;  // compact arguments, kNone, or the exact error
  } cases[] = {
      // Typed numbers must survive untouched.
      {"flag",
       R"({"price": 1.50, "big": 12345678901234567890})",
       {},
       "",
       R"({"big":12345678901234567890,"price":1.50})"},
      {"beyond the range of a double", kHuge, {}, "", kHuge},
      {"file", {}, "args.json", "", R"({"qty":1e3,"tag":"x"})"},
      {"stdin", {}, {}, R"({"a":[1,2]})", R"({"a":[1,2]})"},
      {"nothing", {}, {}, "", kNone},
      {"blank flag alone counts as no input", " \t", {}, "", kNone},
      {"blank file path alone counts as no input", {}, "  ", "", kNone},
      // The pick tests for empty, not blank, so the blank flag wins over stdin.
      {"blank flag beside stdin", "  ", {}, R"({"a":1})", kEmpty},
      {"flag and stdin", R"({"a":1})", {}, R"({"b":2})", kOnce},
      {"flag and file", R"({"a":1})", "args.json", "", kOnce},
      {"file and stdin", {}, "args.json", R"({"b":2})", kOnce},
      {"empty file", {}, "empty.json", "", kEmpty},
      {"blank file", {}, "blank.json", "", kEmpty},
      {"text after the first value is not read", R"( {"a":1} trailing {)", {}, "", R"({"a":1})"},
      {"array", "[1]", {}, "", kNotObject},
      {"null", "null", {}, "", kNotObject},
      {"string", R"("x")", {}, "", kNotObject},
  };
  // Each case has one `want` for three outcomes. The marker is neither JSON nor an error text, so
  // landing in the wrong branch fails the comparison.
  for (const auto& c : cases) {
    auto got = resolveJSONInputSource(flags(c.input, c.file), c.stdinText);
    if (!got) {
      EXPECT_EQ(got.error().message(), c.want) << c.name;
    } else if (!got->supplied) {
      EXPECT_EQ(kNone, c.want) << c.name;
    } else {
      EXPECT_EQ(base::writeCompactJSON(got->arguments), c.want) << c.name;
    }
  }
}

TEST_F(ResolveJSONInputSource, ReaderAndFileErrorsPassThrough) {
  auto missing = resolveJSONInputSource(flags({}, "missing.json"), "");
  ASSERT_FALSE(missing);
  // The kind of the error must survive, not just its text.
  EXPECT_TRUE(base::isNotFound(missing.error())) << missing.error().message();

  auto cut = resolveJSONInputSource(flags(R"({"a": )", {}), "");
  ASSERT_FALSE(cut);
  // The parser's wording is left open; the error must only be non-empty and not come from the
  // later object check.
  EXPECT_NE(cut.error().message(), "input JSON must be an object");
  EXPECT_NE(cut.error().message(), "");
}

}  // namespace
}  // namespace nimbrel::cli
