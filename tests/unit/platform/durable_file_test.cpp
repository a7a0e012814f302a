// The safe-open and bounded-read rules every file of the launcher goes by.
#include "platform/durable_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>

#include "tests/unit/platform/test_support.h"

namespace mervo {
namespace {

using test::PutFile;
using test::TTempDir;

// FIFO, directory, missing name, link and device form one table of refusals, each with the errno a
// caller can rely on. Opening a FIFO for reading would block until a writer appears, so the EINVAL
// row passing at all shows OpenRegularFile does not wait.
TEST(OpenRegularFile, OpensOnlyPlainFilesNeverWaitsAndFollowsLinksOnlyWhenAsked) {
  TTempDir dir;
  PutFile(dir / "plain", "content");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_directory(dir / "adir");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);

  struct stat info {};
  // The fourth argument receives the file's stat from the same open, so "content" (7 bytes)
  // reports st_size 7 without a second lookup by name.
  TFd plain(OpenRegularFile(dir / "plain", O_RDONLY, false, &info));
  ASSERT_TRUE(plain.Ok());
  EXPECT_EQ(info.st_size, 7);
  // Reads on what is returned block as usual.
  EXPECT_EQ(fcntl(plain.Get(), F_GETFL) & O_NONBLOCK, 0);

  EXPECT_TRUE(TFd(OpenRegularFile(dir / "link", O_RDONLY, true)).Ok());
  errno = 0;
  // With link-following off, a symlink as the last path component is refused with ELOOP even
  // though its target is a plain file.
  EXPECT_FALSE(TFd(OpenRegularFile(dir / "link", O_RDONLY, false)).Ok());
  EXPECT_EQ(errno, ELOOP);

  const struct {
    const char* name;
    int error;
  } refused[] = {{"fifo", EINVAL}, {"adir", EISDIR}, {"missing", ENOENT}};
  for (const auto& item : refused) {
    errno = 0;
    EXPECT_FALSE(TFd(OpenRegularFile(dir / item.name, O_RDONLY, true)).Ok()) << item.name;
    EXPECT_EQ(errno, item.error) << item.name;
  }
  errno = 0;
  // /dev/null is a character device, so it is refused with EINVAL just like the FIFO.
  EXPECT_FALSE(TFd(OpenRegularFile("/dev/null", O_RDONLY, true)).Ok());
  EXPECT_EQ(errno, EINVAL);
}

// A stream without a size (a pipe) is bounded while it is read.
TEST(ReadAll, StopsAtItsBoundAndKeepsTheOldData) {
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  TFd reader(ends[0]);
  {
    TFd writer(ends[1]);
    // The writer closes at the end of this block, so the reader meets end of stream after ten
    // bytes instead of blocking for more.
    ASSERT_TRUE(WriteAll(writer.Get(), "0123456789"));
  }
  std::string data = "kept";
  errno = 0;
  // Ten bytes against a bound of nine: the call fails with EFBIG and the output string keeps its
  // old "kept", so a caller never sees a truncated value.
  EXPECT_FALSE(ReadAll(reader.Get(), data, 9));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(data, "kept");

  ASSERT_EQ(pipe(ends), 0);
  reader.Reset(ends[0]);
  {
    TFd writer(ends[1]);
    ASSERT_TRUE(WriteAll(writer.Get(), "0123456789"));
  }
  // A bound equal to the length (10) is accepted, so the bound counts the largest allowed size,
  // inclusive.
  ASSERT_TRUE(ReadAll(reader.Get(), data, 10));
  EXPECT_EQ(data, "0123456789");
}

TEST(FileExists, TellsPlainFilesDirectoriesAndOtherNamesApart) {
  TTempDir dir;
  PutFile(dir / "plain", "x");
  std::filesystem::create_symlink(dir / "plain", dir / "link");
  std::filesystem::create_directory(dir / "adir");
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  const struct {
    const char* name;
    bool file, notDirectory, directory;
  } cases[] = {
      {"plain", true, true, false}, {"link", true, true, false},      {"adir", false, false, true},
      {"fifo", false, true, false}, {"missing", false, false, false},
  };
  for (const auto& item : cases) {
    // The link row counts as a plain file because the check follows it, while the FIFO is neither
    // a file nor a directory but still passes ExistsNotDirectory.
    EXPECT_EQ(FileExists(dir / item.name), item.file) << item.name;
    EXPECT_EQ(ExistsNotDirectory(dir / item.name), item.notDirectory) << item.name;
    EXPECT_EQ(DirectoryExists(dir / item.name), item.directory) << item.name;
  }
}

TEST(ParentDirectory, NamesTheFolderOfAPath) {
  EXPECT_EQ(ParentDirectory("/a/b/c.ini"), "/a/b");
  EXPECT_EQ(ParentDirectory("/c.ini"), "/");
  // A bare name has the current directory "." as its parent, and a file at the root has "/".
  EXPECT_EQ(ParentDirectory("c.ini"), ".");
}

}  // namespace
}  // namespace mervo
