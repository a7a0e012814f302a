// The HTTP client's message rules without a socket: URL splitting, request
// header lines, status and header parsing, cookies, and the response reader
// replayed over canned server bytes.
#include "net/http_message.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace mervo {
namespace {

using Lines = std::vector<std::string>;

// --- SplitUrl --------------------------------------------------------------------

struct UrlCase {
  const char* url;
  TUrlParts want;
};

TEST(HttpSplitUrl, Table) {
  const UrlCase cases[] = {
      {"https://update.example:10443/Servlet/FileConfig",
       {"https", "", "", "update.example", "10443", "/Servlet/FileConfig", "",
        "/Servlet/FileConfig"}},
      {"HTTPS://h/a", {"HTTPS", "", "", "h", "443", "/a", "", "/a"}},
      {"ftp://h", {"ftp", "", "", "h", "21", "/", "", "/"}},
      {"http://h:8080/p/q?x=1&y=2",
       {"http", "", "", "h", "8080", "/p/q", "x=1&y=2", "/p/q?x=1&y=2"}},
      {"example.org/index", {"http", "", "", "example.org", "80", "/index", "", "/index"}},
      {"http://user:pa:ss@h:81/", {"http", "user", "pa:ss", "h", "81", "/", "", "/"}},
      {"http://us%20er@h", {"http", "us%20er", "", "h", "80", "/", "", "/"}},
      // An "@" after the first "/" belongs to the path.
      {"http://h/mail@x", {"http", "", "", "h", "80", "/mail@x", "", "/mail@x"}},
      {"http://[::1]:8443/x", {"http", "", "", "::1", "8443", "/x", "", "/x"}},
      {"https://[fe80::1]/", {"https", "", "", "fe80::1", "443", "/", "", "/"}},
      {"http:///path", {"http", "", "", "localhost", "80", "/path", "", "/path"}},
      {"", {"http", "", "", "localhost", "80", "/", "", "/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const TUrlParts got = SplitUrl(c.url);
    EXPECT_EQ(got.Protocol, c.want.Protocol);
    EXPECT_EQ(got.User, c.want.User);
    EXPECT_EQ(got.Password, c.want.Password);
    EXPECT_EQ(got.Host, c.want.Host);
    EXPECT_EQ(got.Port, c.want.Port);
    EXPECT_EQ(got.Path, c.want.Path);
    EXPECT_EQ(got.Parameters, c.want.Parameters);
    EXPECT_EQ(got.FullPath, c.want.FullPath);
  }
}

// --- ParseStatusLine ---------------------------------------------------------------

TEST(HttpParseStatusLine, Table) {
  struct Case {
    const char* line;
    std::int32_t code;
    const char* text;
  };
  const Case cases[] = {
      {"HTTP/1.0 200 OK", 200, "OK"},
      {"HTTP/1.1 404 Not Found ", 404, "Not Found"},
      {"HTTP/1.1   302   Found  it", 302, "Found  it"},
      {"HTTP/1.1 204", 204, ""},
      {"HTTP/1.1 abc Weird", 0, "Weird"},
      {"HTTP/1.1", 0, ""},
      {"HTTP/1.1 99999999999 Big", 0, "Big"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    std::int32_t code = -7;
    std::string text = "stale";
    ParseStatusLine(c.line, code, text);
    EXPECT_EQ(code, c.code);
    EXPECT_EQ(text, c.text);
  }
}

// --- UnfoldHeader ------------------------------------------------------------------

TEST(HttpUnfoldHeader, JoinsContinuationsAndAdvances) {
  struct Case {
    Lines lines;
    Lines unfolded;
  };
  const Case cases[] = {
      {{"A: 1", " 2", "\t3 ", "B: x", ""}, {"A: 1 2 3", "B: x", ""}},
      {{"A: 1", "\"q\"", ":c", "=e", ""}, {"A: 1 \"q\" :c =e", ""}},
      // The list's last line is never a continuation.
      {{"A: 1", " 2"}, {"A: 1", " 2"}},
      // An empty line takes no continuation; the next line stands alone.
      {{"", " x", ""}, {"", " x", ""}},
      {{"Trailing:  \t", ""}, {"Trailing:", ""}},
  };
  for (const auto& c : cases) {
    Lines got;
    std::size_t i = 0;
    while (i < c.lines.size()) got.push_back(UnfoldHeader(c.lines, i));
    EXPECT_EQ(got, c.unfolded);
  }
}

// --- CollectCookies ----------------------------------------------------------------

TEST(HttpCollectCookies, StoresReplacesAndRemoves) {
  Lines cookies = {"keep=1", "Sess=old", "gone=x"};
  const Lines headers = {"HTTP/1.1 200 OK",         "Set-Cookie: sess = new ; Path=/; HttpOnly",
                         "set-cookie:  fresh=a=b",  "SET-COOKIE: gone=; Max-Age=0",
                         "X-Set-Cookie: ignored=1", ""};
  CollectCookies(headers, cookies);
  EXPECT_EQ(cookies, (Lines{"keep=1", "sess=new", "fresh=a=b"}));
}

// --- Request headers ---------------------------------------------------------------

THttpRequestHead LauncherPost(const std::string& url) {
  THttpRequestHead head;
  head.Method = "post";
  head.Url = SplitUrl(url);
  head.User = "vandor";
  head.Password = "40719263";
  head.UserAgent = "Mozilla/4.0 (compatible; Mervo Startup)";
  head.Sending = true;
  head.BodySize = 38;
  head.MimeType = "application/x-www-form-urlencoded";
  return head;
}

TEST(HttpBuildRequestHeaders, LauncherPostIsExact) {
  Lines headers;
  BuildRequestHeaders(LauncherPost("https://update.example:10443/Servlet/FileConfig"), headers);
  EXPECT_EQ(HeaderBlock(headers, "1.0"),
            "POST /Servlet/FileConfig HTTP/1.0\r\n"
            "Host: update.example:10443\r\n"
            "Authorization: Basic dmFuZG9yOjQwNzE5MjYz\r\n"
            "Keep-Alive: 300\r\n"
            "Connection: keep-alive\r\n"
            "User-Agent: Mozilla/4.0 (compatible; Mervo Startup)\r\n"
            "Content-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: 38\r\n"
            "\r\n");
}

TEST(HttpBuildRequestHeaders, Variants) {
  struct Case {
    const char* name;
    THttpRequestHead head;
    Lines callerLines;
    Lines want;
  };
  auto base = [](const char* url) {
    THttpRequestHead h;
    h.Method = "GET";
    h.Url = SplitUrl(url);
    return h;
  };
  std::vector<Case> cases;
  {
    // Port 443 is written: only port 80 is left out of the host header.
    Case c{"default https port", base("https://h/x"), {}, {}};
    c.want = {"GET /x HTTP/1.0", "Host: h:443", "Keep-Alive: 300", "Connection: keep-alive", ""};
    cases.push_back(c);
  }
  {
    Case c{"plain http through a proxy", base("http://h:8081/p?q=1"), {}, {}};
    c.head.ProxyMode = true;
    c.head.ProxyUser = "pu";
    c.head.ProxyPass = "pp";
    c.head.User = "u";
    c.want = {"GET http://h:8081/p?q=1 HTTP/1.0",
              "Host: h:8081",
              "Proxy-Authorization: Basic cHU6cHA=",
              "Authorization: Basic dTo=",
              "Keep-Alive: 300",
              "Proxy-Connection: keep-alive",
              ""};
    cases.push_back(c);
  }
  {
    Case c{"everything optional", base("http://h/"), {"X-Caller: 1"}, {}};
    c.head.Method = "put";
    c.head.Protocol = "1.1";
    c.head.KeepAlive = false;
    c.head.Cookies = {"a=1", "b=2"};
    c.head.RangeStart = 100;
    c.head.RangeEnd = 199;
    c.head.UserAgent = "UA";
    c.head.Sending = true;
    c.head.BodySize = 5;
    c.head.ContinueMode = true;
    c.want = {"PUT / HTTP/1.1",       "Host: h",
              "Connection: close",    "Cookie: a=1; b=2",
              "Range: bytes=100-199", "User-Agent: UA",
              "Content-Length: 5",    "Expect: 100-continue",
              "X-Caller: 1",          ""};
    cases.push_back(c);
  }
  {
    Case c{"open range, no port, caller's blank line kept", base("http://h:80/"), {"X: y", ""}, {}};
    c.head.RangeStart = 7;
    c.head.RangeEnd = 3;
    c.head.AddPortNumberToHost = false;
    c.want = {
        "GET / HTTP/1.0", "Host: h", "Keep-Alive: 300", "Connection: keep-alive", "Range: bytes=7-",
        "X: y",           ""};
    cases.push_back(c);
  }
  {
    // A partial beyond 2 GiB resumes from where it ends.
    Case c{"range start past 32 bits", base("http://h/"), {}, {}};
    c.head.KeepAlive = false;
    c.head.RangeStart = std::int64_t{3} << 30;
    c.want = {"GET / HTTP/1.0", "Host: h", "Connection: close", "Range: bytes=3221225472-", ""};
    cases.push_back(c);
  }
  {
    Case c{"asterisk and IPv6 host", base("http://[::1]:81/*"), {}, {}};
    c.head.Method = "OPTIONS";
    c.head.KeepAlive = false;
    c.want = {"OPTIONS * HTTP/1.0", "Host: [::1]:81", "Connection: close", ""};
    cases.push_back(c);
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Lines headers = c.callerLines;
    BuildRequestHeaders(c.head, headers);
    EXPECT_EQ(headers, c.want);
  }
}

TEST(HttpBuildRequestHeaders, Http09SendsOnlyTheRequestLine) {
  THttpRequestHead head;
  head.Method = "GET";
  head.Url = SplitUrl("http://h/old");
  head.Protocol = "0.9";
  Lines headers;
  BuildRequestHeaders(head, headers);
  EXPECT_EQ(headers.front(), "GET /old");
  EXPECT_EQ(HeaderBlock(headers, "0.9"), "GET /old\r\n");
}

// --- Response reader ---------------------------------------------------------------

struct Outcome {
  bool ok = false;
  int error = 0;
  std::int32_t code = 0;
  std::string document;
  Lines headers;
  std::string mime;
  bool close = false;
  std::int64_t downloadSize = 0;
};

// Feeds canned server bytes to the reader the way the client's socket loop
// does: lines end at CR LF or LF, and when the bytes run out the read fails
// with endError (10054: the server closed; 10060: it went silent).
Outcome Replay(std::string_view bytes, int endError = kHttpErrorClosed, bool head = false,
               bool proxy = false, const char* protocol = "1.0") {
  Outcome out;
  THttpResponseReader r(out.document, proxy, protocol, head);
  std::size_t pos = 0;
  int guard = 0;
  while (r.Need() != THttpNeed::Done && ++guard < 1000000) {
    switch (r.Need()) {
      case THttpNeed::Line: {
        const std::size_t lf = bytes.find('\n', pos);
        if (lf == std::string_view::npos) {
          r.PutError(endError);
          break;
        }
        std::size_t end = lf;
        if (end > pos && bytes[end - 1] == '\r') --end;
        r.PutLine(bytes.substr(pos, end - pos));
        pos = lf + 1;
        break;
      }
      case THttpNeed::Bytes: {
        // Like the socket, a length that does not fully arrive hands over
        // nothing of its last piece.
        const std::size_t take = static_cast<std::size_t>(r.NeededBytes());
        if (take > bytes.size() - pos) {
          r.PutError(endError);
          break;
        }
        // Hand the bytes over in two pieces to exercise partial delivery.
        const std::size_t first = take / 2;
        r.PutBytes(bytes.substr(pos, first));
        r.PutBytes(bytes.substr(pos + first, take - first));
        pos += take;
        break;
      }
      case THttpNeed::UntilClose:
        r.PutBytes(bytes.substr(pos));
        pos = bytes.size();
        r.PutError(endError);
        break;
      case THttpNeed::Done:
        break;
    }
  }
  out.ok = r.Succeeded();
  out.error = r.Error();
  out.code = r.ResultCode();
  out.headers = r.Headers();
  out.mime = r.MimeType();
  out.close = r.CloseAfter();
  out.downloadSize = r.DownloadSize();
  return out;
}

struct ReplyCase {
  const char* name;
  std::string bytes;
  int endError;
  bool head;
  Outcome want;
};

TEST(HttpResponseReader, CannedReplies) {
  const std::string ok = "HTTP/1.0 200 OK";
  const ReplyCase cases[] = {
      {"length-delimited; bytes after the body are not read",
       ok + "\r\nContent-Type: text/xml; charset=UTF-8\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
       kHttpErrorClosed,
       false,
       {true, 0, 200, "hello",
        Lines{ok, "Content-Type: text/xml; charset=UTF-8", "Content-Length: 5", ""},
        "text/xml; charset=UTF-8", true, 5}},
      {"length header without a space is read until close",
       ok + "\r\nContent-Length:5\r\n\r\nhello world",
       kHttpErrorClosed,
       false,
       {true, 0, 200, "hello world", Lines{ok, "Content-Length:5", ""}, "text/html", true, 0}},
      {"length plus chunked: chunked wins",
       ok + "\r\nContent-Length: 3\r\nTransfer-Encoding: Chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       kHttpErrorClosed,
       false,
       {true, 0, 200, "hello", Lines{ok, "Content-Length: 3", "Transfer-Encoding: Chunked", ""},
        "text/html", true, 5}},
      {"chunked with extensions, CR LF inside data",
       ok + "\r\nTransfer-Encoding: chunked\r\n\r\n"
            "4;name=value\r\nWiki\r\n5 ; x\r\npedia\r\ne\r\n in\r\n\r\nchunks.\r\n0; last\r\n"
            "Trailer: ignored\r\n\r\n",
       kHttpErrorClosed,
       false,
       {true, 0, 200, "Wikipedia in\r\n\r\nchunks.", Lines{ok, "Transfer-Encoding: chunked", ""},
        "text/html", true, 23}},
      {"folded header and no content type",
       ok + "\r\nX-Long: first\r\n   second\r\n\tthird\r\nContent-Length: 2\r\n\r\nok",
       kHttpErrorClosed,
       false,
       {true, 0, 200, "ok", Lines{ok, "X-Long: first second third", "Content-Length: 2", ""},
        "text/html", true, 2}},
      {"100 Continue, then the real status",
       "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nContent-Length: 2\r\n\r\nok",
       kHttpErrorClosed,
       false,
       {true, 0, 201, "ok",
        Lines{"HTTP/1.1 100 Continue", "HTTP/1.1 201 Created", "Content-Length: 2", ""},
        "text/html", true, 2}},
      {"204 with a length has no body",
       "HTTP/1.0 204 No Content\r\nContent-Length: 4\r\n\r\nbody",
       kHttpErrorClosed,
       false,
       {true, 0, 204, "", Lines{"HTTP/1.0 204 No Content", "Content-Length: 4", ""}, "text/html",
        true, 0}},
      {"304 with a length has no body",
       "HTTP/1.0 304 Not Modified\r\nContent-Length: 4\r\n\r\nbody",
       kHttpErrorClosed,
       false,
       {true, 0, 304, "", Lines{"HTTP/1.0 304 Not Modified", "Content-Length: 4", ""}, "text/html",
        true, 0}},
      {"HEAD with a length has no body",
       ok + "\r\nContent-Length: 4\r\n\r\nbody",
       kHttpErrorClosed,
       true,
       {true, 0, 200, "", Lines{ok, "Content-Length: 4", ""}, "text/html", true, 0}},
      {"server closes before the status line",
       "",
       kHttpErrorClosed,
       false,
       {false, kHttpErrorClosed, 0, "\r\n", Lines{}, "text/html", true, 0}},
      {"silence before the status line",
       "\r\n\r\n",
       10060,
       false,
       {false, 10060, 0, "\r\n", Lines{}, "text/html", true, 0}},
      {"stall in the middle of a length body keeps the status",
       ok + "\r\nContent-Length: 10\r\n\r\nhel",
       10060,
       false,
       {false, 10060, 200, "", Lines{ok, "Content-Length: 10", ""}, "text/html", true, 10}},
      {"stall in a chunked body",
       ok + "\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n",
       10060,
       false,
       {false, 10060, 200, "abc", Lines{ok, "Transfer-Encoding: chunked", ""}, "text/html", true,
        3}},
      {"stall while reading until close",
       ok + "\r\n\r\npartial",
       10060,
       false,
       {false, 10060, 200, "partial", Lines{ok, ""}, "text/html", true, 0}},
      {"header block broken off keeps the status and the lines so far",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic\r\n",
       kHttpErrorClosed,
       false,
       {false, kHttpErrorClosed, 401, "",
        Lines{"HTTP/1.1 401 Unauthorized", "WWW-Authenticate: Basic"}, "text/html", true, 0}},
      {"an answer without a status line is body text",
       "hello\r\nthere",
       kHttpErrorClosed,
       false,
       {true, 0, 0, "hello\r\nthere", Lines{}, "text/html", true, 0}},
      {"zero length",
       ok + "\r\nContent-Length: 0\r\n\r\n",
       10060,
       false,
       {true, 0, 200, "", Lines{ok, "Content-Length: 0", ""}, "text/html", true, 0}},
      {"invalid chunk size fails the reply",
       ok + "\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nab\r\nzz\r\nmore",
       10060,
       false,
       {false, kHttpErrorMalformed, 200, "ab", Lines{ok, "Transfer-Encoding: chunked", ""},
        "text/html", true, 2}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Replay(c.bytes, c.endError, c.head);
    EXPECT_EQ(got.ok, c.want.ok);
    EXPECT_EQ(got.error, c.want.error);
    EXPECT_EQ(got.code, c.want.code);
    EXPECT_EQ(got.document, c.want.document);
    EXPECT_EQ(got.headers, c.want.headers);
    EXPECT_EQ(got.mime, c.want.mime);
    EXPECT_EQ(got.close, c.want.close);
    EXPECT_EQ(got.downloadSize, c.want.downloadSize);
  }
}

TEST(HttpResponseReader, CloseDecision) {
  struct Case {
    const char* protocol;
    bool proxy;
    const char* header;
    bool close;
  };
  const Case cases[] = {
      {"1.1", false, "X: y", false},
      {"1.1", false, "Connection: close", true},
      {"1.1", false, "connection: Keep-Alive", false},
      {"1.1", false, "Proxy-Connection: close", false},
      {"1.1", true, "Proxy-Connection: close", true},
      {"1.1", true, "Connection: close", false},
      {"1.0", false, "Connection: keep-alive", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.protocol) + " " + c.header);
    const std::string bytes =
        std::string("HTTP/1.1 200 OK\r\n") + c.header + "\r\nContent-Length: 0\r\n\r\n";
    const Outcome got = Replay(bytes, kHttpErrorClosed, false, c.proxy, c.protocol);
    EXPECT_TRUE(got.ok);
    EXPECT_EQ(got.close, c.close);
  }
}

TEST(HttpResponseReader, BoundsLinesAndHeaderBlock) {
  struct Case {
    const char* name;
    std::string bytes;
    std::int32_t code;
  };
  const std::string longValue(kHttpMaxLineLength, 'x');
  std::string manyLines = "HTTP/1.0 200 OK\r\n";
  while (manyLines.size() <= static_cast<std::size_t>(kHttpMaxHeaderBlock)) {
    manyLines += "X-Filler: " + std::string(1000, 'y') + "\r\n";
  }
  manyLines += "\r\nbody";
  std::string blankLines(kHttpMaxHeaderBlock + 2, '\n');
  const Case cases[] = {
      {"status line over the line limit", "HTTP/1.0 200 " + longValue + "\r\n\r\n", 0},
      {"header line over the line limit", "HTTP/1.0 200 OK\r\nX: " + longValue + "\r\n\r\n", 200},
      {"header block over its limit", manyLines, 200},
      {"endless blank lines before the status", blankLines + "HTTP/1.0 200 OK\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome got = Replay(c.bytes);
    EXPECT_FALSE(got.ok);
    EXPECT_EQ(got.error, kHttpErrorTooLong);
    EXPECT_EQ(got.code, c.code);
    EXPECT_TRUE(got.document.empty() || got.document == "\r\n");
  }
  // A line of exactly the limit still passes.
  const std::string atLimit(kHttpMaxLineLength - 3, 'z');
  const Outcome fits =
      Replay("HTTP/1.0 200 OK\r\nX: " + atLimit + "\r\nContent-Length: 1\r\n\r\n!");
  EXPECT_TRUE(fits.ok);
  EXPECT_EQ(fits.document, "!");
}

TEST(HttpParseChunkSize, Table) {
  struct Case {
    const char* line;
    std::int64_t size;
  };
  // -1: not a chunk size at all (the reply then fails).
  const Case cases[] = {
      {"1a", 26},         {"1A;ext=1", 26}, {" 10 ; x", -1},
      {"10 ;x", 16},      {"ff;", 255},     {"0", 0},
      {"", -1},           {"g1", -1},       {"7fffffff", 0x7fffffff},
      {"FFFFFFFF", -1},   {"80000000", -1}, {"100000000", -1},
      {"0000000010", 16}, {"zz", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(ParseChunkSize(c.line), c.size);
  }
}

}  // namespace
}  // namespace mervo
