// Unpacking of archives built in the test: flattening, replacement, skipped
// names, permission bits, and failures that leave no half-written file.
#include "launcher/zip_unpacker.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace mervo {
namespace {

namespace fs = std::filesystem;

// One archive entry as MakeZip writes it; mode is a Unix st_mode (file type plus permission bits),
// so 0100644 is a regular file and 0120777 a symbolic link.
struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // regular file
};

// Each test works in its own directory under the system temp directory, named by process id and
// test name, so runs in parallel processes or of other tests never share files; target/ is where
// archives unpack.
class ZipUnpackerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("mervo-zip-" + std::to_string(getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Cleared before creating, so files left by an earlier run with the same pid and test name
    // cannot show up in TargetNames.
    fs::remove_all(root_);
    fs::create_directories(root_ / "target");
  }
  void TearDown() override { fs::remove_all(root_); }

  std::string MakeZip(const std::string& fileName, const std::vector<Entry>& entries) {
    std::string path = (root_ / fileName).string();
    int error = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    EXPECT_NE(archive, nullptr);
    for (const Entry& entry : entries) {
      zip_int64_t index;
      // A name ending in '/' is added as a directory entry with no data; every other name is added
      // from its buffer with ZIP_FL_ENC_RAW, so odd names such as backslashes or ".." reach the
      // archive as written.
      if (!entry.name.empty() && entry.name.back() == '/') {
        index = zip_dir_add(archive, entry.name.c_str(), 0);
      } else {
        zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
        index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
      }
      EXPECT_GE(index, 0) << entry.name;
      // The mode goes into the high 16 bits of the external attributes under the Unix host type,
      // where the unpacker can read file type and permissions; directory entries get it too, e.g.
      // 040755 for "bin/".
      zip_file_set_external_attributes(archive, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(entry.mode) << 16);
    }
    EXPECT_EQ(zip_close(archive), 0);
    return path;
  }

  // The target directory with a trailing slash, the form every UnpackArchive call in these tests
  // is given.
  std::string Target() const { return (root_ / "target").string() + "/"; }

  static std::string Read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  }

  std::vector<std::string> TargetNames() const {
    std::vector<std::string> names;
    for (const auto& item : fs::directory_iterator(root_ / "target")) {
      names.push_back(item.path().filename().string());
    }
    // Sorted so comparisons with fixed name lists do not depend on directory order.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path root_;
};

TEST_F(ZipUnpackerTest, FlattensFoldersAndReplacesExistingFiles) {
  std::ofstream(root_ / "target" / "Mervo.exe") << "old program";
  std::string archive = MakeZip("main.zip", {{"bin/", "", 040755},
                                             {"bin/Mervo.exe", "new program", 0100755},
                                             {"data\\deep\\report.txt", "report"},
                                             {"readme.txt", "top"}});
  ASSERT_TRUE(UnpackArchive(archive, Target()));
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{"Mervo.exe", "readme.txt", "report.txt"}));
  EXPECT_EQ(Read(root_ / "target" / "Mervo.exe"), "new program");
  EXPECT_EQ(Read(root_ / "target" / "report.txt"), "report");
  struct stat info {};
  ASSERT_EQ(stat((root_ / "target" / "Mervo.exe").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0755u) << "the billing program must stay executable";
  ASSERT_EQ(stat((root_ / "target" / "readme.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0644u);
}

TEST_F(ZipUnpackerTest, SkipsNamesThatWouldLeaveTheTargetAndLinks) {
  // Expected outcome per row: "../escape.txt" lands inside as escape.txt, "a/.." and "b/." flatten
  // to nothing and are skipped, the 0120777 link entry is skipped, and ok.txt loses its
  // set-user-id bit (0104755 becomes 0755).
  std::string archive = MakeZip("odd.zip", {{"../escape.txt", "stays inside"},
                                            {"a/..", "dot-dot"},
                                            {"b/.", "dot"},
                                            {"link", "/etc/passwd", 0120777},
                                            {"ok.txt", "fine", 0104755}});
  ASSERT_TRUE(UnpackArchive(archive, Target()));
  EXPECT_EQ(TargetNames(), (std::vector<std::string>{"escape.txt", "ok.txt"}));
  EXPECT_FALSE(fs::exists(root_ / "escape.txt"));
  struct stat info {};
  ASSERT_EQ(stat((root_ / "target" / "ok.txt").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0755u) << "set-id bits are never restored";
}

TEST_F(ZipUnpackerTest, FailuresLeaveNoPartialFiles) {
  std::ofstream(root_ / "target" / "keep.txt") << "keep";
  std::string empty = MakeZip("empty.zip", {});
  // libzip writes no file for an empty archive; make the 22-byte empty form ourselves.
  std::ofstream(empty, std::ios::binary) << std::string("PK\x05\x06", 4) << std::string(18, '\0');

  // The archive is almost entirely this payload, so the byte at bytes.size() / 2 falls inside
  // entry data rather than a header.
  std::string payload(100000, '\0');
  unsigned seed = 12345;
  for (char& byte : payload) {
    seed = seed * 1103515245u + 12345u;  // incompressible, so the middle byte is entry data
    byte = static_cast<char>(seed >> 16);
  }
  std::string good = MakeZip("good.zip", {{"payload.bin", payload}});
  std::string damaged = (root_ / "damaged.zip").string();
  std::string bytes = Read(good);
  bytes[bytes.size() / 2] ^= 0x55;  // inside the compressed data: a checksum or inflate error
  std::ofstream(damaged, std::ios::binary) << bytes;
  std::string truncated = (root_ / "truncated.zip").string();
  // Keeping only the first half also drops the central directory at the archive's end.
  std::ofstream(truncated, std::ios::binary) << bytes.substr(0, bytes.size() / 2);

  // Each failing archive (no entries, damaged data, truncated, absent file) must return false and
  // leave keep.txt as the only file, with its content unchanged.
  for (const std::string& archive : {empty, damaged, truncated, (root_ / "missing.zip").string()}) {
    EXPECT_FALSE(UnpackArchive(archive, Target())) << archive;
    EXPECT_EQ(TargetNames(), (std::vector<std::string>{"keep.txt"})) << archive;
    EXPECT_EQ(Read(root_ / "target" / "keep.txt"), "keep") << archive;
  }
}

// A name flattens to its last '/'- or '\\'-separated part; a result that is empty, "." or ".."
// becomes "", which the unpacker skips, so "../../etc/x" installs only as "x".
TEST(FlattenedEntryName, Table) {
  struct Case {
    const char* entry;
    const char* expected;
  } cases[] = {{"a.txt", "a.txt"},
               {"dir/a.txt", "a.txt"},
               {"dir\\sub\\a.txt", "a.txt"},
               {"dir/", ""},
               {"..", ""},
               {"x/.", ""},
               {"../../etc/x", "x"},
               {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(FlattenedEntryName(c.entry), c.expected) << c.entry;
}

}  // namespace
}  // namespace mervo
