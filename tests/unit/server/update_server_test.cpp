// TUpdateServer against scripted TLS peers on 127.0.0.1: the exact requests,
// the registration result table, GetConfig's content-type and error-box rules,
// ParseConfig over the wire, and GetFile's file handling (temporary file,
// server file names, replacing an older archive, refusing paths).
#include "server/update_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "codec/codec.h"
#include "net/tls_openssl.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/netpeers/netpeers.h"
#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

using TempDir = test::TTempDir;
using Lines = std::vector<std::string>;
using Step = TPeerStep;
using Names = std::set<std::string>;

const char* const kAppId = "{0A1B2C3D-0000-4000-8000-00000000ABCD}";
// kAppId as form-encoded in a body, with the braces as %7B and %7D.
const char* const kEncodedAppId = "%7B0A1B2C3D-0000-4000-8000-00000000ABCD%7D";

// Content-Length always matches the body, so rows that need a cut-off reply write the raw text
// themselves.
std::string HttpReply(const std::string& status, const Lines& headers, const std::string& body) {
  std::string reply = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& h : headers) reply += h + "\r\n";
  return reply + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string TextReply(const std::string& status, const std::string& body) {
  return HttpReply(status, {"Content-Type: text/plain; charset=UTF-8"}, body);
}

// Reads the request up to the end of its body, answers, closes.
TPeerScript Answer(const std::string& bodyEnd, const std::string& reply) {
  // The peer reads until the last bytes of the expected body have arrived before it replies, so
  // the whole request is recorded.
  return {Step::ReadUntil(bodyEnd), Step::Send(reply), Step::Close()};
}

// The request exactly as the launcher sends it.
std::string ExpectedRequest(const std::string& path, const std::string& port,
                            const std::string& body) {
  // The whole request is compared byte for byte: an HTTP/1.0 POST with keep-alive headers and
  // Basic credentials built from the context's user and password.
  return "POST " + path + " HTTP/1.0\r\nHost: 127.0.0.1:" + port + "\r\nAuthorization: Basic " +
         Base64Encode("vandor:40719263") +
         "\r\nKeep-Alive: 300\r\nConnection: keep-alive\r\n"
         "User-Agent: Mozilla/4.0 (compatible; Mervo Startup)\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body;
}

std::string BodyOf(const std::string& request) {
  const std::size_t end = request.find("\r\n\r\n");
  // Everything after the blank line that ends the headers, or empty when there is none.
  return end == std::string::npos ? std::string() : request.substr(end + 4);
}

class UpdateServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(LoadOpenSsl());
    // Five seconds is the default here. Tables with silent peers lower it so each row ends
    // quickly.
    server_.Timeout = 5000;
  }

  TRequestContext Context(const TLoopbackServer& peer) const {
    TRequestContext c;
    // All three servlet URLs point at the one scripted peer, and the demo root in caFile verifies
    // the default peer certificate.
    const std::string base = "https://127.0.0.1:" + peer.PortText();
    c.registerUrl = base + "/Servlet/RegisterApp";
    c.configUrl = base + "/Servlet/FileConfig";
    c.downloadUrl = base + "/Servlet/FileDownload";
    c.launcherVersion = "1.6.6";
    c.serverUser = "vandor";
    c.serverPassword = "40719263";
    c.caFile = DemoPkiFile("root.cer");
    c.appId = kAppId;
    c.mitraId = "DEMO01";
    return c;
  }

  FakeClock clock_;
  Lines log_;
  Lines boxes_;
  // Declared after clock_, log_ and boxes_, so these already exist when the server is built
  // (members are set up in declaration order). The first hook collects message boxes and the
  // second collects log lines.
  TUpdateServer server_{clock_, [this](const std::string& t) { boxes_.push_back(t); },
                        [this](const std::string& l) { log_.push_back(l); }};
};

// --- Register ---------------------------------------------------------------

const std::string kFullPairs =
    "mitraID=DEMO01&TID=10000001&MID=000000000000001&regDate=05/12/2026&"
    "mitraName=Toko Demo&mitraAddr=Jl. Contoh No. 1, Jakarta&invNo=INV-0001";

