// The requests of delivery in pieces against scripted TLS peers: the exact
// request of each, and every answer that must not count (a wrong digest or
// length, more bytes than announced, a 200 or another range instead of the
// one asked for), with a 404 told apart as the answer of an older server.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "codec/codec.h"
#include "net/tls_openssl.h"
#include "server/delta_manifest.h"
#include "server/update_server.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/netpeers/netpeers.h"

namespace mervo {
namespace {

using Lines = std::vector<std::string>;
using Step = TPeerStep;

// Builds the raw response the scripted peer sends as it is, always ending with "Connection:
// close". With withLength false no Content-Length is written, so the body ends only when the peer
// closes. The "without a length", "by close" and "cut" cases below depend on that. For example,
// Reply("200 OK", {kOctets}, "ab") announces "Content-Length: 2" before the blank line and the
// body "ab".
std::string Reply(const std::string& status, const Lines& headers, const std::string& body,
                  bool withLength = true) {
  std::string reply = "HTTP/1.1 " + status + "\r\n";
  for (const std::string& h : headers) reply += h + "\r\n";
  // The length always matches the body passed in, so in "longer, announced" the reply announces
  // one byte more than the reference. The client has to refuse it because the announcement
  // disagrees with the reference, not because the stream is malformed.
  if (withLength) reply += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  return reply + "Connection: close\r\n\r\n" + body;
}

const std::string kOctets = "Content-Type: application/octet-stream";

// Gives the digest as 64 lowercase hex digits, the same form the references and the "patch=" field
// carry. The 32-byte buffer holds exactly one SHA-256 value.
std::string Sha256Of(const std::string& bytes) {
  unsigned char value[32];
  unsigned int length = 0;
  EVP_Digest(bytes.data(), bytes.size(), value, &length, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (unsigned int i = 0; i < length; ++i) {
    // The high nibble comes first, so a byte 0xA5 becomes "a5".
    hex += kHex[value[i] >> 4];
    hex += kHex[value[i] & 15];
  }
  return hex;
}

class DeltaClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // TLS has to be loaded before any peer or request exists. ASSERT in SetUp ends the test before
    // its body runs.
    ASSERT_TRUE(LoadOpenSsl());
    server_.Timeout = 5000;
  }

  // All three servlet URLs point at the same loopback port, so whichever request a test makes
  // reaches the one scripted peer.
  TRequestContext Context(const TLoopbackServer& peer) const {
    TRequestContext c;
    const std::string base = "https://127.0.0.1:" + peer.PortText();
    c.downloadUrl = base + "/Servlet/FileDownload";
    c.manifestUrl = base + "/Servlet/FileManifest";
    c.patchUrl = base + "/Servlet/FilePatch";
    // The version, app id and mitra id reappear as form fields in every request body. The peers
    // wait for the version text before answering.
    c.launcherVersion = "1.6.6";
    c.serverUser = "vandor";
    c.serverPassword = "40719263";
    c.caFile = DemoPkiFile("root.cer");
    c.appId = "APP";
    c.mitraId = "DEMO01";
    return c;
  }

  // Runs one request against a peer answering reply; the request as sent.
  template <typename TCall>
  TPieceStatus Run(const std::string& reply, TCall call, std::string* request = nullptr) {
    // Each peer takes one connection. It reads until the version field shows up, sends the reply
    // and closes; the close is what ends a reply without a length.
    TTlsPeer peer({}, {{Step::ReadUntil("version=1.6.6"), Step::Send(reply), Step::Close()}});
    const TPieceStatus status = call(Context(peer));
    // The request is read only after the peer has finished its one connection.
    peer.WaitFinished(1);
    if (request != nullptr) *request = peer.Received(0);
    return status;
  }

