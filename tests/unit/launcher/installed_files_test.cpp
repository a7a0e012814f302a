// The record of installed files: its text read back and refused when damaged,
// the bounded reader against what may sit at its name, and how a recorded
// file is trusted, re-hashed, or given up as modified.
#include "launcher/installed_files.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "launcher/sha256.h"
#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using test::TTempDir;

const std::string kA(64, 'a');
const std::string kB(64, 'b');

TFileStamp Stamp(std::uint64_t size, std::int64_t mtime) {
  TFileStamp stamp;
  stamp.known = true;
  stamp.device = 2049;
  stamp.inode = 1234567;
  stamp.size = size;
  stamp.mtimeNs = mtime;
  stamp.ctimeNs = 1765500000123456789;
  return stamp;
}

TEST(InstalledFilesText, RoundTripsAndReadsAsDocumented) {
  TInstalledFiles files;
  files["Mervo.exe"] = {5000, kA, Stamp(5000, 1765500000000000001)};
  files["read me.txt"] = {0, kB, TFileStamp()};
  files["old%"] = {7, kA, Stamp(7, -5)};
  const std::string text = InstalledFilesText(files);
  EXPECT_EQ(text,
            "MERVO-INSTALLED 1\n"
            "file Mervo.exe 5000 " +
                kA +
                " 2049 1234567 1765500000000000001 1765500000123456789\n"
                "file old%25 7 " +
                kA +
                " 2049 1234567 -5 1765500000123456789\n"
                "file read%20me.txt 0 " +
                kB + " - - - -\n");
  TInstalledFiles back;
  std::string reason;
  ASSERT_TRUE(ParseInstalledFiles(text, back, reason)) << reason;
  ASSERT_EQ(back.size(), 3u);
  for (const auto& [name, file] : files) {
    ASSERT_EQ(back.count(name), 1u) << name;
    EXPECT_EQ(back[name].size, file.size) << name;
    EXPECT_EQ(back[name].sha256, file.sha256) << name;
    EXPECT_EQ(back[name].stamp.known, file.stamp.known) << name;
    if (file.stamp.known) {
      EXPECT_TRUE(back[name].stamp == file.stamp) << name;
    }
  }
  ASSERT_TRUE(ParseInstalledFiles("MERVO-INSTALLED 1\n", back, reason));
  EXPECT_TRUE(back.empty());
}

TEST(InstalledFilesText, RefusesDamagedRecords) {
  const std::string head = "MERVO-INSTALLED 1\n";
  const std::string line = "file a 1 " + kA + " 1 2 3 4\n";
  const struct {
    std::string text;
    std::string reason;
  } cases[] = {
      {"", "does not end with a line feed"},
      {head + "file a 1 " + kA + " 1 2 3 4", "does not end with a line feed"},
      {"MERVO-INSTALLED 2\n", "line 1: not a record of version 1"},
      {head + "\n", "line 2: not a file line"},
      {head + "file a 1 " + kA + " 1 2 3\n", "line 2: not a file line"},
      {head + "file a 1 " + kA + " 1 2 3 4 5\n", "line 2: not a file line"},
      {head + "File a 1 " + kA + " 1 2 3 4\n", "line 2: not a file line"},
      {head + "file a/b 1 " + kA + " 1 2 3 4\n", "line 2: not a file line"},
      {head + "file .. 1 " + kA + " 1 2 3 4\n", "line 2: not a file line"},
      {head + "file a%00 1 " + kA + " 1 2 3 4\n", "line 2: not a file line"},
      {head + "file a 1 " + kB.substr(1) + " 1 2 3 4\n", "line 2: not a file line"},
      {head + "file a -1 " + kA + " 1 2 3 4\n", "line 2: not a file line"},
      {head + "file a 18446744073709551616 " + kA + " 1 2 3 4\n", "line 2: not a file line"},
      {head + "file a 1 " + kA + " 1 2 9223372036854775808 4\n", "line 2: not a file line"},
      {head + "file a 1 " + kA + " 1 2 -0 4\n", "line 2: not a file line"},
      {head + "file a 1 " + kA + " - - - 4\n", "line 2: not a file line"},
      {head + "file a 1 " + kA + "  1 2 3 4\n", "line 2: not a file line"},
      {head + line + line, "line 3: a file recorded twice"},
  };
  for (const auto& c : cases) {
    TInstalledFiles files;
    files["x"] = {};  // a failed read leaves nothing behind
    std::string reason;
    EXPECT_FALSE(ParseInstalledFiles(c.text, files, reason)) << c.text;
    EXPECT_EQ(reason, c.reason) << c.text;
    EXPECT_TRUE(files.empty()) << c.text;
  }
}