TEST_F(UpdateServerTest, RegisterSendsTheFormAndReadsTheSixValues) {
  TTlsPeer peer({}, {Answer("version=1.6.6", TextReply("200 OK", kFullPairs + "\r\n"))});
  TRegistrationReply reply;
  reply.serverMessage = "old";
  // Success is 0, and a successful registration empties serverMessage.
  EXPECT_EQ(server_.Register(Context(peer), "DEMO01", "kasir 1", reply), 0);
  ASSERT_TRUE(peer.WaitFinished(1));
  EXPECT_EQ(peer.Received(0),
            ExpectedRequest("/Servlet/RegisterApp", peer.PortText(),
                            std::string("regID=") + kEncodedAppId +
                                "&mitraID=DEMO01&userID=kasir%201&version=1.6.6"));
  EXPECT_EQ(reply.tid, "10000001");
  EXPECT_EQ(reply.mid, "000000000000001");
  EXPECT_EQ(reply.regDate, "05/12/2026");
  EXPECT_EQ(reply.mitraName, "Toko Demo");
  EXPECT_EQ(reply.mitraAddr, "Jl. Contoh No. 1, Jakarta");
  EXPECT_EQ(reply.invNo, "INV-0001");
  EXPECT_EQ(reply.serverMessage, "");
  // The request's own line, then the client's and the TLS plug-in's.
  EXPECT_EQ(log_, (Lines{"Register", "* SSL is required ", "SSL CONNECT : 1",
                         "SSL CONNECT [verifiy cert] : 0"}));
  // The default peer certificate passes verification against the demo root.
  EXPECT_TRUE(peer.Handshake(0).ok);
}

TEST_F(UpdateServerTest, RegisterResultTable) {
  struct Case {
    const char* what;
    TPeerScript script;
    int result;
    const char* tid;  // "old" = untouched
    const char* mid;
    const char* invNo;
    const char* message;
  };
  const std::string end = "version=1.6.6";
  // Only the first reply line is read. The partner echo must match "DEMO01" with case, though the
  // name "mitraID" may come in any case. Values are copied in turn, and the first empty one stops
  // with 200: with no MID, TID is kept, MID becomes empty and invNo stays "old". A 2xx status
  // other than 200 turns the body into the message, with each line ending in CR LF. Other statuses
  // keep no message. A body cut off or a connection failure gives 200 or -1 with nothing stored.
  const Case cases[] = {
      {"second line ignored",
       Answer(end, TextReply("200 OK", kFullPairs + "\r\nTID=evil&MID=evil\r\n")), 0, "10000001",
       "000000000000001", "INV-0001", ""},
      {"LF line end", Answer(end, TextReply("200 OK", kFullPairs + "\n")), 0, "10000001",
       "000000000000001", "INV-0001", ""},
      {"other partner", Answer(end, TextReply("200 OK", "mitraID=DEMO02" + kFullPairs.substr(14))),
       200, "old", "old", "old", ""},
      {"same partner in other letters",
       Answer(end, TextReply("200 OK", "mitraID=demo01" + kFullPairs.substr(14))), 200, "old",
       "old", "old", ""},
      {"name of the echo in other letters counts",
       Answer(end, TextReply("200 OK", "MITRAID=DEMO01" + kFullPairs.substr(14))), 0, "10000001",
       "000000000000001", "INV-0001", ""},
      {"no MID",
       Answer(end, TextReply("200 OK",
                             "mitraID=DEMO01&TID=10000001&regDate=05/12/2026&"
                             "mitraName=A&mitraAddr=B&invNo=C")),
       200, "10000001", "", "old", ""},
      {"empty invNo", Answer(end, TextReply("200 OK", kFullPairs.substr(0, kFullPairs.size() - 8))),
       200, "10000001", "000000000000001", "", ""},
      {"empty body", Answer(end, TextReply("200 OK", "")), 200, "old", "old", "old", ""},
      {"declined with a message",
       Answer(end, TextReply("250 Internal Server Error", "Mitra ID tidak terdaftar.\r\n")), 250,
       "old", "old", "old", "Mitra ID tidak terdaftar.\r\n"},
      {"declined, message lines get CR LF",
       Answer(end, TextReply("299 Whatever", "baris 1\nbaris 2")), 299, "old", "old", "old",
       "baris 1\r\nbaris 2\r\n"},
      {"declined without a body", Answer(end, TextReply("250 Internal Server Error", "")), 250,
       "old", "old", "old", ""},
      {"refused with a body is no message",
       Answer(end, TextReply("401 Unauthorized", "Authentication required\r\n")), 401, "old", "old",
       "old", ""},
      {"server error", Answer(end, TextReply("500 Internal Server Error", "x")), 500, "old", "old",
       "old", ""},
      {"200 with pairs but a cut-off body",
       Answer(end, "HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + kFullPairs), 200, "old",
       "old", "old", ""},
      {"closed before the status line",
       {Step::ReadUntil(end), Step::Close()},
       -1,
       "old",
       "old",
       "old",
       ""},
      {"reset before the status line",
       {Step::ReadUntil(end), Step::Reset()},
       -1,
       "old",
       "old",
       "old",
       ""},
      {"silent past the time-out",
       {Step::ReadUntil(end), Step::Hold()},
       -1,
       "old",
       "old",
       "old",
       ""},
  };
  // Shorter than the default so the silent row ends in under a second.
  server_.Timeout = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TTlsPeer peer({}, {c.script});
    // Every field starts as "old", so a field the call left alone stays visible.
    TRegistrationReply reply{"old", "old", "old", "old", "old", "old", "old"};
    EXPECT_EQ(server_.Register(Context(peer), "DEMO01", "U1", reply), c.result);
    EXPECT_EQ(reply.tid, c.tid);
    EXPECT_EQ(reply.mid, c.mid);
    EXPECT_EQ(reply.invNo, c.invNo);
    EXPECT_EQ(reply.serverMessage, c.message);
    // Each row's peer is stopped before the next row starts its own.
    peer.Stop();
  }
}

