/*
 * Checks the line that failure_line() makes of a message: a fixed prefix, the text on a single
 * line and one closing newline.
 */
#include "support/failure_log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Case {
  const char* name;
  std::string text;
  std::string line;
};

TEST(FailureLine, IsOnePrefixedLineWhateverTheText) {
  // Each control character inside becomes one space, so \r\n leaves two, while a newline at the
  // very end adds none. The literal is split after \x7f because the c would count as a further hex
  // digit.
  const std::vector<Case> cases = {
      {"plain", "opening /a.png: No such file or directory",
       "velmoran: opening /a.png: No such file or directory\n"},
      {"library message ending in a newline",
       "OpenCV(4.6.0) loadsave.cpp:1: error: (-2) no writer in function 'imencode'\n",
       "velmoran: OpenCV(4.6.0) loadsave.cpp:1: error: (-2) no writer in function 'imencode'\n"},
      {"line breaks inside", "first\nsecond\r\nthird", "velmoran: first second  third\n"},
      {"tabs and DEL", "a\tb\x7f" "c", "velmoran: a b c\n"},
      {"non-ASCII kept", "no face in \"/bilder/\xC3\xA4.png\"",
       "velmoran: no face in \"/bilder/\xC3\xA4.png\"\n"},
      {"empty", "", "velmoran: \n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(support::failure_line(c.text), c.line) << c.name;
  }
}

}  // namespace
