// The accepted release serial file: what counts as ours, atomic replacement,
// links neither followed on reading nor on writing.
#include "state/release_serial.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

using test::TTempDir;

TEST(ReleaseSerial, MissingFileMeansNoneAcceptedYet) {
  TTempDir dir;
  // Starts with non-default values, so the checks below show that a missing file resets both
  // fields.
  TReleaseSerial serial{true, 99};
  std::string error;
  // A missing file is success, not an error; only a file that exists can make the read fail.
  ASSERT_TRUE(ReadReleaseSerial(dir / kReleaseSerialFile, &serial, &error)) << error;
  EXPECT_FALSE(serial.Present);
  EXPECT_EQ(serial.Serial, 0u);
}

TEST(ReleaseSerial, WrittenAtomicallyAndReadBack) {
  TTempDir dir;
  const std::string path = dir / kReleaseSerialFile;
  std::string error;
  // UINT64_MAX, which is 2^64 - 1, is the largest value a serial can hold; the file check below
  // expects its 20 decimal digits plus one line break.
  for (const std::uint64_t value : {std::uint64_t{1}, std::uint64_t{42}, UINT64_MAX}) {
    ASSERT_TRUE(WriteReleaseSerial(path, value, &error)) << error;
    TReleaseSerial serial;
    ASSERT_TRUE(ReadReleaseSerial(path, &serial, &error)) << error;
    EXPECT_TRUE(serial.Present);
    EXPECT_EQ(serial.Serial, value);
  }
  EXPECT_EQ(dir.Read(kReleaseSerialFile), "18446744073709551615\n");
  // Nothing else is left beside it.
  EXPECT_EQ(dir.Entries(), std::set<std::string>{kReleaseSerialFile});
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // Masking with 07777 keeps the permission, setuid, setgid and sticky bits, so the file must be
  // exactly rw-r--r-- with no special bits.
  EXPECT_EQ(st.st_mode & 07777, 0644u);
}

TEST(ReleaseSerial, RefusesWhatIsNotOurs) {
  const struct {
    std::string bytes;
    const char* error;
  } cases[] = {
      {"", "not a release serial"},
      {"\n", "not a release serial"},
      {"0\n", "not a release serial"},
      {"07\n", "not a release serial"},
      {"7\n\n", "not a release serial"},
      {"7\r\n", "not a release serial"},
      {" 7\n", "not a release serial"},
      {"-7\n", "not a release serial"},
      {"18446744073709551616\n", "not a release serial"},
      {"99999999999999999999\n", "not a release serial"},
      {std::string(65, '1'), "longer than 64 bytes"},
      {std::string(1 << 20, '1'), "longer than 64 bytes"},
  };
  // Only a positive decimal with no leading zero, sign or blank passes, followed by at most one
  // "\n"; 18446744073709551616 is UINT64_MAX + 1, and 65 ones are reported by length rather than
  // as an overflow.
  for (const auto& c : cases) {
    TTempDir dir;
    dir.Write(kReleaseSerialFile, c.bytes);
    // Each refusal must leave the output exactly as it came in, as the checks below confirm.
    TReleaseSerial serial{false, 5};
    std::string error;
    EXPECT_FALSE(ReadReleaseSerial(dir / kReleaseSerialFile, &serial, &error)) << c.bytes.size();
    EXPECT_NE(error.find(c.error), std::string::npos) << error;
    EXPECT_FALSE(serial.Present);  // untouched
    EXPECT_EQ(serial.Serial, 5u);
  }
  // Without a final line break the number still counts.
  TTempDir dir;
  dir.Write(kReleaseSerialFile, "12");
  TReleaseSerial serial;
  std::string error;
  ASSERT_TRUE(ReadReleaseSerial(dir / kReleaseSerialFile, &serial, &error)) << error;
  EXPECT_EQ(serial.Serial, 12u);
}

TEST(ReleaseSerial, LinksAreNeitherFollowedNorWrittenThrough) {
  TTempDir dir;
  const std::string path = dir / kReleaseSerialFile;
  dir.Write("elsewhere", "3\n");
  // The name itself is the link, and its target holds a valid serial, so the failure below comes
  // only from the link.
  ASSERT_EQ(symlink((dir / "elsewhere").c_str(), path.c_str()), 0);
  TReleaseSerial serial;
  std::string error;
  EXPECT_FALSE(ReadReleaseSerial(path, &serial, &error));
  EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;

  // Writing replaces the link itself; what it pointed at stays as it was.
  ASSERT_TRUE(WriteReleaseSerial(path, 9, &error)) << error;
  // The rename replaces the link's own directory entry, so the file it pointed at keeps its old
  // bytes.
  EXPECT_EQ(dir.Read("elsewhere"), "3\n");
  ASSERT_TRUE(ReadReleaseSerial(path, &serial, &error)) << error;
  EXPECT_EQ(serial.Serial, 9u);

  // A directory or a FIFO at the name is refused, without waiting for a writer.
  TTempDir other;
  ASSERT_EQ(mkdir((other / kReleaseSerialFile).c_str(), 0700), 0);
  // A directory at the name is refused too; the error text is checked only for the FIFO case.
  EXPECT_FALSE(ReadReleaseSerial(other / kReleaseSerialFile, &serial, &error));
  TTempDir fifo;
  ASSERT_EQ(mkfifo((fifo / kReleaseSerialFile).c_str(), 0600), 0);
  EXPECT_FALSE(ReadReleaseSerial(fifo / kReleaseSerialFile, &serial, &error));
  EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
}

TEST(ReleaseSerial, AFailedWriteKeepsTheOldFile) {
  TTempDir dir;
  const std::string path = dir / kReleaseSerialFile;
  std::string error;
  ASSERT_TRUE(WriteReleaseSerial(path, 4, &error)) << error;
  // A directory cannot be replaced by the rename.
  ASSERT_EQ(mkdir((dir / "busy").c_str(), 0700), 0);
  dir.Write("busy/x", "x");
  // Renaming a file over a non-empty directory fails after the temporary file already exists; the
  // final Entries check shows that file was removed.
  EXPECT_FALSE(WriteReleaseSerial(dir / "busy", 5, &error));
  EXPECT_NE(error.find("cannot rename"), std::string::npos) << error;
  // The parent directory is missing, so the temporary file cannot be created and the write fails
  // before any rename.
  EXPECT_FALSE(WriteReleaseSerial(dir / "missing/release.serial", 5, &error));
  EXPECT_NE(error.find("temporary file"), std::string::npos) << error;
  EXPECT_EQ(dir.Read(kReleaseSerialFile), "4\n");
  // Only the earlier state remains, so neither failed write left a temporary file behind.
  EXPECT_EQ(dir.Entries(), (std::set<std::string>{kReleaseSerialFile, "busy", "busy/x"}));
}

}  // namespace
}  // namespace mervo
