// Line terminators, the CONNECT request and reply rules, address literals.
#include "net/line_split.h"

#include <gtest/gtest.h>

namespace mervo {
namespace {

TEST(FindLineEnd, Terminators) {
  const struct {
    const char* data;
    const char* terminator;
    bool lenient;
    std::size_t pos;  // npos = not found
    std::size_t length;
    bool pendingCR, pendingLF;
  } rows[] = {
      {"abc\r\ndef", "\r\n", true, 3, 2, false, false},
      {"abc\n\rdef", "\r\n", true, 3, 2, false, false},  // LF CR is one line end
      {"abc\ndef", "\r\n", true, 3, 1, false, true},
      {"abc\rdef", "\r\n", true, 3, 1, true, false},
      {"abc\r", "\r\n", true, 3, 1, true, false},  // CR as the last byte so far
      {"abc\n", "\r\n", true, 3, 1, false, true},
      {"abc\r\r\n", "\r\n", true, 3, 1, true, false},
      {"\r\n", "\r\n", true, 0, 2, false, false},
      {"abc", "\r\n", true, std::string_view::npos, 0, false, false},
      {"", "\r\n", true, std::string_view::npos, 0, false, false},
      // Literal search: a lone LF is no CR LF.
      {"abc\ndef\r\n", "\r\n", false, 7, 2, false, false},
      {"abc\r", "\r\n", false, std::string_view::npos, 0, false, false},
      {"HTTP/1.0 200 OK\r\n", "\n", false, 16, 1, false, false},
      {"a\r\n\r\nb", "\r\n\r\n", false, 1, 4, false, false},
      {"abc", "", false, std::string_view::npos, 0, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(testing::PrintToString(std::string(row.data)));
    const TLineEnd end = FindLineEnd(row.data, row.terminator, row.lenient);
    EXPECT_EQ(end.pos, row.pos);
    EXPECT_EQ(end.length, row.length);
    EXPECT_EQ(end.pendingCR, row.pendingCR);
    EXPECT_EQ(end.pendingLF, row.pendingLF);
  }
}

TEST(FindLineEnd, SearchResumesWhereItLeftOff) {
  EXPECT_EQ(FindLineEnd("a\r\nb\r\n", "\r\n", false, 3).pos, 4u);
  EXPECT_EQ(FindLineEnd("a\nb\n", "\r\n", true, 2).pos, 3u);
  EXPECT_FALSE(FindLineEnd("a\r\n", "\r\n", true, 10).found());
}

TEST(DropLineEndCarry, DropsOnlyThePartnerOfALoneLineEnd) {
  EXPECT_EQ(DropLineEndCarry("\nabc", true, false), "abc");
  EXPECT_EQ(DropLineEndCarry("\rabc", false, true), "abc");
  EXPECT_EQ(DropLineEndCarry("\rabc", true, false), "\rabc");  // CR then CR: a new line end
  EXPECT_EQ(DropLineEndCarry("\nabc", false, false), "\nabc");
  EXPECT_EQ(DropLineEndCarry("\n", true, false), "");
  EXPECT_EQ(DropLineEndCarry("", true, true), "");
}

TEST(TunnelStateAfterLine, TenthCharacterOfALongEnoughStatusLineDecides) {
  const struct {
    const char* line;
    bool before;
    bool after;
  } rows[] = {
      {"HTTP/1.0 200 Connection established\r", false, true},
      {"HTTP/1.1 204 No Content\r", false, true},
      {"HTTP/1.0 407 Proxy Authentication Required\r", true, false},
      {"HTTP/1.0 500 Error\r", true, false},
      {"HTTP/1.0 20\r", false, true},              // 12 characters with its CR: counts
      {"HTTP/1.0 2\r", false, false},              // 11 characters: ignored
      {"HTTP/1.0 4\r", true, true},                // ignored, the earlier decision stays
      {"HTTP/1.0 200", false, true},               // 12 characters without CR
      {"Proxy-agent: x 200 yes\r", false, false},  // not a status line
      {"http/1.0 200 OK\r", false, false},         // "HTTP/" is case-sensitive
      {"", true, true},
  };
  for (const auto& row : rows)
    EXPECT_EQ(TunnelStateAfterLine(row.line, row.before), row.after) << row.line;
}

TEST(TunnelReply, EndOfHeader) {
  EXPECT_TRUE(IsTunnelReplyEnd(""));
  EXPECT_TRUE(IsTunnelReplyEnd("\r"));
  EXPECT_FALSE(IsTunnelReplyEnd("\r\r"));
  EXPECT_FALSE(IsTunnelReplyEnd(" "));
}

TEST(BuildConnectRequest, ExactPieces) {
  const TConnectRequest plain = BuildConnectRequest("update.example", "10443", "", "secret");
  EXPECT_EQ(plain.requestLine, "CONNECT update.example:10443 HTTP/1.0\r\n");
  EXPECT_EQ(plain.authorizationLine, "");
  EXPECT_EQ(plain.blankLine, "\r\n");

  const TConnectRequest withUser = BuildConnectRequest("10.0.0.5", "443", "Aladdin", "open sesame");
  EXPECT_EQ(withUser.requestLine, "CONNECT 10.0.0.5:443 HTTP/1.0\r\n");
  EXPECT_EQ(withUser.authorizationLine,
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n");

  EXPECT_EQ(BuildConnectRequest("::1", "443", "", "").requestLine,
            "CONNECT [::1]:443 HTTP/1.0\r\n");
  EXPECT_EQ(BuildConnectRequest("fe80::1%2", "8", "", "").requestLine,
            "CONNECT [fe80::1%2]:8 HTTP/1.0\r\n");
}

TEST(AddressLiterals, IPv4AndIPv6) {
  const struct {
    const char* text;
    bool ip4;
    bool ip6;
  } rows[] = {
      {"127.0.0.1", true, false},
      {"0.0.0.0", true, false},
      {"255.255.255.255", true, false},
      {" 10 . 1 .2. 3 ", true, false},  // spaces around parts
      {"256.0.0.1", false, false},
      {"1.2.3", false, false},
      {"1.2.3.4.5", false, false},
      {"1.2..4", false, false},
      {"1.2.3.x", false, false},
      {"localhost", false, false},
      {"update.example", false, false},
      {"", false, false},
      {"::", false, true},
      {"::1", false, true},
      {"::0", false, true},
      {"fe80::1%2", false, true},
      {"fe80::1%", false, false},
      {"2001:db8:0:0:0:0:0:1", false, true},
      {"2001:db8::", false, true},
      {"2001:db8:0:0:0:0:0:1:2", false, false},
      {"1:::2", false, false},
      {"1::2::3", false, false},
      {"12345::1", false, false},
      {"g::1", false, false},
      {"1:2:3", false, false},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(IsIP4Literal(row.text), row.ip4) << row.text;
    EXPECT_EQ(IsIP6Literal(row.text), row.ip6) << row.text;
  }
}

}  // namespace
}  // namespace mervo