TEST(InstalledFilesText, Bounds) {
  std::string text = "MERVO-INSTALLED 1\n";
  for (std::size_t i = 0; i <= kInstalledFilesMaxCount; ++i)
    text += "file f" + std::to_string(i) + " 1 " + kA + " - - - -\n";
  TInstalledFiles files;
  std::string reason;
  EXPECT_FALSE(ParseInstalledFiles(text, files, reason));
  EXPECT_EQ(reason, "line " + std::to_string(kInstalledFilesMaxCount + 2) + ": too many files");
  text.resize(kInstalledFilesMaxBytes + 1, '\n');
  EXPECT_FALSE(ParseInstalledFiles(text, files, reason));
  EXPECT_EQ(reason, "larger than 16777216 bytes");
}

TEST(InstalledFilesRead, WhatMaySitAtItsName) {
  TTempDir dir;
  const std::string good = "MERVO-INSTALLED 1\nfile a 1 " + kA + " - - - -\n";
  dir.Write("record", good);
  dir.Write("damaged", "MERVO-INSTALLED 1\nfile a\n");
  fs::create_symlink(dir.File("record"), dir.File("link"));
  fs::create_directory(dir.File("dir"));
  ASSERT_EQ(::mkfifo(dir.File("fifo").c_str(), 0600), 0);
  // Sparse, one byte beyond the cap.
  const int fd = ::open(dir.File("big").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kInstalledFilesMaxBytes) + 1), 0);
  ::close(fd);
  const struct {
    const char* name;
    TRecordState state;
    std::string reason;
  } cases[] = {
      {"record", TRecordState::kRead, ""},
      {"missing", TRecordState::kMissing, ""},
      {"damaged", TRecordState::kUnusable, "line 2: not a file line"},
      {"link", TRecordState::kUnusable, "cannot open: Too many levels of symbolic links"},
      {"dir", TRecordState::kUnusable, "not a regular file"},
      {"fifo", TRecordState::kUnusable, "not a regular file"},  // refused at once, never waited on
      {"big", TRecordState::kUnusable, "larger than 16777216 bytes"},
  };
  for (const auto& c : cases) {
    TInstalledFiles files;
    std::string reason;
    EXPECT_EQ(ReadInstalledFiles(dir.File(c.name), files, reason), c.state) << c.name;
    EXPECT_EQ(reason, c.reason) << c.name;
    EXPECT_EQ(files.size(), c.state == TRecordState::kRead ? 1u : 0u) << c.name;
  }
}

class InstalledFiles : public ::testing::Test {
 public:
  void Put(const std::string& name, const std::string& content) { dir_.Write(name, content); }
  // Moves the file's modification time without changing its content.
  void Touch(const std::string& name) {
    const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 123}};
    ASSERT_EQ(::utimensat(AT_FDCWD, dir_.File(name).c_str(), times, 0), 0);
  }
  // The record an installation of these files would write now.
  TInstalledFiles Recorded(const std::vector<TRecordedContent>& planned,
                           const TInstalledFiles& previous = {}) {
    TInstalledFiles files;
    std::string reason;
    EXPECT_TRUE(
        ParseInstalledFiles(RenderInstalledFiles(previous, planned, dir_.Dir()), files, reason))
        << reason;
    return files;
  }

 protected:
  TTempDir dir_;
};

TEST_F(InstalledFiles, AnUntouchedFileIsTrustedWithoutReadingIt) {
  Put("a.dll", "version 1");
  // The record claims a digest the content does not have: only a lookup
  // that trusts the stamp returns it.
  const TInstalledFiles record = Recorded({{"a.dll", 9, kA}});
  ASSERT_TRUE(record.at("a.dll").stamp.known);
  EXPECT_EQ(RecordedSha256(dir_.Dir(), "a.dll", record.at("a.dll")), kA);
  // Once touched it is read again, and its real content is not the recorded one.
  Touch("a.dll");
  EXPECT_EQ(RecordedSha256(dir_.Dir(), "a.dll", record.at("a.dll")), std::nullopt);
}