TEST_F(UpdateServerTest, RegisterWithoutConnectionGives500AndLogsWhy) {
  // A server whose certificate the CA file does not vouch for.
  TTlsPeerOptions untrusted;
  untrusted.certFile = TestPkiFile("untrusted-server.cer");
  untrusted.keyFile = TestPkiFile("untrusted-server.key");
  TTlsPeer peer(untrusted, {{Step::Hold()}});
  TRegistrationReply reply{"old", "old", "old", "old", "old", "old", "old"};
  // A failed TLS connection is reported as 500 and leaves the reply untouched.
  EXPECT_EQ(server_.Register(Context(peer), "DEMO01", "U1", reply), 500);
  EXPECT_EQ(reply.tid, "old");
  EXPECT_EQ(reply.serverMessage, "");
  // The verification failure reaches the log through both hooks.
  EXPECT_EQ(log_, (Lines{"Register", "* SSL is required ", "SSL CONNECT : -1",
                         "* SSL connect error : 10091 error:0A000086:SSL routines::certificate "
                         "verify failed"}));
}

TEST_F(UpdateServerTest, RegisterKeepsAPastedUserIdInsideItsParameter) {
  TTlsPeer peer({}, {Answer("version=1.6.6", TextReply("200 OK", kFullPairs))});
  TRegistrationReply reply;
  EXPECT_EQ(server_.Register(Context(peer), "DEMO01", "a&mitraID=X", reply), 0);
  ASSERT_TRUE(peer.WaitFinished(1));
  // The pasted '&' and '=' stay encoded inside userID, so no second mitraID reaches the server.
  EXPECT_EQ(BodyOf(peer.Received(0)), std::string("regID=") + kEncodedAppId +
                                          "&mitraID=DEMO01&userID=a%26mitraID%3DX&version=1.6.6");
}

