// The release manifest reader: a whole manifest read back, every kind of
// malformed or out-of-bounds input refused with its line, the name encoding,
// and the announcement in the configuration document.
#include "server/delta_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "codec/xml/xml.h"
#include "server/config_document.h"

namespace mervo {
namespace {

// Four distinct 64-digit lowercase values in the digest form the parser accepts. Being distinct
// lets each field's read-back be told apart.
const std::string kA(64, 'a');
const std::string kB(64, 'b');
const std::string kC(64, 'c');
const std::string kD(64, 'd');

// Two entries: a deflated program with one patch, and a stored text file.
std::string Good() {
  // The entry fields are: name, size, digest, header offset, data offset, compressed size, method,
  // mode. The first entry's data ends at 40 + 300 = 340, exactly where the second's header begins,
  // so an end offset does not count as overlap. The patch fields are: name, base digest, size,
  // digest.
  return "MERVO-MANIFEST 1\n"
         "archive 1000 " +
         kA +
         "\n"
         "entry Mervo.exe 5000 " +
         kB +
         " 0 40 300 8 755\n"
         "entry read%20me.txt 20 " +
         kC +
         " 340 385 20 0 -\n"
         "patch Mervo.exe " +
         kD + " 120 " + kA + "\n";
}

TEST(DeltaManifest, ReadsEveryField) {
  TDeltaManifest m;
  std::string reason;
  ASSERT_TRUE(ParseDeltaManifest(Good(), m, reason)) << reason;
  EXPECT_EQ(m.archiveSize, 1000u);
  EXPECT_EQ(m.archiveSha256, kA);
  ASSERT_EQ(m.entries.size(), 2u);
  const TManifestEntry& program = m.entries[0];
  EXPECT_EQ(program.name, "Mervo.exe");
  EXPECT_EQ(program.size, 5000u);
  EXPECT_EQ(program.sha256, kB);
  EXPECT_EQ(program.headerOffset, 0u);
  EXPECT_EQ(program.dataOffset, 40u);
  EXPECT_EQ(program.compressedSize, 300u);
  EXPECT_EQ(program.method, 8);
  // The mode text "755" is read as octal. On the next entry the mode "-" leaves no mode at all.
  EXPECT_EQ(program.mode, 0755u);
  ASSERT_EQ(program.patches.size(), 1u);
  EXPECT_EQ(program.patches[0].baseSha256, kD);
  EXPECT_EQ(program.patches[0].size, 120u);
  EXPECT_EQ(program.patches[0].sha256, kA);
  const TManifestEntry& text = m.entries[1];
  // "%20" in the listed name is decoded to a space.
  EXPECT_EQ(text.name, "read me.txt");
  EXPECT_EQ(text.method, 0);
  EXPECT_FALSE(text.mode.has_value());
  EXPECT_TRUE(text.patches.empty());
}

TEST(DeltaManifest, PatchesMayComeBeforeTheirEntryAndAManifestMayHaveNoEntry) {
  TDeltaManifest m;
  std::string reason;
  // An archive of 40 bytes whose one entry has its header at 0 and data at 30, 1 byte long, so it
  // ends at 31, inside the archive.
  const std::string text = "MERVO-MANIFEST 1\narchive 40 " + kA + "\npatch x " + kD + " 5 " + kA +
                           "\nentry x 1 " + kB + " 0 30 1 0 644\n";
  ASSERT_TRUE(ParseDeltaManifest(text, m, reason)) << reason;
  ASSERT_EQ(m.entries.size(), 1u);
  EXPECT_EQ(m.entries[0].patches.size(), 1u);
  // The second parse uses the same m and leaves no entries, so a parse replaces whatever the
  // output held before.
  ASSERT_TRUE(ParseDeltaManifest("MERVO-MANIFEST 1\narchive 22 " + kA + "\n", m, reason)) << reason;
  EXPECT_TRUE(m.entries.empty());
}

TEST(DeltaManifest, RefusesWhatLiesOutsideTheFormat) {
  const std::string head = "MERVO-MANIFEST 1\narchive 1000 " + kA + "\n";
  // A stored entry (method 0) of 10 bytes with data from 30 to 40, well inside the 1000-byte
  // archive. Each case below changes one field of it.
  const std::string entry = "entry f 10 " + kB + " 0 30 10 0 -\n";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "does not end with a line feed"},
      {head + "entry f 10 " + kB + " 0 30 10 0 -", "does not end with a line feed"},
      {"MERVO-MANIFEST 2\narchive 1 " + kA + "\n", "line 1: not a manifest of version 1"},
      {"MERVO-MANIFEST 1\r\narchive 1 " + kA + "\n", "line 1: not a manifest of version 1"},
      {"MERVO-MANIFEST 1\n", "line 1: no archive line"},
      {"MERVO-MANIFEST 1\n" + entry, "line 2: the archive line must come second"},
      {"MERVO-MANIFEST 1\narchive 1000 " + kA + "\r\n", "line 2: bad archive sha256"},
      {"MERVO-MANIFEST 1\narchive 1000 " + std::string(64, 'A') + "\n",
       "line 2: bad archive sha256"},
      {"MERVO-MANIFEST 1\narchive +1000 " + kA + "\n", "line 2: bad archive size"},
      {"MERVO-MANIFEST 1\narchive 01000 " + kA + "\n", "line 2: bad archive size"},
      {"MERVO-MANIFEST 1\narchive 281474976710656 " + kA + "\n", "line 2: bad archive size"},
      {"MERVO-MANIFEST 1\narchive 18446744073709551617 " + kA + "\n", "line 2: bad archive size"},
      {"MERVO-MANIFEST 1\narchive  1000 " + kA + "\n", "line 2: empty field"},
      {head + "\n", "line 3: empty field"},
      {head + "entry f 10 " + kB + " 0 30 10 0 - \n", "line 3: empty field"},
      {head + "file f 10\n", "line 3: unknown line kind"},
      {head + "entry f 10 " + kB + " 0 30 10 0\n", "line 3: entry line needs 8 fields"},
      {head + "entry . 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry .. 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry a/b 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry a%2Fb 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry a%5Cb 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry a%00b 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry a%2fb 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry a% 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry a\tb 10 " + kB + " 0 30 10 0 -\n", "line 3: bad entry name"},
      {head + "entry f 10 " + kB + " 0 30 10 1 -\n", "line 3: bad entry method"},
      {head + "entry f 10 " + kB + " 0 30 10 0 0758\n", "line 3: bad entry mode"},
      {head + "entry f 10 " + kB + " 0 30 10 0 10000\n", "line 3: bad entry mode"},
      {head + "entry f 10 " + kB + " 0 30 11 0 -\n", "line 3: stored entry with two sizes"},
      {head + "entry f 10 " + kB + " 0 29 10 0 -\n", "line 3: entry data inside its header"},
      {head + "entry f 10 " + kB + " 960 991 10 0 -\n", "line 3: entry beyond the archive"},
      {head + entry + "entry g 10 " + kB + " 39 70 10 0 -\n",
       "line 4: entry out of archive order or overlapping"},
      {head + entry + "entry f 10 " + kB + " 40 70 10 0 -\n", "line 4: duplicate entry name"},
      {head + entry + "patch f " + kD + " 0 " + kA + "\n", "line 4: bad patch size"},
      {head + entry + "patch f " + kD + " 5\n", "line 4: patch line needs 4 fields"},
      {head + entry + "patch g " + kD + " 5 " + kA + "\n", "line 4: a patch names no entry: g"},
      {head + entry + "patch f " + kD + " 5 " + kA + "\npatch f " + kD + " 6 " + kB + "\n",
       "line 5: two patches from the same base for f"},
      {head + entry + "patch f " + kA + " 5 " + kA + "\npatch f " + kB + " 5 " + kA + "\npatch f " +
           kC + " 5 " + kA + "\npatch f " + kD + " 5 " + kA + "\npatch f " + std::string(64, 'e') +
           " 5 " + kA + "\n",
       "line 8: too many patches for f"},
  };
  for (const auto& c : cases) {
    TDeltaManifest m;
    // The 7 proves that a failed read clears what the output held.
    m.archiveSize = 7;  // a failed read leaves an empty manifest
    std::string reason;
    EXPECT_FALSE(ParseDeltaManifest(c.text, m, reason)) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
    EXPECT_EQ(m.archiveSize, 0u);
    EXPECT_TRUE(m.entries.empty());
  }
}