  FakeClock clock_;
  Lines log_;
  // Declared after clock_ and log_ because it takes both at construction. Members are built in
  // declaration order, so moving this line up would hand it unbuilt members.
  TUpdateServer server_{clock_, {}, [this](const std::string& l) { log_.push_back(l); }};
};

TEST_F(DeltaClientTest, ManifestIsTakenOnlyWithItsAnnouncedSizeAndDigest) {
  // A manifest with a version line and an archive line. Only its bytes matter, because the
  // reference below is taken from them.
  const std::string manifest = "MERVO-MANIFEST 1\narchive 10 " + std::string(64, 'a') + "\n";
  // The reference announces exactly this manifest's digest and length, so any other body must
  // fail, whatever its length.
  TManifestRef ref{Sha256Of(manifest), manifest.size()};
  const struct {
    const char* what;
    std::string reply;
    TPieceStatus status;
  } cases[] = {
      {"as announced", Reply("200 OK", {kOctets}, manifest), TPieceStatus::kOk},
      {"without a length", Reply("200 OK", {kOctets}, manifest, false), TPieceStatus::kOk},
      {"older server", Reply("404 Not Found", {"Content-Type: text/plain"}, "none"),
       TPieceStatus::kAbsent},
      {"another manifest",
       Reply("200 OK", {kOctets}, manifest.substr(0, 20) + "X" + manifest.substr(21)),
       TPieceStatus::kFailed},
      {"longer, announced", Reply("200 OK", {kOctets}, manifest + "x"), TPieceStatus::kFailed},
      {"longer, by close", Reply("200 OK", {kOctets}, manifest + "x", false),
       TPieceStatus::kFailed},
      {"shorter", Reply("200 OK", {kOctets}, manifest.substr(1), false), TPieceStatus::kFailed},
      {"text", Reply("200 OK", {"Content-Type: text/plain"}, manifest), TPieceStatus::kFailed},
      {"server error", Reply("500 Oops", {kOctets}, manifest), TPieceStatus::kFailed},
  };
  // bytes starts as "old" so the checks show that a failure empties the output and success
  // replaces it.
  for (const auto& c : cases) {
    std::string bytes = "old";
    std::string request;
    const TPieceStatus status = Run(
        c.reply,
        [&](const TRequestContext& context) {
          // The manifest is named by its file id, which the request sends as the "fileid" field.
          return server_.GetManifest(context, "mod1", ref, bytes);
        },
        &request);
    // In "another manifest" one byte at offset 20 is replaced, so the length still matches and
    // only the digest can catch it. Only the 404 maps to kAbsent; a 500 or a text/plain type
    // fails.
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_EQ(bytes, c.status == TPieceStatus::kOk ? manifest : "") << c.what;
    // rfind(..., 0) == 0 is a prefix test, so the request must begin with this POST line and use
    // HTTP/1.0.
    EXPECT_EQ(request.rfind("POST /Servlet/FileManifest HTTP/1.0\r\n", 0), 0u) << c.what;
    // The form fields sit right after the header's blank line, in this order: regID, mitraID,
    // version, fileid.
    EXPECT_NE(request.find("\r\n\r\nregID=APP&mitraID=DEMO01&version=1.6.6&fileid=mod1"),
              std::string::npos)
        << c.what << ": " << request;
  }
  // An announcement beyond what a manifest may be is not even asked for.
  std::string bytes;
  // The digest is the valid one, so the size one past kManifestMaxBytes is the only thing wrong
  // with this reference.
  EXPECT_EQ(server_.GetManifest({}, "", TManifestRef{ref.Sha256, kManifestMaxBytes + 1}, bytes),
            TPieceStatus::kFailed);
}

TEST_F(DeltaClientTest, PatchIsPassedOnWithinItsSizeAndCountsOnlyWithItsDigest) {
  // A 5000-byte patch whose digest and size are handed to GetPatch. Its bytes go to the writer in
  // pieces.
  const std::string patch(5000, 'p');
  const std::string sha = Sha256Of(patch);
  const struct {
    const char* what;
    std::string reply;
    TPieceStatus status;
  } cases[] = {
      {"as listed", Reply("200 OK", {kOctets}, patch), TPieceStatus::kOk},
      {"no such patch", Reply("404 Not Found", {}, ""), TPieceStatus::kAbsent},
      {"other bytes", Reply("200 OK", {kOctets}, std::string(5000, 'q')), TPieceStatus::kFailed},
      {"longer, by close", Reply("200 OK", {kOctets}, patch + "tail", false),
       TPieceStatus::kFailed},
      {"cut", Reply("200 OK", {kOctets}, patch.substr(10), false), TPieceStatus::kFailed},
  };
  // Bytes reach the writer before the digest can be judged, so a failing case may already have
  // passed some on. The only check on passed is that it never exceeds the listed size, e.g. at
  // most 5000 of the 5004 bytes in "longer, by close".
  for (const auto& c : cases) {
    std::string passed;
    std::string request;
    const TPieceStatus status = Run(
        c.reply,
        [&](const TRequestContext& context) {
          // The file id is empty here; the patch is named by its own digest in the "patch=" field
          // instead.
          return server_.GetPatch(context, "", sha, patch.size(), [&](std::string_view data) {
            passed.append(data);
            return true;
          });
        },
        &request);
    EXPECT_EQ(status, c.status) << c.what;
    EXPECT_LE(passed.size(), patch.size()) << c.what;
    EXPECT_EQ(request.rfind("POST /Servlet/FilePatch HTTP/1.0\r\n", 0), 0u) << c.what;
    EXPECT_NE(request.find("\r\n\r\nregID=APP&mitraID=DEMO01&version=1.6.6&patch=" + sha),
              std::string::npos)
        << c.what;
  }
  // A writer that refuses stops the request.
  EXPECT_EQ(Run(Reply("200 OK", {kOctets}, patch),
                [&](const TRequestContext& context) {
                  // A writer returning false fails the request even though the peer's bytes are
                  // right.
                  return server_.GetPatch(context, "", sha, patch.size(),
                                          [](std::string_view) { return false; });
                }),
            TPieceStatus::kFailed);
}

TEST_F(DeltaClientTest, RangeCountsOnlyAsExactlyTheRangeAskedFor) {
  const std::string archive(100, 'z');
  // substr(10, 21) is 21 bytes. HTTP ranges include both ends, so "10-30" also covers 30 - 10 + 1
  // = 21 bytes.
  const std::string part = archive.substr(10, 21);  // bytes 10..30
  const std::string filename = "Filename: app.zip";
  const struct {
    const char* what;
    std::string reply;
    TPieceStatus status;
  } cases[] = {
      {"exact",
       Reply("206 Partial Content", {kOctets, filename, "Content-Range: bytes 10-30/100"}, part),
       TPieceStatus::kOk},
      {"whole archive instead", Reply("200 OK", {kOctets, filename}, archive),
       TPieceStatus::kFailed},
      {"another start",
       Reply("206 Partial Content", {kOctets, "Content-Range: bytes 11-31/100"}, part),
       TPieceStatus::kFailed},
      {"another end",
       Reply("206 Partial Content", {kOctets, "Content-Range: bytes 10-31/100"}, part + "z"),
       TPieceStatus::kFailed},
      {"another total",
       Reply("206 Partial Content", {kOctets, "Content-Range: bytes 10-30/101"}, part),
       TPieceStatus::kFailed},
      {"unknown total",
       Reply("206 Partial Content", {kOctets, "Content-Range: bytes 10-30/*"}, part),
       TPieceStatus::kFailed},
      {"no Content-Range", Reply("206 Partial Content", {kOctets}, part), TPieceStatus::kFailed},
      {"more than the range",
       Reply("206 Partial Content", {kOctets, "Content-Range: bytes 10-30/100"}, part + "zz",
             false),
       TPieceStatus::kFailed},
      {"cut",
       Reply("206 Partial Content", {kOctets, "Content-Range: bytes 10-30/100"}, part.substr(1),
             false),
       TPieceStatus::kFailed},
      {"not satisfiable", Reply("416 Range Not Satisfiable", {}, ""), TPieceStatus::kFailed},
      {"no such record", Reply("404 Not Found", {}, ""), TPieceStatus::kAbsent},
  };
  // Only a 206 whose Content-Range names exactly 10-30 of a total of 100 counts. A whole-archive
  // 200, a "*" total or a missing header fails, and so does a 416. Only a 404 gives kAbsent.
  for (const auto& c : cases) {
    std::string passed;
    std::string request;
    const TPieceStatus status = Run(
        c.reply,
        [&](const TRequestContext& context) {
          // The first and last offsets are inclusive, and the archive's total size is passed so
          // the reply's Content-Range total can be compared with it.
          return server_.GetRange(context, "mod1", 10, 30, archive.size(),
                                  [&](std::string_view data) {
                                    passed.append(data);
                                    return true;
                                  });
        },
        &request);
    EXPECT_EQ(status, c.status) << c.what;
    // The bytes are compared only on success, since a failing case may have handed part of them to
    // the writer before failing.
    if (status == TPieceStatus::kOk) {
      EXPECT_EQ(passed, part) << c.what;
    }
    EXPECT_LE(passed.size(), part.size()) << c.what;
    EXPECT_EQ(request.rfind("POST /Servlet/FileDownload HTTP/1.0\r\n", 0), 0u) << c.what;
    EXPECT_NE(request.find("\r\nRange: bytes=10-30\r\n"), std::string::npos) << c.what;
  }
  // A range outside the archive is never asked for.
  EXPECT_EQ(server_.GetRange({}, "", 10, 100, 100, {}), TPieceStatus::kFailed);
  EXPECT_EQ(server_.GetRange({}, "", 10, 9, 100, {}), TPieceStatus::kFailed);
}

}  // namespace
}  // namespace mervo