TEST_F(UpdateServerTest, RegisterThroughTheProxyWithItsCredentials) {
  TTlsPeer peer({}, {Answer("version=1.6.6", TextReply("200 OK", kFullPairs))});
  TConnectProxy proxy;
  TRequestContext context = Context(peer);
  context.proxyHost = "127.0.0.1";
  context.proxyPort = proxy.PortText();
  context.proxyUser = "puser";
  context.proxyPassword = "ppass";
  TRegistrationReply reply;
  EXPECT_EQ(server_.Register(context, "DEMO01", "U1", reply), 0);
  // The proxy sees a CONNECT to the peer's address with the proxy credentials in Basic form. TLS
  // then runs through the tunnel to the peer.
  EXPECT_EQ(proxy.Request(0), "CONNECT 127.0.0.1:" + peer.PortText() +
                                  " HTTP/1.0\r\nProxy-Authorization: Basic " +
                                  Base64Encode("puser:ppass") + "\r\n\r\n");
  EXPECT_EQ(reply.tid, "10000001");
}

// --- GetConfig and ParseConfig ------------------------------------------------

const std::string kConfig =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n<status>0</status>\n"
    "<appmain><version>2.0.0</version><date>05/12/2026</date><size>4096</size>"
    "<hash>abc</hash></appmain>\n"
    "<appmodule><id>REPORT</id><name>Laporan Harian</name><version>1.0.0</version>"
    "<date>01/12/2025</date><size>203</size><hash>def</hash></appmodule>\n</response>\n";

TEST_F(UpdateServerTest, GetConfigTable) {
  struct Case {
    const char* what;
    std::string reply;
    bool ok;
    Lines boxes;
  };
  // The content type must be exactly "text/xml", in lower case, though parameters may follow it. A
  // message box appears only for a declined 250 reply with a body, never for 404 or for a 200
  // reply of the wrong type. A document root exists only after success.
  const Case cases[] = {
      {"text/xml", HttpReply("200 OK", {"Content-Type: text/xml"}, kConfig), true, {}},
      {"text/xml with parameters",
       HttpReply("200 OK", {"Content-Type: text/xml; charset=UTF-8"}, kConfig),
       true,
       {}},
      {"text/html", HttpReply("200 OK", {"Content-Type: text/html"}, kConfig), false, {}},
      {"type in other letters",
       HttpReply("200 OK", {"Content-Type: Text/XML"}, kConfig),
       false,
       {}},
      {"no content type", HttpReply("200 OK", {}, kConfig), false, {}},
      {"declined with a body",
       TextReply("250 Internal Server Error", "Mitra belum aktif.\r\n"),
       false,
       {"Mitra belum aktif.\r\n"}},
      {"declined without a body", TextReply("250 Internal Server Error", ""), false, {}},
      {"not found with a body", TextReply("404 Not Found", "Not found\r\n"), false, {}},
      {"200 text/plain body", TextReply("200 OK", "no xml\r\n"), false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hooks' vectors are shared across rows, so they are emptied first.
    boxes_.clear();
    log_.clear();
    TTlsPeer peer({}, {Answer("version=1.6.6", c.reply)});
    const IXMLDocumentPtr doc = NewXMLDocument();
    EXPECT_EQ(server_.GetConfig(Context(peer), *doc), c.ok);
    EXPECT_EQ(boxes_, c.boxes);
    EXPECT_EQ(doc->RootElement() != nullptr, c.ok);
    ASSERT_TRUE(peer.WaitFinished(1));
    EXPECT_EQ(peer.Received(0), ExpectedRequest("/Servlet/FileConfig", peer.PortText(),
                                                std::string("regID=") + kEncodedAppId +
                                                    "&mitraID=DEMO01&version=1.6.6"));
    EXPECT_EQ(log_, (Lines{"Get Config", "* SSL is required ", "SSL CONNECT : 1",
                           "SSL CONNECT [verifiy cert] : 0"}));
    peer.Stop();
  }
}

TEST_F(UpdateServerTest, GetConfigWithASilentServerFails) {
  server_.Timeout = 500;
  TTlsPeer peer({}, {{Step::ReadUntil("version=1.6.6"), Step::Hold()}});
  const IXMLDocumentPtr doc = NewXMLDocument();
  // A server that times out fails without any message box.
  EXPECT_FALSE(server_.GetConfig(Context(peer), *doc));
  EXPECT_TRUE(boxes_.empty());
}

TEST_F(UpdateServerTest, ParseConfigReadsTheReplyIntoTheWindowsDocument) {
  const std::string other =
      "<response><status>0</status><appmodule><id>X</id><name>N</name><version>v</version>"
      "<date>02/01/2026</date><size>7</size><hash>h</hash></appmodule></response>";
  // The peer serves its two scripts in order, one per connection, so the two ParseConfig calls
  // below get kConfig and then other.
  TTlsPeer peer({},
                {Answer("version=1.6.6", HttpReply("200 OK", {"Content-Type: text/xml"}, kConfig)),
                 Answer("version=1.6.6", HttpReply("200 OK", {"Content-Type: text/xml"}, other))});
  const auto rec = server_.ParseConfig(Context(peer));
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Version, "2.0.0");
  EXPECT_EQ(rec->Size, 4096);
  EXPECT_EQ(rec->Hash, "abc");
  ASSERT_EQ(rec->Modules.size(), 1u);
  EXPECT_EQ(rec->Modules[0]->Id, "REPORT");
  EXPECT_EQ(rec->Modules[0]->Name, "Laporan Harian");
  EXPECT_EQ(rec->Modules[0]->Size, 203);

  // The next check replaces the document's content.
  const auto next = server_.ParseConfig(Context(peer));
  ASSERT_NE(next, nullptr);
  EXPECT_EQ(next->Version, "");
  ASSERT_EQ(next->Modules.size(), 1u);
  EXPECT_EQ(next->Modules[0]->Id, "X");
  EXPECT_EQ(Utf16ToUtf8(server_.XmlDoc().RootElement()->NodeName()), "response");
}

