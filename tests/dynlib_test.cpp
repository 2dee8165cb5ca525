// Loading shared libraries at run time: a library and a function that exist, and the
// errors for a library or a function that does not.
#include "platform/dynlib.hpp"

#include <cstring>
#include <string>

#include <gtest/gtest.h>

namespace kavex::dynlib {
namespace {

// Part of every process, so present wherever the tests run.
constexpr const char* LIBC = "libc.so.6";

TEST(Dynlib, FunctionsOfALoadedLibraryCanBeCalled) {
  Result<Library> libc = Library::open(LIBC);
  ASSERT_TRUE(libc.has_value()) << libc.error().to_string();
  EXPECT_EQ(libc->soname(), LIBC);
  decltype(&std::strlen) length = nullptr;
  Binder b(*libc);
  b.bind(length, "strlen");
  ASSERT_TRUE(std::move(b).status().has_value());
  EXPECT_EQ(length("kavex"), 5u);
}

TEST(Dynlib, ALibraryThatDoesNotExistIsOtherWithTheLoadersText) {
  const Result<Library> missing = Library::open("libkavex-no-such-library.so.7");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().kind(), Error::Kind::Other);
  EXPECT_EQ(missing.error().to_string(),
            "cannot load libkavex-no-such-library.so.7: cannot open shared object file: No such "
            "file or directory");
}

TEST(Dynlib, AMissingFunctionFailsTheTableAndKeepsTheFirstFailure) {
  Result<Library> libc = Library::open(LIBC);
  ASSERT_TRUE(libc.has_value());
  decltype(&std::strlen) length = nullptr;
  decltype(&std::strlen) first = nullptr;
  decltype(&std::strlen) second = nullptr;
  Binder b(*libc);
  b.bind(first, "kavex_no_such_function");
  b.bind(second, "kavex_no_such_function_either");
  b.bind(length, "strlen");
  const Result<void> status = std::move(b).status();
  ASSERT_FALSE(status.has_value());
  EXPECT_EQ(status.error().kind(), Error::Kind::Other);
  // The loader names the library by the file it found, which depends on the system.
  const std::string text = status.error().to_string();
  const std::string start = "cannot load libc.so.6: ";
  const std::string end = "libc.so.6: undefined symbol: kavex_no_such_function";
  EXPECT_EQ(text.substr(0, start.size()), start) << text;
  ASSERT_GE(text.size(), end.size());
  EXPECT_EQ(text.substr(text.size() - end.size()), end) << text;
  // Nothing is bound after the first failure.
  EXPECT_EQ(second, nullptr);
  EXPECT_EQ(length, nullptr);
}

}  // namespace
}  // namespace kavex::dynlib