TEST(DeltaManifest, Bounds) {
  // 10000 entries are read, one more is refused.
  std::string text = "MERVO-MANIFEST 1\narchive 1000000 " + kA + "\n";
  // Entry i has its header at i*40 and its data at i*40+30 with no bytes, so the entries stay in
  // order and inside the archive. Only their count is being tested.
  for (std::size_t i = 0; i < kManifestMaxEntries; ++i) {
    text += "entry f" + std::to_string(i) + " 0 " + kB + " " + std::to_string(i * 40) + " " +
            std::to_string(i * 40 + 30) + " 0 0 -\n";
  }
  TDeltaManifest m;
  std::string reason;
  ASSERT_TRUE(ParseDeltaManifest(text, m, reason)) << reason;
  EXPECT_EQ(m.entries.size(), kManifestMaxEntries);
  const std::string more = text + "entry g 0 " + kB + " 400000 400030 0 0 -\n";
  EXPECT_FALSE(ParseDeltaManifest(more, m, reason));
  EXPECT_EQ(reason, "line 10003: too many entries");

  // Past 4 MiB nothing is read at all, even a valid start.
  std::string big = "MERVO-MANIFEST 1\narchive 1 " + kA + "\n";
  // The padding makes empty lines that would fail as empty fields anyway. Getting the size reason
  // shows the byte bound is checked before any line is read.
  big.resize(kManifestMaxBytes + 1, '\n');
  EXPECT_FALSE(ParseDeltaManifest(big, m, reason));
  EXPECT_EQ(reason, "larger than 4194304 bytes");
}

