// The registration edits' key filter (typed characters) and change filter
// (whatever reaches the Mitra ID, pasted text included).
#include <gtest/gtest.h>

#include "launcher/frontend.h"
#include "ui/console/console_frontend.h"

namespace mervo {
namespace {

TEST(RegistrationFilters, KeyFilterPerCharacter) {
  // Every byte value: digits and upper-case letters pass, lower-case letters
  // are raised, backspace passes, everything else is discarded.
  for (int i = 0; i < 256; ++i) {
    const char ch = static_cast<char>(i);
    char expected = 0;
    if (i == 8 || (i >= '0' && i <= '9') || (i >= 'A' && i <= 'Z')) expected = ch;
    if (i >= 'a' && i <= 'z') expected = static_cast<char>(i - 32);
    EXPECT_EQ(FilterRegistrationKey(ch), expected) << "byte " << i;
  }
}

TEST(RegistrationFilters, TypingIntoAnEdit) {
  struct Case {
    std::string typed;
    std::string text;
  } cases[] = {
      {"ab-1", "AB1"},  // two lower-case letters, a hyphen and a digit
      {"M 12\t3\r", "M123"},
      {"a\x1b"
       "b\n",
       "AB"},
      {"ab\b\b\bc", "C"},  // backspace on an empty edit does nothing
      {"\xC3\xA4z", "Z"},  // a letter outside ASCII (UTF-8) is discarded
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TypeRegistrationKeys(c.typed), c.text) << c.typed;
}

TEST(RegistrationFilters, ChangeFilterOnTheMitraId) {
  struct Case {
    std::string text;
    std::string clean;
  } cases[] = {
      {"ab12", "12"},  // pasted: lower-case letters are not raised, they go
      {"AB12", "AB12"}, {" M-1/2 ", "M12"}, {"\xC3\x84Z9", "Z9"}, {"", ""}, {"abc", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(CleanMitraId(c.text), c.clean) << c.text;
}

}  // namespace
}  // namespace mervo
