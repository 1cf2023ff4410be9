/*
 * Checks that NeverDestroyed builds its object from the given arguments and never runs its
 * destructor, not even at exit.
 */
#include "support/never_destroyed.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

struct AbortsWhenDestroyed {
  explicit AbortsWhenDestroyed(std::string text) : text(std::move(text)) {}
  ~AbortsWhenDestroyed() { std::abort(); }
  std::string text;
};

TEST(NeverDestroyedDeathTest, ObjectOutlivesTheExitOfTheProcess) {
  // An abort in the destructor would end the child by a signal, not with code 0. This style runs
  // the test program anew for the child.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        static support::NeverDestroyed<AbortsWhenDestroyed> object("built");
        if (object.get().text != "built") std::exit(1);
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
}

TEST(NeverDestroyed, GivesTheOneObjectItBuilt) {
  static support::NeverDestroyed<std::string> text(3, 'x');
  text.get() += "y";
  EXPECT_EQ(text.get(), "xxxy");
}

}  // namespace
