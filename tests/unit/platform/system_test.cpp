// Operating-system services exercised for real on this machine: the named
// mutex across processes, program start, GUIDs, the program's own path,
// directory listing and atomic file replacement.
#include "platform/system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "platform/durable_file.h"
#include "platform/named_lock.h"
#include "tests/unit/platform/test_support.h"

namespace mervo {
namespace {

using test::GetFile;
using test::PutFile;
using test::RunInChild;
using test::TTempDir;

// The locks live in the user's runtime directory: every test run keeps them
// in a private one.
class RuntimeDirEnvironment : public ::testing::Environment {
 public:
  // Runs once before any test, so every lock taken in this program lands in this private temporary
  // directory.
  void SetUp() override { setenv("XDG_RUNTIME_DIR", dir_.Path().c_str(), 1); }
  TTempDir dir_;
};
// gtest takes ownership of the environment; the variable exists only so that the registration runs
// during static initialisation.
[[maybe_unused]] ::testing::Environment* const runtimeDir =
    ::testing::AddGlobalTestEnvironment(new RuntimeDirEnvironment);

// A name no other test run on this machine uses at the same time.
std::string UniqueName(const char* what) {
  // The process id and a fresh GUID keep names distinct across concurrent test runs and across
  // calls within one run.
  return std::string("MERVO*TEST*") + what + "*" + std::to_string(getpid()) + "*" + NewGuidText();
}

// Exit status of a child that tries to take the lock: 0 taken, 1 already exists.
int TryInOtherProcess(const std::string& name) {
  return RunInChild([&] {
    TNamedMutex m(name);
    // Exit code 2 means the lock was neither taken nor reported as existing, which no test here
    // expects.
    return m.Held() ? 0 : (m.AlreadyExists() ? 1 : 2);
  });
}

TEST(NamedMutex, SecondProcessSeesItUntilReleased) {
  std::string name = UniqueName("MUTEX");
  EXPECT_EQ(TryInOtherProcess(name), 0) << "free before anyone holds it";
  {
    TNamedMutex held(name);
    ASSERT_TRUE(held.Held());
    EXPECT_FALSE(held.AlreadyExists());
    EXPECT_EQ(TryInOtherProcess(name), 1);
    // A second TNamedMutex on the same name in the same process is also refused and reports the
    // existing holder.
    TNamedMutex second(name);  // in the same process, too
    EXPECT_TRUE(second.AlreadyExists());
    EXPECT_FALSE(second.Held());
    held.Release();
    EXPECT_FALSE(held.Held());
    // After Release the name is free although the object is still in scope.
    EXPECT_EQ(TryInOtherProcess(name), 0) << "free after Release";
  }
  EXPECT_EQ(TryInOtherProcess(name), 0);
}

TEST(NamedMutex, LivesInAPrivateDirectoryOfTheUser) {
  // The name holds a '/'; LockFileName escapes '/' as %2F and '%' as %25, so the lock file stays
  // directly inside the lock directory.
  std::string name = UniqueName("DIR/NAME");
  TNamedMutex held(name);
  ASSERT_TRUE(held.Held());
  std::string dir = LockDirectory();
  ASSERT_FALSE(dir.empty());
  EXPECT_EQ(dir, std::string(getenv("XDG_RUNTIME_DIR")) + "/mervo-startup/");
  struct stat st {};
  ASSERT_EQ(lstat(dir.c_str(), &st), 0);
  // The permission bits must be exactly 0700, with no group or other bits and no special bits.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(std::filesystem::is_regular_file(dir + LockFileName(name)));
  EXPECT_EQ(LockFileName("A/B%C"), "A%2FB%25C");
}

TEST(NamedMutex, RefusesADirectoryOthersMayWriteOrAnotherOwns) {
  TTempDir runtime;
  // The runner's runtime directory is saved so it can be restored at the end of the test.
  std::string saved = getenv("XDG_RUNTIME_DIR");
  setenv("XDG_RUNTIME_DIR", runtime.Path().c_str(), 1);
  std::string lockDir = runtime / "mervo-startup";
  struct Case {
    const char* name;
    // make returns false when its setup step fails, for example chown without privilege, so that
    // row is skipped instead of failed.
    std::function<bool()> make;  // false: the row cannot be made here
  };
  const std::vector<Case> cases = {
      {"writable by others",
       [&] { return mkdir(lockDir.c_str(), 0700) == 0 && chmod(lockDir.c_str(), 0777) == 0; }},
      {"writable by the group",
       [&] { return mkdir(lockDir.c_str(), 0700) == 0 && chmod(lockDir.c_str(), 0770) == 0; }},
      {"a link to a directory",
       [&] { return symlink(runtime.Path().c_str(), lockDir.c_str()) == 0; }},
      {"another owner",  // only root may give a directory away
       [&] {
         return mkdir(lockDir.c_str(), 0700) == 0 && chown(lockDir.c_str(), 65534, 65534) == 0;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts with no lock directory at all.
    std::filesystem::remove_all(lockDir);
    if (!c.make()) continue;
    TNamedMutex m(UniqueName("REFUSED"));
    EXPECT_FALSE(m.Held());
    // A refused directory reports neither held nor already existing, so a caller cannot mistake it
    // for another running instance.
    EXPECT_FALSE(m.AlreadyExists());
  }
  std::filesystem::remove_all(lockDir);
  // Once the bad directory is gone a lock can be taken again, so the refusals left no state
  // behind.
  EXPECT_TRUE(TNamedMutex(UniqueName("AFTER")).Held());
  setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
}

TEST(NamedMutex, AFifoUnderTheLockNameIsNeverWaitedOn) {
  std::string name = UniqueName("FIFO");
  // The FIFO sits exactly where the lock file would go; a blocking open of it with no writer would
  // hang this test.
  ASSERT_EQ(mkfifo((LockDirectory() + LockFileName(name)).c_str(), 0600), 0);
  TNamedMutex m(name);
  EXPECT_FALSE(m.Held());
}

TEST(NamedMutex, KernelReleasesItWhenTheHolderDies) {
  std::string name = UniqueName("DIES");
  int ready[2];
  // The pipe lets the parent wait until the child actually holds the lock before probing it.
  ASSERT_EQ(pipe(ready), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    TNamedMutex m(name);
    char c = m.Held() ? 'y' : 'n';
    // _exit ends the child without running the test framework's exit handlers, which belong to the
    // parent.
    if (write(ready[1], &c, 1) != 1) _exit(1);
    pause();  // held until killed
    _exit(0);
  }
  // Closing our copy of the write end makes the read return 0 instead of hanging if the child
  // exits without writing.
  close(ready[1]);
  char c = 0;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  EXPECT_EQ(c, 'y');
  EXPECT_TRUE(TNamedMutex(name).AlreadyExists());
  // SIGKILL runs no destructor in the child, so only the kernel closing its descriptors can free
  // the lock.
  kill(pid, SIGKILL);
  int status = 0;
  // Reaping the child first ensures its descriptors are closed before the lock is tried again.
  waitpid(pid, &status, 0);
  EXPECT_TRUE(TNamedMutex(name).Held());
}

// Polls for a file that a started program writes (complete files only: the
// scripts below write a temporary name and rename it).
std::string WaitForFile(const std::string& path) {
  // Gives up after 1000 polls of 10 ms, about 10 seconds.
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return GetFile(path);
}

std::string MakeScript(const TTempDir& dir, const std::string& body) {
  std::string path = dir / "helper.sh";
  PutFile(path, "#!/bin/sh\n" + body);
  // The script must be executable for SpawnProgram to start it.
  chmod(path.c_str(), 0755);
  return path;
}

TEST(SpawnProgram, StartsWithOneArgumentInItsOwnSessionAndIsNotOurChild) {
  TTempDir dir;
  // Reports: argument count, the argument, own pid, session id, parent pid,
  // and the ignored-signal mask. Fields 4 and 6 of /proc/PID/stat are the
  // parent pid and the session id.
  std::string script = MakeScript(dir, R"(out=")" + dir.Path() + R"("
sleep 0.2
stat=$(cat /proc/$$/stat)
set -- "$#" "$1"
{ printf '%s\n%s\n%s\n' "$1" "$2" "$$"
  echo "$stat" | cut -d' ' -f4,6
  grep SigIgn /proc/$$/status | cut -f2
} > "$out/report.tmp"
mv "$out/report.tmp" "$out/report"
)");
  // The launcher ignores SIGPIPE for its sockets; the started program must not.
  auto oldPipe = signal(SIGPIPE, SIG_IGN);
  // Spaces, ';', '$', quotes and '*' would be split or expanded by a shell, so an exact match at
  // the check below shows the token arrives as one unaltered argument.
  const std::string token = "TOKEN with spaces;$HOME'\"*";
  bool started = SpawnProgram(script, token);
  // SIGPIPE is restored before any assertion can return from the test early.
  signal(SIGPIPE, oldPipe);
  ASSERT_TRUE(started);

  std::istringstream report(WaitForFile(dir / "report"));
  std::string argc, arg, pid, ppidSid, sigIgn;
  std::getline(report, argc);
  std::getline(report, arg);
  std::getline(report, pid);
  std::getline(report, ppidSid);
  std::getline(report, sigIgn);
  EXPECT_EQ(argc, "1");
  EXPECT_EQ(arg, token);
  std::istringstream ps(ppidSid);
  long ppid = 0, sid = 0;
  ps >> ppid >> sid;
  // A session leader's session id equals its own pid.
  EXPECT_EQ(std::to_string(sid), pid) << "not the leader of a new session";
  EXPECT_NE(sid, getsid(0));
  // The parent pid differs from ours, so the program is not our direct child and is never left for
  // us to reap.
  EXPECT_NE(ppid, getpid()) << "the program would become our zombie";
  // SigIgn is a hexadecimal mask in which bit n-1 set means signal n is ignored.
  unsigned long long ignored = std::stoull(sigIgn, nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
}

TEST(SpawnProgram, DoesNotPassTheLauncherLockOn) {
  TTempDir dir;
  std::string name = UniqueName("INHERIT");
  // The script stays alive for 2 seconds, so it is still running when the lock name is probed.
  std::string script = MakeScript(dir, "touch \"" + dir.Path() + "/started\"\nsleep 2\n");
  TNamedMutex held(name);
  ASSERT_TRUE(held.Held());
  ASSERT_TRUE(SpawnProgram(script, "x"));
  // Waits until the script has really started before releasing the lock.
  WaitForFile(dir / "started");
  held.Release();
  // The started program still runs; the name must be free all the same.
  EXPECT_EQ(TryInOtherProcess(name), 0);
}

TEST(SpawnProgram, ReportsAProgramThatCannotStart) {
  TTempDir dir;
  PutFile(dir / "not-executable", "#!/bin/sh\n");
  chmod((dir / "not-executable").c_str(), 0644);
  // A missing file and a non-executable file are both reported as false, so SpawnProgram returns
  // start failures to its caller.
  EXPECT_FALSE(SpawnProgram(dir / "missing", "x"));
  EXPECT_FALSE(SpawnProgram(dir / "not-executable", "x"));
}

TEST(NewGuidText, IsARandomVersion4GuidInRegistryForm) {
  // Braces, upper-case hex, version digit 4 in the third group, and a variant digit of 8, 9, A or
  // B in the fourth.
  const std::regex form(
      "\\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\\}");
  std::set<std::string> seen;
  for (int i = 0; i < 2000; ++i) {
    std::string g = NewGuidText();
    ASSERT_TRUE(std::regex_match(g, form)) << g;
    seen.insert(g);
  }
  // All 2000 values must be distinct.
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(ExecutablePath, NamesThisTestProgram) {
  std::string path = ExecutablePath();
  ASSERT_FALSE(path.empty());
  EXPECT_EQ(path.front(), '/');
  EXPECT_EQ(std::filesystem::path(path).filename(), "test_platform");
  struct stat mine {
  }, named{};
  ASSERT_EQ(stat("/proc/self/exe", &mine), 0);
  ASSERT_EQ(stat(path.c_str(), &named), 0);
  // Same inode and device prove it is the same file even when the path text differs from
  // /proc/self/exe.
  EXPECT_EQ(mine.st_ino, named.st_ino);
  EXPECT_EQ(mine.st_dev, named.st_dev);
}

TEST(ListDirectory, ReportsNamesSizesAttributesAndLocalTimes) {
  TTempDir dir;
  std::filesystem::create_directory(dir / "patch");
  std::filesystem::create_directory(dir / ".hidden");
  std::filesystem::create_directory(dir / "readonly");
  chmod((dir / "readonly").c_str(), 0555);
  PutFile(dir / "a.txt", "hello");
  {
    // 3,000,000,000 bytes without using the disk.
    int fd = open((dir / "big.bin").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    // ftruncate makes a sparse file; 3,000,000,000 exceeds 2,147,483,647, so the size must be held
    // in 64 bits.
    ASSERT_EQ(ftruncate(fd, 3000000000LL), 0);
    close(fd);
  }
  std::filesystem::create_symlink("patch", dir / "link");
  // A known last-write time: 2026-12-05 21:00:32.107 in local time.
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so 126 and 11 give December 2026.
  tm.tm_year = 126;
  tm.tm_mon = 11;
  tm.tm_mday = 5;
  tm.tm_hour = 21;
  tm.tm_min = 0;
  tm.tm_sec = 32;
  // -1 lets mktime work out daylight saving for that date itself.
  tm.tm_isdst = -1;
  // Access and modification times are both set; 107,000,000 ns is the 107 ms expected as
  // milliseconds below.
  timespec times[2] = {{mktime(&tm), 107000000}, {mktime(&tm), 107000000}};
  ASSERT_EQ(utimensat(AT_FDCWD, (dir / "a.txt").c_str(), times, 0), 0);

  std::map<std::string, TDirEntry> byName;
  for (const TDirEntry& e : ListDirectory(dir.Path())) byName[e.name] = e;
  ASSERT_EQ(byName.size(), 8u);  // . .. patch .hidden readonly a.txt big.bin link

  struct TExpect {
    const char* name;
    bool isDirectory;
    bool plain;
    std::int64_t size;
  };
  // Only ".", ".." and "patch" count as plain directories; hidden and read-only directories do
  // not. The link's size is 5 because the entry describes the link itself, whose target "patch" is
  // 5 characters.
  const TExpect expected[] = {
      {".", true, true, 0},
      {"..", true, true, 0},
      {"patch", true, true, 0},
      {".hidden", true, false, 0},
      {"readonly", true, false, 0},
      {"a.txt", false, false, 5},
      {"big.bin", false, false, 3000000000LL},
      {"link", false, false, 5},  // the link itself
  };
  for (const TExpect& x : expected) {
    ASSERT_EQ(byName.count(x.name), 1u) << x.name;
    const TDirEntry& e = byName[x.name];
    EXPECT_EQ(e.isDirectory, x.isDirectory) << x.name;
    EXPECT_EQ(e.plainDirectory, x.plain) << x.name;
    EXPECT_EQ(e.size, x.size) << x.name;
  }
  EXPECT_EQ(byName["a.txt"].lastWriteLocal, (TSystemTime{2026, 12, 5, 21, 0, 32, 107}));
}

TEST(ListDirectory, UnreadableDirectoryGivesNothing) {
  TTempDir dir;
  // A missing path and a regular file both list as empty rather than as an error.
  EXPECT_TRUE(ListDirectory(dir / "missing").empty());
  PutFile(dir / "file", "x");
  EXPECT_TRUE(ListDirectory(dir / "file").empty());
}

std::set<std::string> Names(const std::string& dir) {
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.insert(e.path().filename());
  }
  return names;
}

TEST(WriteFileAtomic, ReplacesContentKeepingModeAndWritesThroughLinks) {
  TTempDir dir;
  std::string target = dir / "startup.ini";
  PutFile(target, "old");
  chmod(target.c_str(), 0640);
  // The replacement keeps the old file's 0640 mode.
  ASSERT_TRUE(WriteFileAtomic(target, "new content"));
  EXPECT_EQ(GetFile(target), "new content");
  EXPECT_EQ(std::filesystem::status(target).permissions(), std::filesystem::perms(0640));

  std::filesystem::create_symlink("startup.ini", dir / "link.ini");
  // Writing through the link replaces its target, leaves the link a link, and leaves only the two
  // names in the directory.
  ASSERT_TRUE(WriteFileAtomic(dir / "link.ini", "via link"));
  EXPECT_TRUE(std::filesystem::is_symlink(dir / "link.ini"));
  EXPECT_EQ(GetFile(target), "via link");
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"startup.ini", "link.ini"}));

  std::string data;
  ASSERT_TRUE(ReadWholeFile(target, data));
  EXPECT_EQ(data, "via link");
}

TEST(WriteFileAtomic, FailedWriteLeavesTheOldFileAndNoTemporary) {
  TTempDir dir;
  std::string target = dir / "startup.ini";
  PutFile(target, "old content");
  // A file-size limit stops the write half-way, for root as for anyone.
  int rc = RunInChild([&] {
    // A 4-byte limit against 4096 bytes fails the write part-way, and errno must be EFBIG.
    rlimit limit{4, 4};
    signal(SIGXFSZ, SIG_IGN);
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return 2;
    errno = 0;
    bool ok = WriteFileAtomic(target, std::string(4096, 'n'));
    return !ok && errno == EFBIG ? 0 : 1;
  });
  EXPECT_EQ(rc, 0) << "the write did not fail with EFBIG";
  EXPECT_EQ(GetFile(target), "old content");
  // Only startup.ini remains, so the partly written temporary was removed.
  EXPECT_EQ(Names(dir.Path()), std::set<std::string>{"startup.ini"});
}

TEST(WriteFileAtomic, RefusesWhatCannotBeReplaced) {
  TTempDir dir;
  PutFile(dir / "file", "x");
  std::filesystem::create_directory(dir / "adir");
  EXPECT_FALSE(WriteFileAtomic(dir / "file/child", "data"));
  // A regular file used as a parent directory gives ENOTDIR.
  EXPECT_EQ(errno, ENOTDIR);
  EXPECT_FALSE(WriteFileAtomic(dir / "adir", "data"));
  EXPECT_EQ(errno, EISDIR);
  // A missing parent is refused too, and none of the three calls created anything.
  EXPECT_FALSE(WriteFileAtomic(dir / "missing/child", "data"));
  EXPECT_EQ(GetFile(dir / "file"), "x");
  EXPECT_EQ(Names(dir.Path()), (std::set<std::string>{"file", "adir"}));
  std::string data = "kept";
  EXPECT_FALSE(ReadWholeFile(dir / "adir", data));
  EXPECT_FALSE(ReadWholeFile(dir / "missing", data));
  // Neither a FIFO without a writer nor a device is waited on or read.
  ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
  // A FIFO with no writer would block a plain read; it is refused, as is the endless /dev/zero.
  EXPECT_FALSE(ReadWholeFile(dir / "fifo", data));
  EXPECT_FALSE(ReadWholeFile("/dev/zero", data));
  EXPECT_EQ(data, "kept");
}

// A file beyond the bound a caller gives is unreadable and never read into
// memory, however large it claims to be (a sparse 1 GiB file costs no disk).
TEST(ReadWholeFile, AFileBeyondItsBoundIsUnreadable) {
  TTempDir dir;
  PutFile(dir / "small", "12345678");
  std::string data = "kept";
  // A bound equal to the file's 8 bytes is accepted; at 7 it fails with EFBIG and the output keeps
  // "kept".
  ASSERT_TRUE(ReadWholeFile(dir / "small", data, 8));
  EXPECT_EQ(data, "12345678");
  data = "kept";
  errno = 0;
  EXPECT_FALSE(ReadWholeFile(dir / "small", data, 7));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(data, "kept");

  PutFile(dir / "huge", "head");
  ASSERT_EQ(truncate((dir / "huge").c_str(), 1LL << 30), 0);
  errno = 0;
  // With no bound given, the sparse 1 GiB file is still refused with EFBIG, and the output string
  // is left untouched.
  EXPECT_FALSE(ReadWholeFile(dir / "huge", data));
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(data, "kept");
}

}  // namespace
}  // namespace mervo