TEST_F(UpdateServerTest, ParseConfigFailuresAndConversionErrors) {
  const auto xml = [](const std::string& body) {
    return HttpReply("200 OK", {"Content-Type: text/xml"}, body);
  };
  {
    // Status 1 gives no records, as does a root named "Response" instead of "response" and a reply
    // of the wrong type. A size that does not convert raises EConvertError instead of returning
    // null.
    TTlsPeer peer({}, {Answer("version=1.6.6", xml("<response><status>1</status></response>"))});
    EXPECT_EQ(server_.ParseConfig(Context(peer)), nullptr);
  }
  {
    TTlsPeer peer({}, {Answer("version=1.6.6", xml("<Response><status>0</status></Response>"))});
    EXPECT_EQ(server_.ParseConfig(Context(peer)), nullptr);
  }
  {
    TTlsPeer peer(
        {}, {Answer("version=1.6.6", HttpReply("200 OK", {"Content-Type: text/html"}, kConfig))});
    EXPECT_EQ(server_.ParseConfig(Context(peer)), nullptr);
  }
  {
    std::string bad = kConfig;
    bad.replace(bad.find("4096"), 4, "4,096");
    TTlsPeer peer({}, {Answer("version=1.6.6", xml(bad))});
    EXPECT_THROW(server_.ParseConfig(Context(peer)), EConvertError);
  }
}

// --- GetFile --------------------------------------------------------------------

std::string Download(const Lines& headers, const std::string& body,
                     const std::string& type = "application/octet-stream") {
  // The content type comes first so rows can pass a wrong one. The extra headers follow it.
  Lines all = {"Content-Type: " + type};
  all.insert(all.end(), headers.begin(), headers.end());
  return HttpReply("200 OK", all, body);
}

// The length is given explicitly because the literal holds a NUL, which would otherwise end the
// string early. The NUL and 0xFF bytes show that the archive is stored byte for byte.
const std::string kArchive = std::string("PK\3\4archive bytes\0\xFF", 20);

// GetFile into fileName: a name the outcome reports replaces it, so a
// fileName still "old" afterwards means that no name was reported.
bool Fetch(TUpdateServer& server, const TRequestContext& context, const TDownloadTarget& target,
           std::string& fileName) {
  // The empty last argument passes no progress handling.
  TDownloadOutcome outcome = server.GetFile(context, target, {});
  if (!outcome.fileName.empty()) fileName = outcome.fileName;
  return outcome.ok;
}

