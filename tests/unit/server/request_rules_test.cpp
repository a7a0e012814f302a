// Form bodies, reply lines, registration reply pairs and download file names.
#include "server/request_rules.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace mervo {
namespace {

using namespace std::string_literals;

// The search resumes one byte past each hit, so overlapping matches are counted too.
std::size_t CountOf(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++n;
  }
  return n;
}

// Besides the usual percent-encoding, '&', '=' and '+' are escaped, so a value can neither end its
// parameter nor be read as a space. '%' itself becomes %25, so "%26" typed by a user reaches the
// server as literal text. NUL and each byte of a UTF-8 letter are escaped one by one.
TEST(FormValue, EscapesTheFormMarksBesidesPercentEncoding) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", ""},
      {"DEMO01", "DEMO01"},
      {"a&mitraID=X", "a%26mitraID%3DX"},
      {"a b+c", "a%20b%2Bc"},
      {"50%", "50%25"},
      {"%26", "%2526"},  // an escape typed by the user stays literal text
      {"{GUID-1}", "%7BGUID-1%7D"},
      {"\xC3\xA9", "%C3%A9"},
      {"a\0b"s, "a%00b"},
      {"1.6.6", "1.6.6"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormValue(c.in), c.out) << c.in;
}

TEST(FormBodies, ParametersInOrderWithEncodedValues) {
  // Parameters always come in this order. An empty file id leaves out fileid entirely.
  EXPECT_EQ(RegisterBody("{A-1}", "DEMO01", "budi s", "1.6.6"),
            "regID=%7BA-1%7D&mitraID=DEMO01&userID=budi%20s&version=1.6.6");
  EXPECT_EQ(ConfigBody("{A-1}", "DEMO01", "1.6.6"), "regID=%7BA-1%7D&mitraID=DEMO01&version=1.6.6");
  EXPECT_EQ(DownloadBody("{A-1}", "DEMO01", "1.6.6", ""),
            "regID=%7BA-1%7D&mitraID=DEMO01&version=1.6.6");
  EXPECT_EQ(DownloadBody("{A-1}", "DEMO01", "1.6.6", "REPORT"),
            "regID=%7BA-1%7D&mitraID=DEMO01&version=1.6.6&fileid=REPORT");
}

TEST(FormBodies, PastedValuesCannotAddOrChangeParameters) {
  // Every body keeps exactly its own parameters whatever the values hold.
  const std::string tricky = "x&mitraID=EVIL&fileid=../a+b=c";
  const std::vector<std::string> bodies = {
      RegisterBody(tricky, tricky, tricky, tricky),
      ConfigBody(tricky, tricky, tricky),
      DownloadBody(tricky, tricky, tricky, tricky),
  };
  // Register has 4 parameters, Config 3, and Download 4 here, because its file id is not empty.
  const std::size_t params[] = {4, 3, 4};
  for (std::size_t i = 0; i < bodies.size(); ++i) {
    // Only the separators between parameters may remain as raw '&', and only one '=' per
    // parameter.
    EXPECT_EQ(CountOf(bodies[i], "&"), params[i] - 1) << bodies[i];
    EXPECT_EQ(CountOf(bodies[i], "="), params[i]) << bodies[i];
    EXPECT_EQ(CountOf(bodies[i], "+"), 0u) << bodies[i];
    EXPECT_EQ(CountOf(bodies[i], "mitraID="), 1u) << bodies[i];
  }
}