TEST_F(InstalledFiles, ATouchedFileCountsWhenItsContentIsStillTheRecordedOne) {
  const std::string content = "version 1";
  Put("a.dll", content);
  const TInstalledFiles record = Recorded({{"a.dll", content.size(), Sha256Hex(content)}});
  Touch("a.dll");
  EXPECT_EQ(RecordedSha256(dir_.Dir(), "a.dll", record.at("a.dll")), Sha256Hex(content));
  // Same size, other content: modified.
  Put("a.dll", "version 2");
  EXPECT_EQ(RecordedSha256(dir_.Dir(), "a.dll", record.at("a.dll")), std::nullopt);
  // Gone, or a link in its place: nothing to patch.
  fs::remove(dir_.File("a.dll"));
  EXPECT_EQ(RecordedSha256(dir_.Dir(), "a.dll", record.at("a.dll")), std::nullopt);
  Put("elsewhere", content);
  fs::create_symlink(dir_.File("elsewhere"), dir_.File("a.dll"));
  EXPECT_EQ(RecordedSha256(dir_.Dir(), "a.dll", record.at("a.dll")), std::nullopt);
}

TEST_F(InstalledFiles, AnInstallationKeepsOtherRecordsAndDistrustsWhatItCannotStamp) {
  Put("a.dll", "new a");
  Put("b.dll", "b");
  TInstalledFiles previous;
  previous["a.dll"] = {5, kB, Stamp(5, 1)};
  previous["c.dll"] = {3, kB, Stamp(3, 1)};
  const TInstalledFiles record = Recorded(
      {{"a.dll", 5, kA}, {"b.dll", 7 /* not its size */, kA}, {"gone.dll", 1, kA}}, previous);
  ASSERT_EQ(record.size(), 4u);
  EXPECT_EQ(record.at("a.dll").sha256, kA);
  EXPECT_TRUE(record.at("a.dll").stamp == StampOf(dir_.Dir(), "a.dll"));
  EXPECT_FALSE(record.at("b.dll").stamp.known);
  EXPECT_FALSE(record.at("gone.dll").stamp.known);
  EXPECT_TRUE(record.at("c.dll").stamp == Stamp(3, 1));
}

TEST_F(InstalledFiles, BasesWithAndWithoutARecord) {
  // Installed: an unchanged file, one that a patch starts from, one of an
  // unknown version, and one changed locally since it was recorded.
  Put("same.dll", "same");
  Put("old.dll", "old");
  Put("other.dll", "other");
  Put("mine.ini", "installed");
  TDeltaManifest manifest;
  const auto entry = [](const std::string& name, const std::string& content,
                        const std::string& base) {
    TManifestEntry e;
    e.name = name;
    e.sha256 = Sha256Hex(content);
    if (!base.empty()) e.patches.push_back({Sha256Hex(base), 10, kA});
    return e;
  };
  manifest.entries = {entry("same.dll", "same", ""), entry("old.dll", "new", "old"),
                      entry("other.dll", "new other", "older"),
                      entry("mine.ini", "new ini", "installed"), entry("absent.dll", "x", "")};

  // An installation made before the record: each file is hashed once and
  // counts only when the manifest names its content.
  TBaseLookup first = FindInstalledBases(dir_.Dir(), nullptr, manifest);
  EXPECT_EQ(first.sha256,
            (std::map<std::string, std::string>{{"same.dll", Sha256Hex("same")},
                                                {"old.dll", Sha256Hex("old")},
                                                {"mine.ini", Sha256Hex("installed")}}));
  EXPECT_EQ(first.hashedFiles, 4u);
  EXPECT_EQ(first.hashedBytes, 4u + 3u + 5u + 9u);

  // With a record: untouched files are not read, and the file changed by
  // hand since it was recorded is no base.
  const TInstalledFiles record = Recorded({{"same.dll", 4, Sha256Hex("same")},
                                           {"old.dll", 3, Sha256Hex("old")},
                                           {"mine.ini", 9, Sha256Hex("installed")}});
  Put("mine.ini", "edited by hand");
  TBaseLookup later = FindInstalledBases(dir_.Dir(), &record, manifest);
  EXPECT_EQ(later.sha256, (std::map<std::string, std::string>{{"same.dll", Sha256Hex("same")},
                                                              {"old.dll", Sha256Hex("old")}}));
  EXPECT_EQ(later.modifiedFiles, 1u);
  // mine.ini (changed) and other.dll (not recorded) were read; the rest trusted.
  EXPECT_EQ(later.hashedFiles, 2u);
  EXPECT_EQ(later.hashedBytes, 14u + 5u);
}

}  // namespace
}  // namespace mervo