TEST_F(UpdateServerTest, GetFileStoresAtTheRecordsPathReplacingTheOldArchive) {
  TempDir dir;
  dir.Write("dl.zip", "older archive");
  // A partial of another record is no start for this one.
  dir.Write("dl.zip.part", "left by an earlier run");
  dir.Write("dl.zip.part.id", "fileid=OTHER\nhash=\nsize=0\n");
  const std::string body = std::string("regID=") + kEncodedAppId + "&mitraID=DEMO01&version=1.6.6";
  TTlsPeer peer({}, {Answer(body, Download({"FILENAME:  x.zip"}, kArchive))});
  std::string fileName = "old";
  EXPECT_TRUE(Fetch(server_, Context(peer), {"", "", 0, dir.Dir() + "dl.zip"}, fileName));
  EXPECT_EQ(fileName, "x.zip");
  EXPECT_EQ(dir.Read("dl.zip"), kArchive);
  EXPECT_EQ(dir.Entries(), (Names{"dl.zip"}));
  ASSERT_TRUE(peer.WaitFinished(1));
  // No fileid at all for the main application.
  EXPECT_EQ(peer.Received(0), ExpectedRequest("/Servlet/FileDownload", peer.PortText(), body));
  // The download leaves the TLS plug-in's hook unset.
  EXPECT_EQ(log_, (Lines{"Get File.", "* SSL is required "}));
}

TEST_F(UpdateServerTest, GetFileTable) {
  struct Case {
    const char* what;
    std::string fileId;
    std::string bodyTail;  // what the file ID adds to the form body
    std::string reply;     // empty = the peer stays silent
    bool ok;
    std::string fileName;  // "old" = none reported (empty)
    Names after;           // entries of the directory afterwards (besides "sub")
  };
  // A pasted file id stays encoded inside fileid. An empty body fails even though its name was
  // reported. A header without a colon reports an empty name, and path-like names are refused. A
  // wrong content type or an error status reports no name. A cut-off reply keeps the partial file
  // and its .part.id beside it. A silent peer fails after the time-out.
  const Case cases[] = {
      {"module",
       "REPORT",
       "&fileid=REPORT",
       Download({"Filename: report-1.0.0.zip"}, kArchive),
       true,
       "report-1.0.0.zip",
       {"dl.zip"}},
      {"pasted module ID",
       "a&mitraID=X",
       "&fileid=a%26mitraID%3DX",
       Download({"Filename: a.zip"}, kArchive),
       true,
       "a.zip",
       {"dl.zip"}},
      {"zero-length body", "", "", Download({"Filename: x.zip"}, ""), false, "x.zip", {}},
      {"no file name header", "", "", Download({}, kArchive), false, "old", {}},
      {"header without colon", "", "", Download({"Filename x.zip"}, kArchive), false, "", {}},
      {"parent directory",
       "",
       "",
       Download({"Filename: ../x.zip"}, kArchive),
       false,
       "../x.zip",
       {}},
      {"subdirectory", "", "", Download({"Filename: sub/b.zip"}, kArchive), false, "sub/b.zip", {}},
      {"absolute path",
       "",
       "",
       Download({"Filename: /tmp/b.zip"}, kArchive),
       false,
       "/tmp/b.zip",
       {}},
      {"backslash", "", "", Download({"Filename: ..\\x.zip"}, kArchive), false, "..\\x.zip", {}},
      {"dot dot", "", "", Download({"Filename: .."}, kArchive), false, "..", {}},
      {"wrong content type",
       "",
       "",
       Download({"Filename: x.zip"}, kArchive, "application/zip"),
       false,
       "old",
       {}},
      {"server error",
       "",
       "",
       TextReply("500 Internal Server Error", "Archive not available\r\n"),
       false,
       "old",
       {}},
      {"cut off",
       "",
       "",
       "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nFilename: x.zip\r\n"
       "Content-Length: 100\r\n\r\nPK",
       false,
       "x.zip",
       {"dl.zip.part", "dl.zip.part.id"}},
      {"silent", "", "", "", false, "old", {}},
  };
  // Short enough that the silent row fails quickly.
  server_.Timeout = 700;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new tree for every row, with patch/sub inside patch, so any file written outside patch or
    // into sub shows up in Entries.
    TempDir top;
    std::filesystem::create_directory(top.path() / "patch");
    std::filesystem::create_directory(top.path() / "patch" / "sub");
    const std::string patchDir = top.Dir() + "patch/";
    std::string body = std::string("regID=") + kEncodedAppId + "&mitraID=DEMO01&version=1.6.6";
    body += c.bodyTail;
    // An empty reply means the peer reads the request and then never answers.
    TTlsPeer peer({}, {c.reply.empty() ? TPeerScript{Step::ReadUntil(body), Step::Hold()}
                                       : Answer(body, c.reply)});
    log_.clear();
    const TDownloadOutcome outcome =
        server_.GetFile(Context(peer), {c.fileId, "", 0, patchDir + "dl.zip"}, {});
    EXPECT_EQ(outcome.ok, c.ok);
    EXPECT_EQ(outcome.fileName, c.fileName == "old" ? "" : c.fileName);
    // The peer is stopped before its request is read, so the recorded bytes are final.
    peer.Stop();
    EXPECT_EQ(BodyOf(peer.Received(0)), body);
    // Nothing beside the archive, and nothing at all outside the directory.
    Names expected = {"patch", "patch/sub"};
    for (const std::string& name : c.after) expected.insert("patch/" + name);
    EXPECT_EQ(top.Entries(), expected);
    if (c.after.count("dl.zip") != 0) {
      EXPECT_EQ(top.Read("patch/dl.zip"), kArchive);
    }
    // A download cut off keeps what arrived, for the next start to resume.
    if (c.after.count("dl.zip.part") != 0) {
      EXPECT_EQ(top.Read("patch/dl.zip.part"), "PK");
    }
    // An acceptable name that came with no archive is no refused name.
    const bool refused = !c.ok && c.fileName != "old" && c.fileName != "x.zip";
    // A failed download says why in the log.
    if (c.ok) {
      // A success logs exactly two lines, the request line and the TLS line before the download.
      EXPECT_EQ(log_.size(), 2u) << ::testing::PrintToString(log_);
    } else {
      EXPECT_EQ(log_.back().rfind(refused ? "Get File: refused file name [" : "Get File: no ", 0),
                0u)
          << ::testing::PrintToString(log_);
    }
  }
}

