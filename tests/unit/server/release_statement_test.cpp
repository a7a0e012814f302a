// Signed release statements: the format and its bounds, the envelope, the
// Ed25519 check against the compiled-in keys, expiry, serial and the records
// of a configuration reply.
#include "server/release_statement.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <memory>
#include <string>

#include "codec/codec.h"
#include "codec/datetime.h"
#include "mervo/config.h"

namespace mervo {
namespace {

// A throw-away Ed25519 key that signs like the release tool does.
class TestKey {
 public:
  // Each instance makes a fresh Ed25519 pair through an OpenSSL key-generation context, so two
  // TestKey objects in one test never share a key. The raw public half is then copied into pub_,
  // with length passed in as the room pub_ offers.
  TestKey() {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr);
    EVP_PKEY_keygen_init(ctx);
    EVP_PKEY_keygen(ctx, &pkey_);
    EVP_PKEY_CTX_free(ctx);
    std::size_t length = pub_.size();
    EVP_PKEY_get_raw_public_key(pkey_, pub_.data(), &length);
  }
  // The destructor frees pkey_, so copying is deleted: two copies would both free the same key.
  ~TestKey() { EVP_PKEY_free(pkey_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const TReleaseKey& Public() const { return pub_; }
  // Ed25519 hashes internally and signs in one pass, which is why the init call gets no digest and
  // the one-shot EVP_DigestSign is used instead of update and final calls; the signature always
  // fills 64 bytes.
  std::array<unsigned char, 64> Sign(std::string_view message) const {
    std::array<unsigned char, 64> sig{};
    std::size_t length = sig.size();
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey_);
    EVP_DigestSign(ctx, sig.data(), &length, reinterpret_cast<const unsigned char*>(message.data()),
                   message.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }
  // The signed file of statement text, naming this key.
  std::string SignedFile(std::string_view text) const {
    // The envelope names this key's public half next to a signature over exactly text, which is
    // the shape the checks below expect from a release file.
    return FormatSignedRelease(text, pub_, Sign(text));
  }

 private:
  EVP_PKEY* pkey_ = nullptr;
  TReleaseKey pub_{};
};

constexpr std::int64_t kIssued = 1798761600;   // 2027-01-01T00:00:00Z
constexpr std::int64_t kExpires = 1801440000;  // 2027-02-01T00:00:00Z
// Three digests of 64 lower-case hex digits, each built from a different digit, so any swap
// between main archive, module archive and manifest digest shows up in a comparison.
const std::string kMainSha(64, 'a');
const std::string kReportSha(64, 'b');
const std::string kManifestSha(64, 'c');

// Builds the statement most tests sign: a main record with an empty id and a manifest digest, plus
// module REPORT whose version holds a space and which has no manifest digest (empty string).
// Serial defaults to 7, so callers can make other serials.
TReleaseStatement Statement(std::uint64_t serial = 7) {
  TReleaseStatement s;
  s.Product = std::string(kReleaseProduct);
  s.Serial = serial;
  s.Issued = kIssued;
  s.Expires = kExpires;
  s.Main = {"", "2.0.1", "05/12/2026", 1048576, kMainSha, kManifestSha};
  s.Modules.push_back({"REPORT", "1.0 beta", "01/12/2025", 200, kReportSha, ""});
  return s;
}

// Only the date fields are filled, so record dates can be written as year, month, day and compared
// against the statement's dd/mm/yyyy text.
TDateTime Day(int year, int month, int day) {
  TSystemTime t;
  t.year = year;
  t.month = month;
  t.day = day;
  return EncodeDateTime(t);
}

// The records a configuration reply for Statement() gives.
std::unique_ptr<TAppRec> Records() {
  auto rec = std::make_unique<TAppRec>();
  rec->Version = "2.0.1";
  rec->Date = Day(2026, 12, 5);
  rec->Size = 1048576;
  rec->Hash = "sha256:" + kMainSha;
  auto module = std::make_unique<TModuleRec>();
  module->Id = "REPORT";
  module->Name = "Laporan";
  module->Version = "1.0 beta";
  module->Date = Day(2025, 12, 1);
  module->Size = 200;
  module->Hash = "sha256:" + kReportSha;
  rec->Modules.push_back(std::move(module));
  return rec;
}

TEST(ReleaseStatement, FormatsAndReadsBackExactly) {
  TReleaseStatement s = Statement();
  // This extra module has a '%' in its id, and a version with a space, a two-byte UTF-8 letter and
  // a '%'. It is dated on a leap day and has size 0. In the expected text these bytes come out as
  // upper-case %XX escapes, so "X%1" is written "X%251". An empty manifest digest is written as
  // "-".
  s.Modules.push_back({"X%1", "v 1 \xC3\x9C%", "29/02/2024", 0, kReportSha, kManifestSha});
  const std::string text = FormatReleaseStatement(s);
  EXPECT_EQ(text,
            "MERVO-RELEASE 1\n"
            "product mervo-startup\n"
            "serial 7\n"
            "issued 2027-01-01T00:00:00Z\n"
            "expires 2027-02-01T00:00:00Z\n"
            "main 2.0.1 05/12/2026 1048576 " +
                kMainSha + " " + kManifestSha +
                "\n"
                "module REPORT 1.0%20beta 01/12/2025 200 " +
                kReportSha +
                " -\n"
                "module X%251 v%201%20%C3%9C%25 29/02/2024 0 " +
                kReportSha + " " + kManifestSha + "\n");
  TReleaseStatement back;
  std::string error;
  ASSERT_TRUE(ParseReleaseStatement(text, &back, &error)) << error;
  // Equality with s shows that parsing undoes every escape and turns "-" back into an empty
  // digest.
  EXPECT_EQ(back, s);
}

TEST(ReleaseStatement, RefusesAnythingOutsideTheFormat) {
  // head is exactly the five fixed opening lines. head.substr(16) drops "MERVO-RELEASE 1\n", which
  // is 16 bytes, so some rows can put a different first line in front.
  const std::string head =
      "MERVO-RELEASE 1\nproduct mervo-startup\nserial 7\nissued 2027-01-01T00:00:00Z\n"
      "expires 2027-02-01T00:00:00Z\n";
  const std::string main = "main 2.0.1 05/12/2026 10 " + kMainSha + " -\n";
  // The tail of a module line after its id, so "module A" + mod is one whole line.
  const std::string mod = " 1.0 01/12/2025 10 " + kReportSha + " -\n";
  std::string manyModules = head + main;
  for (int i = 0; i < 256; ++i) manyModules += "module M" + std::to_string(i) + mod;
  // Rows worth noting: serial 0, a leading zero, a doubled space and 2^64 are all refused, as are
  // 29 February in a non-leap year and hour 24. An expiry equal to the issue time counts as
  // expiring before it. Module ids "A" and "a" count as the same id. In a version, "%2a", "%2A",
  // "%00" and a cut-off "%2" are all refused. Sizes with a leading zero, with the value 2^63 or
  // with a sign are refused. Digests in capitals are refused. Any single line over 1024 bytes is
  // refused, and so is a whole text over 65536 bytes.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "does not end with a line break"},
      {head + main.substr(0, main.size() - 1), "does not end with a line break"},
      {"MERVO-RELEASE 2\n" + head.substr(16) + main, "line 1: expected \"MERVO-RELEASE 1\""},
      {"MERVO-RELEASE 1\r\n" + head.substr(16) + main, "line 1:"},
      {head, "no main record"},
      {"MERVO-RELEASE 1\nproduct mervo-startup\n", "ends after line 2"},
      {"MERVO-RELEASE 1\nproduct mervo-startup\nserial 0\n", "line 3: expected \"serial N\""},
      {"MERVO-RELEASE 1\nproduct mervo-startup\nserial 18446744073709551616\n", "line 3:"},
      {"MERVO-RELEASE 1\nproduct mervo-startup\nserial 07\n", "line 3:"},
      {"MERVO-RELEASE 1\nproduct mervo-startup\nserial  7\n", "line 3:"},
      {"MERVO-RELEASE 1\nproduct mervo-startup\nserial 7\nissued 2027-02-29T00:00:00Z\n",
       "line 4:"},
      {"MERVO-RELEASE 1\nproduct mervo-startup\nserial 7\nissued 2027-01-01T24:00:00Z\n",
       "line 4:"},
      {"MERVO-RELEASE 1\nproduct mervo-startup\nserial 7\nissued 2027-01-01T00:00:00Z\n"
       "expires 2027-01-01T00:00:00Z\n",
       "line 5: expires before it was issued"},
      {head + main + "main 2.0.1 05/12/2026 10 " + kMainSha + " -\n", "line 7: a second main"},
      {head + "module A" + mod + main, "line 6: a module before the main record"},
      {head + main + "module A" + mod + "module a" + mod, "line 8: module \"a\" listed twice"},
      {head + main + "extra 1\n", "line 7: unknown line \"extra\""},
      {head + main + "\n", "line 7: unknown line"},
      {head + "main 2.0.1 05/12/2026 10 " + kMainSha + "\n", "expected VERSION DATE SIZE"},
      {head + "main 2.0.1  05/12/2026 10 " + kMainSha + " -\n", "expected VERSION DATE SIZE"},
      {head + "main %2a 05/12/2026 10 " + kMainSha + " -\n", "version is not"},
      {head + "main %2A 05/12/2026 10 " + kMainSha + " -\n", "version is not"},
      {head + "main %00 05/12/2026 10 " + kMainSha + " -\n", "version is not"},
      {head + "main 1%2 05/12/2026 10 " + kMainSha + " -\n", "version is not"},
      {head + "main 1 31/11/2026 10 " + kMainSha + " -\n", "date is not a real date"},
      {head + "main 1 5/12/2026 10 " + kMainSha + " -\n", "date is not"},
      {head + "main 1 05/12/2026 010 " + kMainSha + " -\n", "size is not"},
      {head + "main 1 05/12/2026 9223372036854775808 " + kMainSha + " -\n", "size is not"},
      {head + "main 1 05/12/2026 -1 " + kMainSha + " -\n", "size is not"},
      {head + "main 1 05/12/2026 10 " + std::string(64, 'A') + " -\n", "archive digest"},
      {head + "main 1 05/12/2026 10 " + kMainSha.substr(1) + " -\n", "archive digest"},
      {head + "main 1 05/12/2026 10 " + kMainSha + " " + std::string(64, 'C') + "\n",
       "manifest digest"},
      {head + main + "module " + mod, "module id is not"},
      {head + main + "module A" + std::string(1000, 'x') + mod, "longer than 1024 bytes"},
      {manyModules, "line 262: more than 256 records"},
      {head + main + std::string(64 * 1024, '#') + "\n", "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    TReleaseStatement s;
    std::string error;
    // Some texts reach 64 KiB, so only their first 300 bytes go into a failure message.
    EXPECT_FALSE(ParseReleaseStatement(c.text, &s, &error)) << c.text.substr(0, 300);
    EXPECT_NE(error.find(c.error), std::string::npos) << error << "\n  expected: " << c.error;
  }
  // 255 modules are the most.
  std::string most = head + main;
  // The same layout with one module fewer: main plus 255 modules is 256 records, the most
  // accepted.
  for (int i = 0; i < 255; ++i) most += "module M" + std::to_string(i) + mod;
  TReleaseStatement s;
  std::string error;
  EXPECT_TRUE(ParseReleaseStatement(most, &s, &error)) << error;
  EXPECT_EQ(s.Modules.size(), 255u);
}

TEST(SignedRelease, EnvelopeSplitsAtTheLastLine) {
  TestKey key;
  const std::string text = FormatReleaseStatement(Statement());
  const std::string file = key.SignedFile(text);
  TSignedRelease envelope;
  std::string error;
  ASSERT_TRUE(ParseSignedRelease(file, &envelope, &error)) << error;
  EXPECT_EQ(envelope.Statement, text);
  EXPECT_EQ(envelope.Key, key.Public());
  EXPECT_TRUE(VerifyEd25519(envelope.Statement, envelope.Key, envelope.Signature));

  // Everything after the statement is the final signature line, with its newline.
  const std::string sigLine = file.substr(text.size());
  std::string upper = sigLine;
  // "signature ed25519 " is 18 bytes long, so starting at index 18 only the hex fields are
  // upper-cased and the keyword stays as it is.
  for (std::size_t i = 18; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  // Rows cover a signature line with no statement before it, a missing final newline, and an empty
  // line after the signature (so the last line is no longer the signature). They also cover text
  // with no signature line, upper-case hex, hex shortened by two digits and an extra field. The
  // size row pads with newlines so the whole file is exactly one byte over kSignedReleaseMaxBytes.
  const struct {
    std::string file;
    const char* error;
  } cases[] = {
      {sigLine, "no statement before its signature line"},
      {file.substr(0, file.size() - 1), "does not end with a line break"},
      {file + "\n", "does not end with a \"signature ed25519\" line"},
      {text, "does not end with a \"signature ed25519\" line"},
      {text + upper, "lower-case hex"},
      {text + sigLine.substr(0, sigLine.size() - 3) + "\n", "lower-case hex"},
      {text + sigLine.substr(0, sigLine.size() - 1) + " 00\n", "lower-case hex"},
      {std::string(kSignedReleaseMaxBytes - sigLine.size() + 1, '\n') + sigLine,
       "larger than 65536 bytes"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(ParseSignedRelease(c.file, &envelope, &error)) << c.file.substr(0, 200);
    EXPECT_NE(error.find(c.error), std::string::npos) << error << "\n  expected: " << c.error;
  }
}

TEST(SignedRelease, ElementTextIsStrictBase64) {
  std::string file, error;
  // Spaces, CR and LF around and between the four-character groups are skipped, so this decodes
  // like "TWVydm8=".
  ASSERT_TRUE(DecodeSignedReleaseText(" TWVy\r\ndm8=\n ", &file, &error)) << error;
  EXPECT_EQ(file, "Mervo");
  // Refused: empty input, a length that is not a multiple of four, a character outside the
  // alphabet, '=' followed by digits, padding only, and three padding characters. Input over
  // kSignedReleaseMaxElementBytes is refused too.
  const struct {
    std::string text;
    const char* error;
  } cases[] = {
      {"", "not whole Base64"},
      {"TWVyd", "not whole Base64"},
      {"TWVy*m8=", "is not Base64"},
      {"TW=ydm8=", "digits after its padding"},
      {"====", "not whole Base64"},
      {"TWVyd===", "not whole Base64"},
      {std::string(kSignedReleaseMaxElementBytes + 1, 'A'), "longer than"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeSignedReleaseText(c.text, &file, &error)) << c.text.substr(0, 40);
    EXPECT_NE(error.find(c.error), std::string::npos) << error << "\n  expected: " << c.error;
  }
}

TEST(SignedRelease, ElementIsReadFromTheConfigurationReply) {
  const IXMLDocumentPtr doc = NewXMLDocument();
  // Only the first signedrelease element is read, and the second is ignored. Its text keeps the CR
  // LF around the Base64, and the decoder skips them.
  doc->ParseStream(std::string_view(
      "<response><status>0</status><appmain/><signedrelease>\r\nQUJD\r\n</signedrelease>"
      "<signedrelease>other</signedrelease></response>"));
  std::string text;
  ASSERT_TRUE(ReadSignedReleaseElement(*doc, &text));
  std::string file, error;
  ASSERT_TRUE(DecodeSignedReleaseText(text, &file, &error)) << error;
  EXPECT_EQ(file, "ABC");

  const IXMLDocumentPtr unsignedDoc = NewXMLDocument();
  unsignedDoc->ParseStream(std::string_view("<response><status>0</status></response>"));
  text = "untouched";
  // With no element the reader returns false and leaves the output string as it was.
  EXPECT_FALSE(ReadSignedReleaseElement(*unsignedDoc, &text));
  EXPECT_EQ(text, "untouched");
}

TEST(ReleaseKeys, TheCompiledInListHoldsTheCurrentAndTheBackupKey) {
  std::vector<TReleaseKey> keys;
  std::string error;
  // The compiled-in list must parse and hold two different keys.
  ASSERT_TRUE(ParseReleaseKeys(config::kReleaseKeys, &keys, &error)) << error;
  EXPECT_EQ(keys.size(), 2u);
  EXPECT_NE(keys[0], keys[1]);

  const std::string a(64, 'a'), b = "0123456789ABCDEF" + std::string(48, 'f');
  // Keys may be separated by a comma and spaces and end with ";\n". Hex in capitals is accepted,
  // and ReleaseKeyHex writes it back in lower case.
  ASSERT_TRUE(ParseReleaseKeys(a + ", " + b + ";\n", &keys, &error)) << error;
  ASSERT_EQ(keys.size(), 2u);
  EXPECT_EQ(ReleaseKeyHex(keys[1]), "0123456789abcdef" + std::string(48, 'f'));
  for (const std::string& bad :
       {std::string(), std::string(" ,"), a.substr(1), a + "a", a + ",x" + a, a + ":" + a}) {
    EXPECT_FALSE(ParseReleaseKeys(bad, &keys, &error)) << bad;
  }
}

// Milliseconds are dropped: 23:59:59.999 on 29 February 2000 gives the whole second 951868799.
// 2147483648 is one past the largest 32-bit signed value, and 253402300799 is the last second of
// year 9999.
TEST(ReleaseTime, ConvertsBothWays) {
  const struct {
    TSystemTime utc;
    std::int64_t seconds;
    const char* text;
  } cases[] = {
      {{1970, 1, 1, 0, 0, 0, 0}, 0, "1970-01-01T00:00:00Z"},
      {{2000, 2, 29, 23, 59, 59, 999}, 951868799, "2000-02-29T23:59:59Z"},
      {{2027, 1, 1, 0, 0, 0, 0}, kIssued, "2027-01-01T00:00:00Z"},
      {{2038, 1, 19, 3, 14, 8, 0}, 2147483648, "2038-01-19T03:14:08Z"},
      {{9999, 12, 31, 23, 59, 59, 0}, 253402300799, "9999-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(UnixSecondsOfUtc(c.utc), c.seconds) << c.text;
    std::string text;
    ASSERT_TRUE(FormatReleaseTime(c.seconds, &text));
    EXPECT_EQ(text, c.text);
    std::int64_t back = -1;
    ASSERT_TRUE(ParseReleaseTime(text, &back));
    EXPECT_EQ(back, c.seconds);
  }
  std::string text = "kept";
  // Seconds below 0 or past the end of year 9999 cannot be formatted, and a failed call leaves its
  // output unchanged.
  EXPECT_FALSE(FormatReleaseTime(-1, &text));
  EXPECT_FALSE(FormatReleaseTime(253402300800, &text));
  EXPECT_EQ(text, "kept");
}

// The whole check: one row per rule, each with the text the log shows.
TEST(CheckSignedRelease, AcceptsOnlyASignedCurrentMatchingStatement) {
  TestKey current, backup, foreign;
  const std::vector<TReleaseKey> keys = {current.Public(), backup.Public()};
  const std::string text = FormatReleaseStatement(Statement());
  // The configuration reply carries the signed file as Base64, so every row encodes it the same
  // way.
  const auto element = [](const std::string& file) { return Base64Encode(file); };

  // A signature by the foreign key presented as the current key's.
  const std::string forged = FormatSignedRelease(text, current.Public(), foreign.Sign(text));
  // One byte of the statement changed after signing (version 2.0.1 -> 2.0.2).
  std::string changed = current.SignedFile(text);
  // The replaced text is 10 bytes long, so the envelope still parses and only the version's last
  // digit differs from what was signed.
  changed.replace(changed.find("main 2.0.1"), 10, "main 2.0.2");
  TReleaseStatement other = Statement();
  other.Product = "other-product";
  TReleaseStatement noManifest = Statement();
  noManifest.Main.ManifestSha256.clear();

  // One minute after issue, inside the validity window.
  const std::int64_t now = kIssued + 60;
  const struct {
    const char* name;
    std::string element;
    std::int64_t now;
    std::uint64_t accepted;
    const char* reason;  // empty: accepted
    int keyIndex;
  } cases[] = {
      {"current key", element(current.SignedFile(text)), now, 0, "", 0},
      {"backup key", element(backup.SignedFile(text)), now, 0, "", 1},
      {"equal serial", element(current.SignedFile(text)), now, 7, "", 0},
      {"a clock before the issue time", element(current.SignedFile(text)), kIssued - 86400, 7, "",
       0},
      {"a second before expiry", element(current.SignedFile(text)), kExpires - 1, 0, "", 0},
      {"foreign key", element(foreign.SignedFile(text)), now, 0,
       "signature does not verify with a compiled-in key: signer key ", -1},
      {"foreign signature", element(forged), now, 0,
       "signature does not verify with a compiled-in key: bad signature by the current key ", -1},
      {"changed byte", element(changed), now, 0,
       "signature does not verify with a compiled-in key: bad signature", -1},
      {"expired", element(current.SignedFile(text)), kExpires, 0,
       "statement expired at 2027-02-01T00:00:00Z (clock 2027-02-01T00:00:00Z)", -1},
      {"expired long ago", element(current.SignedFile(text)), kExpires + 86400 * 400, 0,
       "statement expired at 2027-02-01T00:00:00Z (clock 2028-03-07T00:00:00Z)", -1},
      {"lower serial", element(current.SignedFile(text)), now, 8, "serial 7 lower than accepted 8",
       -1},
      {"another product", element(current.SignedFile(FormatReleaseStatement(other))), now, 0,
       "statement is for product \"other-product\", not \"mervo-startup\"", -1},
      {"signed nonsense", element(current.SignedFile("MERVO-RELEASE 1\n")), now, 0,
       "signed statement unreadable: statement ends after line 1", -1},
      {"not Base64", "<<>>", now, 0, "signed release element is not Base64", -1},
      {"not an envelope", element(text), now, 0, "signed release does not end with a \"signature ed25519\" line",
       -1},
      {"no manifest signed", element(current.SignedFile(FormatReleaseStatement(noManifest))), now,
       0, "", 0},
  };
  // Built once: CheckSignedRelease only reads the records.
  const auto records = Records();
  for (const auto& c : cases) {
    const TReleaseCheck check = CheckSignedRelease(c.element, keys, c.now, c.accepted, *records);
    EXPECT_EQ(check.Ok, std::string(c.reason).empty()) << c.name << ": " << check.Reason;
    if (!check.Ok) {
      // Reasons are compared by prefix, so rows may give only the start, such as the text before
      // the signer key's hex.
      EXPECT_EQ(check.Reason.rfind(c.reason, 0), 0u) << c.name << ": " << check.Reason;
    } else {
      EXPECT_EQ(check.Reason, "") << c.name;
      EXPECT_EQ(check.Statement.Serial, 7u) << c.name;
    }
    EXPECT_EQ(check.KeyIndex, c.keyIndex) << c.name;
  }
}

TEST(CheckSignedRelease, RecordsMustEqualTheStatement) {
  TestKey key;
  const std::vector<TReleaseKey> keys = {key.Public()};
  // Signed once; each row edits only the configuration records.
  const std::string element = Base64Encode(key.SignedFile(FormatReleaseStatement(Statement())));
  using Edit = void (*)(TAppRec&);
  const struct {
    const char* name;
    Edit edit;
    const char* reason;  // empty: accepted
  } cases[] = {
      {"as signed", [](TAppRec&) {}, ""},
      {"hash in capitals", [](TAppRec& r) { r.Hash = "SHA256:" + std::string(64, 'A'); }, ""},
      {"module name is not signed", [](TAppRec& r) { r.Modules[0]->Name = "Lain"; }, ""},
      {"main version", [](TAppRec& r) { r.Version = "2.0.0"; },
       "record MAIN differs: version \"2.0.0\" signed \"2.0.1\""},
      {"main date", [](TAppRec& r) { r.Date = Day(2026, 12, 6); },
       "record MAIN differs: date 06/12/2026 signed 05/12/2026"},
      {"main size", [](TAppRec& r) { r.Size = 1048575; },
       "record MAIN differs: size 1048575 signed 1048576"},
      {"main hash", [](TAppRec& r) { r.Hash = "sha256:" + kReportSha; },
       "record MAIN differs: hash \"sha256:bbbb"},
      {"main hash not a digest", [](TAppRec& r) { r.Hash = "H-MAIN"; },
       "record MAIN differs: hash \"H-MAIN\" signed \"sha256:aaaa"},
      {"no main record",
       [](TAppRec& r) {
         // A cleared main record is reported by its version, the first field to differ.
         r.Version.clear();
         r.Hash.clear();
       },
       "record MAIN differs: version \"\" signed \"2.0.1\""},
      {"module version", [](TAppRec& r) { r.Modules[0]->Version = "1.0\nbeta"; },
       "record module \"REPORT\" differs: version \"1.0\\x0Abeta\" signed \"1.0 beta\""},
      {"module size", [](TAppRec& r) { r.Modules[0]->Size = -200; },
       "record module \"REPORT\" differs: size -200 signed 200"},
      {"missing module", [](TAppRec& r) { r.Modules.clear(); },
       "record module \"REPORT\" is signed but missing from the configuration"},
      {"extra module",
       [](TAppRec& r) {
         // A copy of the REPORT record renamed EXTRA, so it matches the signed one except for its
         // id.
         r.Modules.push_back(std::make_unique<TModuleRec>(*r.Modules[0]));
         r.Modules[1]->Id = "EXTRA";
       },
       "record module \"EXTRA\" is not in the signed statement"},
      {"module id in another case", [](TAppRec& r) { r.Modules[0]->Id = "report"; },
       "record module \"report\" is not in the signed statement"},
      {"module twice",
       [](TAppRec& r) { r.Modules.push_back(std::make_unique<TModuleRec>(*r.Modules[0])); },
       "record module \"REPORT\" appears twice in the configuration"},
  };
  for (const auto& c : cases) {
    auto records = Records();
    c.edit(*records);
    // The clock is the issue time and the accepted serial is 0, so only the record comparison can
    // fail.
    const TReleaseCheck check = CheckSignedRelease(element, keys, kIssued, 0, *records);
    EXPECT_EQ(check.Ok, std::string(c.reason).empty()) << c.name << ": " << check.Reason;
    // For accepted rows the reason is empty, and rfind("", 0) is always 0, so the line checks
    // nothing more there.
    EXPECT_EQ(check.Reason.rfind(c.reason, 0), 0u) << c.name << ": " << check.Reason;
  }
}

TEST(CheckManifestRef, AnnouncedManifestsMustBeSigned) {
  const TReleaseStatement s = Statement();
  const std::string upper(64, 'C');
  const struct {
    const char* id;
    std::string announced;
    const char* reason;
  } cases[] = {
      {"", kManifestSha, ""},
      {"", upper, ""},
      {"", "", ""},
      {"REPORT", "", ""},
      {"", std::string(64, 'd'), "record MAIN differs: manifest \"dddd"},
      {"REPORT", kManifestSha, "record module \"REPORT\" differs: manifest \"cccc"},
      {"OTHER", "", "record module \"OTHER\" is not in the signed statement"},
  };
  for (const auto& c : cases) {
    // An empty result means the reference agrees with the statement. Otherwise the result is the
    // reason.
    const std::string reason = CheckManifestRef(s, c.id, c.announced);
    EXPECT_EQ(reason.rfind(c.reason, 0), 0u) << c.id << " " << c.announced << ": " << reason;
    EXPECT_EQ(reason.empty(), std::string(c.reason).empty()) << reason;
  }
  // REPORT is signed with no manifest, so announcing one gets its own wording.
  EXPECT_NE(CheckManifestRef(s, "REPORT", kManifestSha).find("announced, none signed"),
            std::string::npos);
}

}  // namespace
}  // namespace mervo