// CR LF is one line end, and a lone CR or LF is one each, so LF then CR ends two lines. A final
// line end adds no empty line. NUL bytes stay inside a line.
TEST(SplitLines, CrLfCrAndLfEndLines) {
  const struct {
    std::string in;
    std::vector<std::string> lines;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\n", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"a\n\nb", {"a", "", "b"}},
      {"a\r\rb", {"a", "", "b"}},
      {"a\n\r", {"a", ""}},  // LF CR is two line ends
      {"\r\n", {""}},
      {"\r\n\r\n", {"", ""}},
      {"a\0b\nc"s, {"a\0b"s, "c"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitLines(c.in), c.lines) << c.in;
}

TEST(LinesText, EveryLineEndsInCrLf) {
  EXPECT_EQ(LinesText({}), "");
  EXPECT_EQ(LinesText({"a"}), "a\r\n");
  // "a\nb\r" splits into two lines, and each comes back ending in CR LF.
  EXPECT_EQ(LinesText(SplitLines("a\nb\r")), "a\r\nb\r\n");
}

TEST(ParseReplyPairs, Cases) {
  using Pairs = std::vector<std::pair<std::string, std::string>>;
  const struct {
    std::string text;
    std::size_t count;
    // Names are looked up without regard to case. A value runs from the first '=' to the next '&'.
    // Text before an '=' that has no '=' of its own is joined to the following name. An empty
    // value erases an earlier value of the same name. Count counts only names that hold a value.
    Pairs expected;  // looked up by name; absent names read as ""
  } cases[] = {
      {"mitraID=DEMO01&TID=10000001&MID=000000000000001&regDate=05/12/2026&mitraName=Toko "
       "Demo&mitraAddr=Jl. Contoh No. 1&invNo=INV-0001",
       7,
       {{"mitraid", "DEMO01"},
        {"TID", "10000001"},
        {"MID", "000000000000001"},
        {"REGDATE", "05/12/2026"},
        {"mitraName", "Toko Demo"},
        {"mitraAddr", "Jl. Contoh No. 1"},
        {"invNo", "INV-0001"}}},
      // Names differ only in case: one name, the later value.
      {"TID=1&tid=2", 1, {{"TID", "2"}}},
      // An empty value leaves no entry, and removes an earlier one.
      {"a=&b=2", 1, {{"a", ""}, {"b", "2"}}},
      {"a=1&A=", 0, {{"a", ""}}},
      // Without any "=" there is nothing.
      {"", 0, {}},
      {"no pairs here", 0, {}},
      {"&&&", 0, {}},
      // A value may hold "=" and comes back whole.
      {"hash=abc==&x=1", 2, {{"hash", "abc=="}, {"x", "1"}}},
      // A segment without "=" becomes the front of the next name.
      {"junk&TID=5", 1, {{"TID", ""}, {"junk&TID", "5"}}},
      // Trailing text without "=" is ignored.
      {"a=1&tail", 1, {{"a", "1"}, {"tail", ""}}},
      // An empty name is a name like any other.
      {"=v&b=1", 2, {{"", "v"}, {"b", "1"}}},
      // Values are not percent-decoded.
      {"name=Toko%20A+B", 1, {{"name", "Toko%20A+B"}}},
  };
  for (const auto& c : cases) {
    const TReplyPairs pairs = ParseReplyPairs(c.text);
    EXPECT_EQ(pairs.Count(), c.count) << c.text;
    for (const auto& [name, value] : c.expected) {
      EXPECT_EQ(pairs.Value(name), value) << c.text << " / " << name;
      // Has is true exactly when the looked-up value is not empty.
      EXPECT_EQ(pairs.Has(name), !value.empty()) << c.text << " / " << name;
    }
  }
}

TEST(FileNameFromHeaders, FirstFilenameLineAfterItsColon) {
  const struct {
    std::vector<std::string> headers;
    bool found;
    std::string name;
  } cases[] = {
      {{"HTTP/1.0 200 OK", "Content-Type: application/octet-stream", "Filename: a.zip", ""},
       true,
       "a.zip"},
      {{"HTTP/1.0 200 OK", "FILENAME:  x.zip"}, true, "x.zip"},
      {{"filename: with space.zip  "}, true, "with space.zip"},
      {{"Filename: a:b.zip"}, true, "a:b.zip"},  // only the first colon splits
      {{"Filename x.zip"}, true, ""},            // no colon: no name
      {{"Filename: first.zip", "Filename: second.zip"}, true, "first.zip"},
      {{"Filename-Extra: y.zip"}, true, "y.zip"},  // any line starting so counts
      {{"HTTP/1.0 200 OK", "Content-Disposition: attachment; filename=a.zip"}, false, "old"},
      {{" Filename: a.zip"}, false, "old"},
      {{}, false, "old"},
  };
  for (const auto& c : cases) {
    std::string name = "old";
    EXPECT_EQ(FileNameFromHeaders(c.headers, name), c.found) << c.name;
    EXPECT_EQ(name, c.name);
  }
}

// Names with dots elsewhere pass. Empty, "." and "..", any '/' or '\' and an embedded NUL are
// refused, so a name can never leave the download directory.
TEST(IsSafeServerFileName, OnlyPlainNamesPass) {
  const struct {
    std::string name;
    bool safe;
  } cases[] = {
      {"mervo-main-1.0.0.zip", true},
      {"..zip", true},
      {"a..b", true},
      {".hidden.zip", true},
      {"", false},
      {".", false},
      {"..", false},
      {"../x.zip", false},
      {"a/b.zip", false},
      {"/etc/passwd", false},
      {"a\\b.zip", false},
      {"..\\x.zip", false},
      {"a\0.zip"s, false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSafeServerFileName(c.name), c.safe) << c.name;
}

TEST(PrintableText, EscapesControlsAndBackslash) {
  // Control bytes, the backslash and bytes of 0x80 and above become \xHH with capital hex, so a
  // logged value stays on one line and cannot be misread as an escape.
  EXPECT_EQ(PrintableText("a\0b\\c\n\xFF"s), "a\\x00b\\x5Cc\\x0A\\xFF");
}

}  // namespace
}  // namespace mervo

namespace mervo {
namespace {

TEST(DownloadRules, ContentRange) {
  struct Case {
    const char* value;
    bool ok;
    std::int64_t start, end, total;
  };
  // The unit is matched without case and a leading space is allowed. A "*" total is returned as
  // -1. The start may not exceed the end, and a known total must lie beyond the end. A missing
  // start or a "*" range is refused.
  const Case cases[] = {
      {" bytes 10-19/20", true, 10, 19, 20},
      {"Bytes 0-0/1", true, 0, 0, 1},
      {"bytes 10-19/*", true, 10, 19, -1},
      {"bytes 10-19/19", false, 0, 0, 0},  // total not beyond the end
      {"bytes 19-10/20", false, 0, 0, 0},
      {"bytes */20", false, 0, 0, 0},
      {"bytes 1x-19/20", false, 0, 0, 0},
      {"items 10-19/20", false, 0, 0, 0},
      {"bytes -19/20", false, 0, 0, 0},
      {"", false, 0, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    std::int64_t start = 0, end = 0, total = 0;
    EXPECT_EQ(ParseContentRange(c.value, start, end, total), c.ok);
    if (c.ok) {
      EXPECT_EQ(start, c.start);
      EXPECT_EQ(end, c.end);
      EXPECT_EQ(total, c.total);
    }
  }
}

TEST(DownloadRules, Sha256FromHash) {
  const std::string digits(64, 'a');
  EXPECT_EQ(Sha256FromHash("sha256:" + digits), digits);
  EXPECT_EQ(Sha256FromHash("SHA256:" + std::string(64, 'F')), std::string(64, 'f'));
  // The result is the digits in lower case, with the prefix matched without case. It is empty
  // unless exactly 64 hex digits follow "sha256:".
  EXPECT_EQ(Sha256FromHash("sha256:" + digits.substr(1)), "");
  EXPECT_EQ(Sha256FromHash("sha256:" + digits + "0"), "");
  EXPECT_EQ(Sha256FromHash("sha256:" + digits.substr(1) + "g"), "");
  EXPECT_EQ(Sha256FromHash("md5:" + digits), "");
  EXPECT_EQ(Sha256FromHash("2026-12-01"), "");
}

TEST(DownloadRules, SizeLimitAndIdentity) {
  constexpr std::int64_t kMiB = 1 << 20;
  // The rows fit twice the announced size plus 16 MiB, capped at 2048 MiB: 1500 MiB would give
  // 3016 MiB and so gets the cap. A size of 0 or below also gets the cap.
  EXPECT_EQ(DownloadSizeLimit(10), 20 + 16 * kMiB);
  EXPECT_EQ(DownloadSizeLimit(0), 2048 * kMiB);
  EXPECT_EQ(DownloadSizeLimit(-1), 2048 * kMiB);
  EXPECT_EQ(DownloadSizeLimit(1500 * kMiB), 2048 * kMiB);
  // Values that could end a line or a field are encoded.
  EXPECT_EQ(DownloadIdentity("a\nb", "h=1", 5), "fileid=a%0Ab\nhash=h%3D1\nsize=5\n");
  // The size is part of the identity, so a partial file of the same record at another size is not
  // taken up again.
  EXPECT_NE(DownloadIdentity("A", "h", 5), DownloadIdentity("A", "h", 6));
}

}  // namespace
}  // namespace mervo