TEST_F(UpdateServerTest, GetFileWithoutTheDirectoryRaisesBeforeAnyTraffic) {
  TempDir dir;
  TTlsPeer peer({}, {{Step::Hold()}});
  std::string fileName = "old";
  // A missing target directory raises before connecting. The peer sees no connection, no name is
  // reported, and only the request's own line is logged.
  EXPECT_THROW(Fetch(server_, Context(peer), {"", "", 0, dir.Dir() + "missing/dl.zip"}, fileName),
               EDownloadFileError);
  EXPECT_EQ(peer.Connections(), 0u);
  EXPECT_EQ(fileName, "old");
  EXPECT_EQ(log_, (Lines{"Get File."}));
}

TEST_F(UpdateServerTest, GetFileRenameFailureRaisesAndRemovesTheTemporaryFile) {
  TempDir dir;
  // A non-empty directory at the archive's path cannot be replaced.
  std::filesystem::create_directory(dir.path() / "dl.zip");
  dir.Write("dl.zip/keep", "k");
  TTlsPeer peer({}, {Answer("version=1.6.6", Download({"Filename: x.zip"}, kArchive))});
  std::string fileName;
  EXPECT_THROW(Fetch(server_, Context(peer), {"", "", 0, dir.Dir() + "dl.zip"}, fileName),
               EDownloadFileError);
  // After the throw, the temporary file is gone and the directory is untouched.
  EXPECT_EQ(dir.Entries(), (Names{"dl.zip", "dl.zip/keep"}));
}

}  // namespace
}  // namespace mervo
