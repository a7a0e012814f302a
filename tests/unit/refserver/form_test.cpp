// Form-body decoding and the Basic credential check.
#include "tools/update-server/form.h"

#include <gtest/gtest.h>

namespace mervo::refserver {
namespace {

TEST(FormDecode, DecodesEscapesAndPlusAndKeepsBrokenEscapes) {
  const struct {
    const char* in;
    std::string out;
  } cases[] = {
      {"", ""},
      {"DEMO01", "DEMO01"},
      {"a+b", "a b"},
      {"a%20b", "a b"},
      {"%26%3D%2B", "&=+"},    // the marks a careful client escapes in values
      {"%e9%E9", "\xE9\xE9"},  // either letter case
      {"%00x", std::string("\0x", 2)},
      {"100%", "100%"},      // "%" at the end
      {"%4", "%4"},          // one digit only
      {"%zz%4g", "%zz%4g"},  // not hex
      {"%%41", "%A"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormDecode(c.in), c.out) << c.in;
}

TEST(FormValues, SplitsPairsAndDecodesBothSides) {
  const FormValues form =
      FormValues::Parse("regID=%7BAB%7D&mitraID=DEMO01&&userID=&flag&a%3Db=c=d&mitraID=OTHER");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"regID", "{AB}"}, {"mitraID", "DEMO01"}, {"userID", ""},
      {"flag", ""},      {"a=b", "c=d"},        {"mitraID", "OTHER"}};
  EXPECT_EQ(form.Pairs(), expected);
  EXPECT_EQ(form.Get("mitraID"), "DEMO01");  // the first one counts
  EXPECT_TRUE(form.Has("userID"));
  EXPECT_EQ(form.Get("userID"), "");
  EXPECT_FALSE(form.Has("fileid"));
  EXPECT_FALSE(form.Has("MITRAID"));  // names keep their letter case
  EXPECT_TRUE(FormValues::Parse("").Pairs().empty());
}

TEST(FormValues, EscapedAmpersandStaysInsideTheValue) {
  const FormValues form = FormValues::Parse("userID=A%26fileid%3DX&version=1.6.6");
  EXPECT_EQ(form.Get("userID"), "A&fileid=X");
  EXPECT_FALSE(form.Has("fileid"));
}

TEST(DecodeBase64, AcceptsStandardTextRejectsTheRest) {
  const struct {
    const char* in;
    std::optional<std::string> out;
  } cases[] = {
      {"", std::string()},
      {"QQ==", std::string("A")},
      {"QQ", std::string("A")},  // padding may be left out
      {"QUI=", std::string("AB")},
      {"QUJD", std::string("ABC")},
      {"dmFuZG9yOjQwNzE5MjYz", std::string("vandor:40719263")},
      {"QQ=", std::nullopt},  // padded but not whole groups
      {"Q", std::nullopt},    // one digit encodes nothing
      {"QUJD====", std::nullopt},
      {"QU JD", std::nullopt},
      {"QU=D", std::nullopt},
      {"QUJ-", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(DecodeBase64(c.in), c.out) << c.in;
}

TEST(CheckBasicCredentials, MatchesOnlyTheExactPair) {
  // "vandor:40719263" and variants.
  const struct {
    const char* header;
    bool ok;
  } cases[] = {
      {"Basic dmFuZG9yOjQwNzE5MjYz", true},
      {"basic dmFuZG9yOjQwNzE5MjYz", true},
      {"BASIC   dmFuZG9yOjQwNzE5MjYz  ", true},
      {"", false},
      {"Basic", false},
      {"Basic ", false},
      {"Basicdm FuZG9yOjQwNzE5MjYz", false},
      {"Bearer dmFuZG9yOjQwNzE5MjYz", false},
      {"Basic dmFuZG9yOjQwNzE5MjY=", false},      // "vandor:4071926"
      {"Basic dmFuZG9yOjQwNzE5MjYzNA==", false},  // "vandor:407192634"
      {"Basic VmFuZG9yOjQwNzE5MjYz", false},      // "Vandor:40719263"
      {"Basic dmFuZG9yNDA3MTkyNjM=", false},      // no colon
      {"Basic OjQwNzE5MjYz", false},              // ":40719263"
      {"Basic !!!!", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckBasicCredentials(c.header, "vandor", "40719263"), c.ok) << c.header;
  }
  // A password may itself hold a colon: only the first one separates.
  EXPECT_TRUE(CheckBasicCredentials("Basic dTpwOnE=", "u", "p:q"));
  EXPECT_TRUE(CheckBasicCredentials("Basic dTo=", "u", ""));  // "u:"
}

}  // namespace
}  // namespace mervo::refserver
