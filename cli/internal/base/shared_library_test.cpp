#include "base/shared_library.h"

#include <cstring>
#include <utility>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vornami::base {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;

// What the desktop code relies on: a missing file or function is an error
// with dlerror's text, never a crash, and a function of a dependency is
// found through the library's own handle (GTK through the appindicator
// library).
TEST(SharedLibraryTest, OpensAndBindsOrSaysWhyNot) {
  auto missing = SharedLibrary::Open("libvornami-absent.so.1");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message(),
              AllOf(HasSubstr("libvornami-absent.so.1"), HasSubstr("cannot open shared object file")));

  auto z = SharedLibrary::Open("libz.so.1");  // depends on libc
  ASSERT_TRUE(z.has_value()) << z.error().message();
  decltype(&::strlen) len = nullptr;
  ASSERT_TRUE(z->Bind(len, "strlen").has_value());
  EXPECT_EQ(len("vornami"), 7u);

  decltype(&::strlen) none = nullptr;
  auto st = z->Bind(none, "vornami_no_such_function");
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("undefined symbol: vornami_no_such_function"));
  EXPECT_EQ(none, nullptr);

  // Moved from, it finds nothing rather than the program's own symbols.
  SharedLibrary moved = std::move(*z);
  EXPECT_FALSE(z->Symbol("strlen").has_value());
  EXPECT_TRUE(moved.Symbol("strlen").has_value());
}

}  // namespace
}  // namespace vornami::base
