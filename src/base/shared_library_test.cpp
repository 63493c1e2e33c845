/*
 * Opens one library that does not exist and one that does, then resolves a present and an absent
 * symbol, checking the exact error texts, the first of which includes glibc's own wording.
 */
#include "base/shared_library.h"

#include <gtest/gtest.h>

namespace nimbrel::base {
namespace {

TEST(SharedLibrary, OpensAndResolvesOrSaysWhatIsMissing) {
  auto missing = sharedLibrary::open("libnimbrel-no-such-library.so.7");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "cannot load a shared library: libnimbrel-no-such-library.so.7: cannot open shared "
            "object file: No such file or directory");

  auto libm = sharedLibrary::open("libm.so.6");
  ASSERT_TRUE(libm) << libm.error().message();
  double (*cosine)(double) = nullptr;
  ASSERT_TRUE(libm->resolve(cosine, "cos"));
  EXPECT_EQ(cosine(0.0), 1.0);

  // Starts null so the last check can show that a failed resolve() leaves the slot untouched.
  int (*nothing)() = nullptr;
  auto absent = libm->resolve(nothing, "nimbrel_no_such_symbol");
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().message(), "cannot load libm.so.6: no symbol nimbrel_no_such_symbol");
  EXPECT_EQ(nothing, nullptr);
}

}  // namespace
}  // namespace nimbrel::base