TEST(DeltaManifest, NameEncodingRoundTrips) {
  // The names cover a percent sign, multi-byte UTF-8 and the control bytes 0x7F and 0x01.
  const std::string names[] = {"plain.dll", "with space", "100%",
                               std::string("\xC3\xA9t\xC3\xA9.txt"), std::string("\x7F\x01~!")};
  for (const std::string& name : names) {
    const std::string text = EncodeManifestName(name);
    // Encoded names hold only '!' to '~', with no space, so they fit the space-separated fields of
    // a line.
    for (const char c : text) EXPECT_TRUE(c >= '!' && c <= '~') << name;
    std::string back;
    ASSERT_TRUE(DecodeManifestName(text, back)) << text;
    EXPECT_EQ(back, name);
  }
  EXPECT_EQ(EncodeManifestName("a b%"), "a%20b%25");
}

TEST(DeltaManifest, InstallNameRule) {
  for (const std::string_view bad : std::initializer_list<std::string_view>{
           "", ".", "..", "a/b", "a\\b", "/", std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(IsInstallName(bad)) << bad;
  }
  // Only "." and ".." themselves are refused; other names made of or containing dots are allowed.
  for (const std::string_view good :
       std::initializer_list<std::string_view>{"...", ".hidden", "a..b", "Mervo.exe"})
    EXPECT_TRUE(IsInstallName(good));
}

// The announcement: a "manifest" child of appmain or appmodule.
std::unique_ptr<TAppRec> ReadDoc(const std::string& manifest) {
  // The same element goes into appmain and into its one appmodule, so one input checks both
  // records.
  const std::string xml =
      "<response><status>0</status><appmain><version>2</version><date>05/12/2026</date>"
      "<size>10</size><hash>H</hash>" +
      manifest +
      "</appmain><appmodule><id>R</id>"
      "<name>Laporan</name><version>1</version><date>01/12/2025</date><size>5</size>"
      "<hash>HR</hash>" +
      manifest + "</appmodule></response>";
  const IXMLDocumentPtr doc = NewXMLDocument();
  doc->ParseStream(std::string_view(xml));
  return ReadConfigDocument(*doc);
}

// A size of 4194304, the manifest byte bound, is accepted and 4194305 is refused. Zero, negative,
// hex and overflowing sizes are refused, as are a missing size, uppercase digits and 63 digits.
// Any fault leaves both fields empty, even a valid digest next to a missing size.
TEST(DeltaManifestAnnouncement, ReadIntoBothRecordsOrLeftEmpty) {
  const struct {
    std::string element;
    std::string sha256;
    std::uint64_t size;
  } cases[] = {
      {"<manifest><sha256>" + kA + "</sha256><size>1234</size></manifest>", kA, 1234},
      {"<manifest><size>4194304</size><sha256>" + kB + "</sha256></manifest>", kB, 4194304},
      {"", "", 0},
      {"<manifest/>", "", 0},
      {"<manifest><sha256>" + kA + "</sha256></manifest>", "", 0},
      {"<manifest><sha256>" + std::string(64, 'A') + "</sha256><size>12</size></manifest>", "", 0},
      {"<manifest><sha256>" + kA.substr(1) + "</sha256><size>12</size></manifest>", "", 0},
      {"<manifest><sha256>" + kA + "</sha256><size>-12</size></manifest>", "", 0},
      {"<manifest><sha256>" + kA + "</sha256><size>0</size></manifest>", "", 0},
      {"<manifest><sha256>" + kA + "</sha256><size>4194305</size></manifest>", "", 0},
      {"<manifest><sha256>" + kA + "</sha256><size>99999999999999999999</size></manifest>", "", 0},
      {"<manifest><sha256>" + kA + "</sha256><size>0x10</size></manifest>", "", 0},
  };
  for (const auto& c : cases) {
    const auto record = ReadDoc(c.element);
    ASSERT_TRUE(record) << c.element;
    // The record itself is read as without the element.
    EXPECT_EQ(record->Version, "2") << c.element;
    EXPECT_EQ(record->Hash, "H") << c.element;
    ASSERT_EQ(record->Modules.size(), 1u) << c.element;
    EXPECT_EQ(record->Modules[0]->Hash, "HR") << c.element;
    EXPECT_EQ(record->Manifest.Sha256, c.sha256) << c.element;
    EXPECT_EQ(record->Manifest.Size, c.size) << c.element;
    EXPECT_EQ(record->Modules[0]->Manifest.Sha256, c.sha256) << c.element;
    EXPECT_EQ(record->Modules[0]->Manifest.Size, c.size) << c.element;
  }
}

}  // namespace
}  // namespace mervo
