/*
 * Checks the text helpers byte by byte, with inputs at the edges of what they may change.
 */
#include "support/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Strip, RemovesEveryKindOfBlankAtBothEndsOnly) {
  struct Row {
    const char* text;
    const char* stripped;
  };
  const Row rows[] = {
      {" \t\n\v\f\rx y\r\f\v\n\t ", "x y"},
      {"x", "x"},
      {" \t ", ""},
      {"", ""},
      {"\xC2\xA0x", "\xC2\xA0x"},  // no-break space is not a blank here
  };
  for (const Row& row : rows) {
    EXPECT_EQ(support::strip(row.text), row.stripped) << "text '" << row.text << "'";
  }
}

TEST(Casing, ChangesAsciiLettersAndNoOtherByte) {
  // In ASCII, @ and [ enclose A-Z, and the backquote and { enclose a-z. The UTF-8 pair is a
  // capital and a small accented e, which must both stay.
  const std::string mixed = "aZ09-_[`{@\xC3\x89\xC3\xA9";
  EXPECT_EQ(support::to_lower(mixed), "az09-_[`{@\xC3\x89\xC3\xA9");
  EXPECT_EQ(support::to_upper(mixed), "AZ09-_[`{@\xC3\x89\xC3\xA9");
}

TEST(HexText, TwoLowerCaseDigitsPerByte) {
  // 0x00 and 0x0f need their leading zero.
  const unsigned char bytes[] = {0x00, 0x0f, 0xa0, 0xff};
  EXPECT_EQ(support::hex_text(bytes, sizeof bytes), "000fa0ff");
  EXPECT_EQ(support::hex_text(bytes, 0), "");
}

}  // namespace
