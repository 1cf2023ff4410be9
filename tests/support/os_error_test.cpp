/*
 * Checks that os_error() joins the context and the system's text and carries the given number as a
 * generic code.
 */
#include "support/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

TEST(OsError, WhatIsTheContextThenTheSystemsText) {
  // 99999 covers a number without a named error.
  const int errors[] = {ENOENT, EACCES, EINVAL, 99999};
  for (int error : errors) {
    const std::system_error e = support::os_error(error, "opening /a/b.png");
    EXPECT_EQ(std::string(e.what()), std::string("opening /a/b.png: ") + std::strerror(error))
        << error;
    EXPECT_EQ(e.code(), std::error_code(error, std::generic_category())) << error;
  }
}

}  // namespace
