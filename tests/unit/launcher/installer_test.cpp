// All-or-nothing installation: hostile archives built in the test, each row
// stating which files may change; file modes; long names; and a process
// stopped at every durable step of an installation, then recovered.
#include "launcher/installer.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <filesystem>
#include <map>

#include "launcher/installed_files.h"
#include "launcher/sha256.h"
#include "platform/profile.h"
#include "tests/support/fakeclock/fake_clock.h"
#include "tests/support/tempdir/temp_dir.h"

namespace mervo {
namespace {

namespace fs = std::filesystem;
using test::TTempDir;

constexpr unsigned kNoMode = ~0u;  // an entry made on a system without Unix modes

struct Entry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;
};

// Builds the archive with libzip; entries are stored (not compressed) so a
// test can damage their bytes in place.
void MakeZip(const std::string& path, const std::vector<Entry>& entries) {
  int error = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  for (const Entry& entry : entries) {
    zip_source_t* source = zip_source_buffer(archive, entry.data.data(), entry.data.size(), 0);
    zip_int64_t index = zip_file_add(archive, entry.name.c_str(), source, ZIP_FL_ENC_RAW);
    ASSERT_GE(index, 0) << entry.name;
    auto at = static_cast<zip_uint64_t>(index);
    zip_set_file_compression(archive, at, ZIP_CM_STORE, 0);
    if (entry.mode == kNoMode) {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_DOS, 0);
    } else {
      zip_file_set_external_attributes(archive, at, 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(entry.mode) << 16);
    }
  }
  ASSERT_EQ(zip_close(archive), 0);
}

// SHA-256 of content as 64 lower-case hex digits.
std::string FileDigest(const std::string& content) {
  unsigned char value[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_Digest(content.data(), content.size(), value, &length, EVP_sha256(), nullptr);
  std::string text;
  for (unsigned int i = 0; i < length; ++i) {
    text += "0123456789abcdef"[value[i] >> 4];
    text += "0123456789abcdef"[value[i] & 15];
  }
  return text;
}

class InstallerTest : public ::testing::Test {
 public:
  void SetUp() override {
    app_ = dir_.Dir() + "app/";
    fs::create_directories(app_ + "patch");
    archive_ = app_ + "patch/main.zip";
    // The installation as it stands: the billing program, a data file, and
    // the launcher's own files.
    for (const auto& [name, data] : Before()) dir_.Write("app/" + name, data);
    chmod((app_ + "Mervo.exe").c_str(), 0755);
  }

  static std::map<std::string, std::string> Before() {
    return {{"Mervo.exe", "old program"},
            {"data.txt", "old data"},
            {"root.cer", "certificate"},
            {"mervo.db", "database"},
            {"startup.ini", "[MAIN]\r\nVERSION=1.0\r\n"},
            {"proxy.ini", "[HTTPPROXY]\r\n"},
            {"mervo-startup", "launcher"}};
  }

  TInstallPlan Plan() {
    TInstallPlan plan;
    plan.archivePath = archive_;
    plan.targetDir = app_;
    plan.profilePath = app_ + "startup.ini";
    plan.records = {{"MAIN", "VERSION", "2.0"}, {"MAIN", "HASH", "H2"}};
    plan.protectedNames = {"root.cer",         "mervo.db",    "mervo.db-wal",  "mervo.db-shm",
                           "mervo.db-journal", "startup.ini", "proxy.ini",     "diagnostic.log",
                           "install.log",      "patch",       "mervo-startup", kStagingDirName,
                           kJournalName};
    plan.programName = "Mervo.exe";
    plan.log = [this](const std::string& line) { log_.push_back(line); };
    return plan;
  }

  // Every file in app/ (not in patch/) with its content.
  std::map<std::string, std::string> Files() {
    std::map<std::string, std::string> files;
    for (const auto& item : fs::directory_iterator(app_)) {
      std::string name = item.path().filename().string();
      if (name == "patch") continue;
      files[name] = item.is_regular_file() ? dir_.Read("app/" + name) : "<not a file>";
    }
    return files;
  }

  mode_t ModeOf(const std::string& name) {
    struct stat st {};
    EXPECT_EQ(stat((app_ + name).c_str(), &st), 0) << name;
    return st.st_mode & 07777;
  }

  TTempDir dir_;
  std::string app_;
  std::string archive_;
  std::vector<std::string> log_;
};

TEST_F(InstallerTest, HostileArchivesChangeOnlyWhatTheRowAllows) {
  struct Case {
    const char* name;
    std::function<void(InstallerTest&)> make;
    bool installs;
    std::map<std::string, std::string> changed;  // files that differ afterwards
  };
  auto zip = [](std::vector<Entry> entries) {
    return [entries](InstallerTest& t) { MakeZip(t.archive_, entries); };
  };
  const std::string ini2 = "[MAIN]\r\nVERSION=2.0\r\nHASH=H2\r\n";
  const std::vector<Case> cases = {
      {"a plain update",
       zip({{"bin/Mervo.exe", "new program"}, {"data.txt", "new data"}, {"doc/new.txt", "n"}}),
       true,
       {{"Mervo.exe", "new program"},
        {"data.txt", "new data"},
        {"new.txt", "n"},
        {"startup.ini", ini2}}},
      {"the launcher's own files are skipped, the rest installs",
       zip({{"root.cer", "evil"},
            {"x/mervo.db", "evil"},
            {"mervo.db-wal", "evil"},
            {"mervo.db-journal", "evil"},
            {"startup.ini", "evil"},
            {"proxy.ini", "evil"},
            {"diagnostic.log", "evil"},
            {"install.log", "evil"},
            {"patch", "evil"},
            {"mervo-startup", "evil"},
            {".mervo-install.journal", "evil"},
            {"data.txt", "new data"}}),
       true,
       {{"data.txt", "new data"}, {"startup.ini", ini2}}},
      {"second entry damaged (checksum)",
       [](InstallerTest& t) {
         MakeZip(t.archive_, {{"Mervo.exe", "new program"}, {"data.txt", "DAMAGEME-new data"}});
         std::string bytes = t.dir_.Read("app/patch/main.zip");
         bytes.replace(bytes.find("DAMAGEME"), 8, "XXXXXXXX");
         t.dir_.Write("app/patch/main.zip", bytes);
       },
       false,
       {}},
      {"cut short",
       [](InstallerTest& t) {
         MakeZip(t.archive_, {{"Mervo.exe", "new program"}, {"data.txt", "new data"}});
         std::string bytes = t.dir_.Read("app/patch/main.zip");
         t.dir_.Write("app/patch/main.zip", bytes.substr(0, bytes.size() - 30));
       },
       false,
       {}},
      {"not an archive",
       [](InstallerTest& t) { t.dir_.Write("app/patch/main.zip", "<html>"); },
       false,
       {}},
      {"no entries", zip({}), false, {}},
      {"an entry would replace a directory",
       [](InstallerTest& t) {
         fs::create_directories(t.app_ + "reports");
         MakeZip(t.archive_, {{"Mervo.exe", "new program"}, {"reports", "file"}});
       },
       false,
       {{"reports", "<not a file>"}}},  // the directory was there before
      {"a name of 256 bytes cannot be a file",
       zip({{"Mervo.exe", "new program"}, {std::string(256, 'n'), "x"}}),
       false,
       {}},
      {"links are never written",
       zip({{"Mervo.exe", "new program"}, {"link", "/etc/passwd", 0120777}}),
       true,
       {{"Mervo.exe", "new program"}, {"startup.ini", ini2}}},
      {"a later entry of the same name wins",
       zip({{"a/data.txt", "first"}, {"b/data.txt", "second"}}),
       true,
       {{"data.txt", "second"}, {"startup.ini", ini2}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    fs::remove_all(app_);
    SetUp();
    c.make(*this);
    std::map<std::string, std::string> expected = Before();
    for (const auto& [name, data] : c.changed) expected[name] = data;
    std::string reason;
    EXPECT_EQ(InstallArchive(Plan(), reason), c.installs) << reason;
    EXPECT_EQ(reason.empty(), c.installs) << reason;
    EXPECT_EQ(Files(), expected);
    EXPECT_FALSE(fs::exists(app_ + kStagingDirName));
    EXPECT_FALSE(fs::exists(app_ + kJournalName));
  }
}

TEST_F(InstallerTest, SkippedEntriesAreLogged) {
  MakeZip(archive_, {{"root.cer", "evil"},
                     {"link", "x", 0120777},
                     {"old/data.txt", "older"},
                     {"data.txt", "new"}});
  std::string reason;
  ASSERT_TRUE(InstallArchive(Plan(), reason)) << reason;
  ASSERT_EQ(log_.size(), 3u);
  EXPECT_NE(log_[0].find("root.cer"), std::string::npos);
  EXPECT_NE(log_[1].find("link"), std::string::npos);
  // Two entries that flatten to one name: the later one wins, and the log
  // names the one dropped.
  EXPECT_EQ(log_[2],
            "Entries old/data.txt and data.txt both install as data.txt: old/data.txt is dropped");
  EXPECT_EQ(Files()["data.txt"], "new");
}

TEST_F(InstallerTest, AnArchiveLargerThanTheFreeSpaceIsRefusedBeforeUnpacking) {
  MakeZip(archive_, {{"data.txt", std::string(5000, 'x')}});
  TInstallPlan plan = Plan();
  plan.freeSpace = [](const std::string&) { return kFreeSpaceMargin + 4999; };
  std::string reason;
  EXPECT_FALSE(InstallArchive(plan, reason));
  EXPECT_NE(reason.find("5000 bytes"), std::string::npos) << reason;
  EXPECT_EQ(Files(), Before());
  plan.freeSpace = [](const std::string&) { return kFreeSpaceMargin + 5000; };
  EXPECT_TRUE(InstallArchive(plan, reason)) << reason;
}

TEST_F(InstallerTest, ADiskThatFillsWhileUnpackingChangesNothing) {
  MakeZip(archive_, {{"Mervo.exe", "new program"}, {"data.txt", std::string(20000, 'x')}});
  // A file size limit makes writes fail as a full disk would.
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{10000, 10000};
    setrlimit(RLIMIT_FSIZE, &limit);
    std::string reason;
    bool ok = InstallArchive(Plan(), reason);
    _exit(!ok && reason.find("data.txt") != std::string::npos ? 0 : 1);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(Files(), Before());
  EXPECT_FALSE(fs::exists(app_ + kStagingDirName));
}

TEST_F(InstallerTest, FileModes) {
  dir_.Write("app/tool.sh", "old");
  chmod((app_ + "tool.sh").c_str(), 0750);
  mode_t oldMask = umask(022);
  MakeZip(archive_, {{"tool.sh", "new", kNoMode},    // keeps the mode it replaces
                     {"fresh.txt", "new", kNoMode},  // new: 0644
                     {"Mervo.exe", "new", 0100644},  // the program stays executable
                     {"open.txt", "new", 0100777},   // through the umask
                     {"setid", "new", 0104755},      // set-id bits dropped
                     {"private.txt", "new", 0100600}});
  std::string reason;
  bool ok = InstallArchive(Plan(), reason);
  umask(oldMask);
  ASSERT_TRUE(ok) << reason;
  EXPECT_EQ(ModeOf("tool.sh"), 0750u);
  EXPECT_EQ(ModeOf("fresh.txt"), 0644u);
  EXPECT_EQ(ModeOf("Mervo.exe"), 0755u);
  EXPECT_EQ(ModeOf("open.txt"), 0755u);
  EXPECT_EQ(ModeOf("setid"), 0755u);
  EXPECT_EQ(ModeOf("private.txt"), 0600u);

  // A Windows-made archive replacing the program keeps it executable.
  chmod((app_ + "Mervo.exe").c_str(), 0644);
  MakeZip(archive_, {{"Mervo.exe", "newer", kNoMode}});
  ASSERT_TRUE(InstallArchive(Plan(), reason)) << reason;
  EXPECT_EQ(ModeOf("Mervo.exe"), 0755u);
}

TEST_F(InstallerTest, NamesUpTo255BytesInstall) {
  const std::string longName(255, 'L');
  MakeZip(archive_, {{"dir/" + longName, "long"}, {std::string(254, 'M'), "m"}});
  std::string reason;
  ASSERT_TRUE(InstallArchive(Plan(), reason)) << reason;
  EXPECT_EQ(dir_.Read("app/" + longName), "long");
}

TEST_F(InstallerTest, StagingLeftByAnEarlierRunDoesNotStopTheInstall) {
  fs::create_directories(app_ + kStagingDirName);
  dir_.Write(std::string("app/") + kStagingDirName + "/0", "stale");
  symlink("/etc/passwd", (app_ + kStagingDirName + "/1").c_str());
  MakeZip(archive_, {{"a.txt", "a"}, {"b.txt", "b"}});
  std::string reason;
  ASSERT_TRUE(InstallArchive(Plan(), reason)) << reason;
  EXPECT_EQ(dir_.Read("app/b.txt"), "b");
}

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

TEST(InstallJournal, ReadsBackWhatItWroteAndRefusesAnythingElse) {
  TJournal journal;
  journal.files = {{"0", "Mervo.exe"}, {"1", "name with spaces\nand a line break"}};
  journal.digests = {FileDigest("a"), FileDigest("b")};
  journal.records = {{"MAIN", "VERSION", "2.0"}, {"A", "NAME", ""}};
  std::string text = JournalText(journal);
  TJournal back;
  ASSERT_TRUE(ParseJournal(text, back));
  EXPECT_EQ(back.files, journal.files);
  EXPECT_EQ(back.digests, journal.digests);
  ASSERT_EQ(back.records.size(), 2u);
  EXPECT_EQ(back.records[1].section, "A");
  EXPECT_EQ(back.records[1].value, "");
  const std::vector<std::string> bad = {
      "",
      text.substr(0, text.size() - 4),           // no end line
      "mervo-install 1\nfile 30 2e2e\nend\n",    // ".." as a target
      "mervo-install 1\nfile 30 612f62\nend\n",  // a path
      "mervo-install 1\nfile 3 41\nend\n",       // odd hex
      "mervo-install 2\nend\n",
      "mervo-install 1\nend\nfile 30 41\n",
      "mervo-install 1\nfile 30 41 abc\nend\n",  // not a digest
      "mervo-install 1\nfile 30 41 " + FileDigest("a") + " x\nend\n",
      "mervo-install 1\nfile 30 41\nfile 31 42 " + FileDigest("a") + "\nend\n",  // mixed
  };
  for (const std::string& text : bad) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseJournal(text, back));
  }
}

// A journal beyond its bound is refused as unreadable, whatever it says: the
// staging is thrown away, no file moves, no record is written.
TEST_F(InstallerTest, AJournalBeyondItsBoundIsRemovedUnread) {
  fs::create_directories(app_ + kStagingDirName);
  dir_.Write(std::string("app/") + kStagingDirName + "/0", "staged program");
  TJournal journal;
  journal.files = {{"0", "Mervo.exe"}};
  for (size_t i = 0; i <= kMaxJournalBytes / (1 << 20); ++i) {
    journal.records.push_back(
        {"MAIN", std::string("K").append(std::to_string(i)), std::string(512 * 1024, 'v')});
  }
  dir_.Write(std::string("app/") + kJournalName, JournalText(journal));
  ASSERT_GT(fs::file_size(app_ + kJournalName), kMaxJournalBytes);
  EXPECT_EQ(RecoverInstall(app_, app_ + "startup.ini"),
            "Removed an unreadable installation journal");
  EXPECT_EQ(Files(), Before());
}

// A journal is refused whole when it would replace one of the launcher's own
// files: nothing moves, no record is written, journal and staging are gone.
TEST_F(InstallerTest, AJournalNamingAProtectedFileIsRefusedWhole) {
  for (const char* name : {"root.cer", "mervo.db", "mervo-startup", "startup.ini"}) {
    SCOPED_TRACE(name);
    fs::remove_all(app_ + kStagingDirName);
    fs::create_directories(app_ + kStagingDirName);
    dir_.Write(std::string("app/") + kStagingDirName + "/0", "staged program");
    dir_.Write(std::string("app/") + kStagingDirName + "/1", "planted");
    TJournal journal;
    journal.files = {{"0", "Mervo.exe"}, {"1", name}};
    journal.records = {{"MAIN", "VERSION", "6.6"}};
    dir_.Write(std::string("app/") + kJournalName, JournalText(journal));
    EXPECT_EQ(
        RecoverInstall(app_, app_ + "startup.ini", Plan().protectedNames),
        std::string("Removed an installation journal that would replace the launcher's own ") +
            name);
    EXPECT_EQ(Files(), Before());
  }
}

// The record of installed files is the installer's own part of a commit: a
// journal that puts it in place is finished like any other, even though no
// archive entry may ever replace it; and a commit that keeps the record
// writes it with the files.
TEST_F(InstallerTest, TheRecordOfInstalledFilesGoesThroughTheJournal) {
  fs::create_directories(app_ + kStagingDirName);
  dir_.Write(std::string("app/") + kStagingDirName + "/0", "staged program");
  dir_.Write(std::string("app/") + kStagingDirName + "/record", "MERVO-INSTALLED 1\n");
  TJournal journal;
  journal.files = {{"0", "Mervo.exe"}, {"record", kInstalledFilesName}};
  journal.records = {{"MAIN", "VERSION", "6.6"}};
  dir_.Write(std::string("app/") + kJournalName, JournalText(journal));
  std::set<std::string> protectedNames = Plan().protectedNames;
  protectedNames.insert(kInstalledFilesName);
  EXPECT_NE(RecoverInstall(app_, app_ + "startup.ini", protectedNames), "");
  EXPECT_EQ(dir_.Read("app/Mervo.exe"), "staged program");
  EXPECT_EQ(dir_.Read(std::string("app/") + kInstalledFilesName), "MERVO-INSTALLED 1\n");
  EXPECT_FALSE(fs::exists(app_ + kJournalName));

  // An installation that keeps the record: every file it put in place, with
  // the stamp it has now, and the entries of other names kept.
  TInstallPlan plan = Plan();
  plan.recordInstalled = true;
  plan.alsoRecorded = {{"kept.dll", 4, Sha256Hex("kept")}};
  dir_.Write("app/kept.dll", "kept");
  std::vector<TPlannedFile> files(1);
  files[0].name = "new.txt";
  files[0].origin = "new.txt";
  files[0].size = 3;
  files[0].source = [](IStagedFile& out, std::string& reason) { return out.Write("new", reason); };
  std::string reason;
  ASSERT_TRUE(InstallFiles(plan, files, reason)) << reason;
  TInstalledFiles record;
  ASSERT_EQ(ReadInstalledFiles(app_ + kInstalledFilesName, record, reason), TRecordState::kRead)
      << reason;
  EXPECT_EQ(record.size(), 2u);
  EXPECT_EQ(record["new.txt"].sha256, Sha256Hex("new"));
  EXPECT_EQ(record["new.txt"].size, 3u);
  EXPECT_TRUE(record["new.txt"].stamp == StampOf(app_, "new.txt"));
  EXPECT_EQ(record["kept.dll"].sha256, Sha256Hex("kept"));
  EXPECT_TRUE(record["kept.dll"].stamp == StampOf(app_, "kept.dll"));
}

// Replay after a kill: a staged file that is gone while its target does not
// hold the staged content means the archive is not in place; its records are
// dropped so the next check installs it again. A journal of an older launcher
// (no digests) is still finished as it always was.
TEST_F(InstallerTest, ReplayWritesTheRecordsOnlyWhenEveryFileIsInPlace) {
  const std::string stage = std::string("app/") + kStagingDirName + "/";
  const struct {
    const char* what;
    bool withDigests;
    const char* programNow;  // what Mervo.exe holds when the start comes
    bool recordsWritten;
  } cases[] = {
      {"the program was put in place before the kill", true, "new program", true},
      {"the staged program vanished, the old one is there", true, "old program", false},
      {"older journal: the old one is there", false, "old program", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TearDown();
    fs::remove_all(app_);
    SetUp();
    fs::create_directories(app_ + kStagingDirName);
    dir_.Write(stage + "1", "new data");
    dir_.Write("app/Mervo.exe", c.programNow);
    std::string journal = "mervo-install 1\nfile 30 4d6572766f2e657865";  // "0" -> Mervo.exe
    journal += c.withDigests ? " " + FileDigest("new program") + "\n" : "\n";
    journal += "file 31 646174612e747874";  // "1" -> data.txt
    journal += c.withDigests ? " " + FileDigest("new data") + "\n" : "\n";
    journal += "record 4d41494e 56455253494f4e 322e30\nend\n";  // MAIN VERSION=2.0
    dir_.Write(std::string("app/") + kJournalName, journal);
    const std::string said = RecoverInstall(app_, app_ + "startup.ini");
    std::map<std::string, std::string> files = Files();
    EXPECT_EQ(files["data.txt"], "new data");
    EXPECT_EQ(files["Mervo.exe"], c.programNow);
    EXPECT_EQ(ReadProfileString(app_ + "startup.ini", "MAIN", "VERSION"),
              c.recordsWritten ? "2.0" : "1.0")
        << said;
    EXPECT_FALSE(fs::exists(app_ + kJournalName));
    EXPECT_FALSE(fs::exists(app_ + kStagingDirName));
  }
}

TEST_F(InstallerTest, AnArchiveWithTooManyEntriesIsRefused) {
  std::vector<Entry> entries;
  for (int i = 0; i <= kMaxArchiveEntries; ++i)
    entries.push_back({std::string("f").append(std::to_string(i)), ""});
  MakeZip(archive_, entries);
  std::string reason;
  EXPECT_FALSE(InstallArchive(Plan(), reason));
  EXPECT_NE(reason.find("more than 10000 entries"), std::string::npos) << reason;
  EXPECT_EQ(Files(), Before());
}

// Planned files from a producer other than an archive take the same path:
// protected names skipped, a later file of a name wins, the records written,
// and a source that fails leaves everything as it was.
TEST_F(InstallerTest, PlannedFilesFromAnyProducerInstallAsOneUnit) {
  auto planned = [](std::string name, std::string content, bool fail = false) {
    TPlannedFile file;
    file.name = name;
    file.origin = "piece " + name;
    file.size = content.size();
    file.source = [content, fail](IStagedFile& out, std::string& reason) {
      if (fail) {
        reason = "piece does not apply";
        return false;
      }
      return out.Write(content, reason);
    };
    return file;
  };
  std::string reason;
  std::vector<TPlannedFile> broken;
  broken.push_back(planned("data.txt", "half"));
  broken.push_back(planned("Mervo.exe", "", true));
  EXPECT_FALSE(InstallFiles(Plan(), std::move(broken), reason));
  EXPECT_EQ(reason, "piece does not apply");
  EXPECT_EQ(Files(), Before());

  std::vector<TPlannedFile> files;
  files.push_back(planned("data.txt", "first"));
  files.push_back(planned("root.cer", "evil"));
  files.push_back(planned("data.txt", "second"));
  ASSERT_TRUE(InstallFiles(Plan(), std::move(files), reason)) << reason;
  std::map<std::string, std::string> after = Before();
  after["data.txt"] = "second";
  after["startup.ini"] = "[MAIN]\r\nVERSION=2.0\r\nHASH=H2\r\n";
  EXPECT_EQ(Files(), after);
  ASSERT_EQ(log_.size(), 2u);
  EXPECT_NE(log_[0].find("root.cer"), std::string::npos);
  EXPECT_NE(log_[1].find("piece data.txt is dropped"), std::string::npos) << log_[1];
}

// The window hears from the installation as the injected clock advances, and
// not when it stands still.
TEST_F(InstallerTest, TheHeartbeatIsPacedByTheInjectedClock) {
  std::vector<Entry> entries;
  for (int i = 0; i < 20; ++i) {
    // Appended rather than joined to a literal: GCC 12 warns falsely at -O3.
    std::string name = "f";
    name += std::to_string(i);
    entries.push_back({name, "x"});
  }
  MakeZip(archive_, entries);
  for (std::uint64_t step : {0u, 60u}) {
    SCOPED_TRACE(step);
    FakeClock clock;
    clock.SetTickStepMs(step);
    int beats = 0;
    TInstallPlan plan = Plan();
    plan.clock = &clock;
    plan.heartbeat = [&] { ++beats; };
    std::string reason;
    ASSERT_TRUE(InstallArchive(plan, reason)) << reason;
    if (step == 0) {
      EXPECT_EQ(beats, 0);
    } else {
      EXPECT_GE(beats, 20);
    }
  }
}

// The process stops (as at a power cut) after each durable step in turn;
// the next start's recovery leaves the old files or the new ones, never a
// mix, and startup.ini agrees with the files.
TEST_F(InstallerTest, AStopAtAnyStepIsFinishedOrUndoneAtTheNextStart) {
  const std::vector<Entry> entries = {
      {"Mervo.exe", "new program"}, {"data.txt", "new data"}, {"extra.txt", "extra"}};
  std::map<std::string, std::string> after = Before();
  after["Mervo.exe"] = "new program";
  after["data.txt"] = "new data";
  after["extra.txt"] = "extra";
  after["startup.ini"] = "[MAIN]\r\nVERSION=2.0\r\nHASH=H2\r\n";
  int stops = 0;
  int sawNew = 0;
  for (int stopAt = 1;; ++stopAt) {
    SCOPED_TRACE(stopAt);
    TearDown();
    fs::remove_all(app_);
    SetUp();
    MakeZip(archive_, entries);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int steps = 0;
      TInstallPlan plan = Plan();
      plan.checkpoint = [&] {
        if (++steps == stopAt) _exit(42);
      };
      std::string reason;
      _exit(InstallArchive(plan, reason) ? 0 : 1);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    RecoverInstall(app_, app_ + "startup.ini");
    std::map<std::string, std::string> files = Files();
    EXPECT_TRUE(files == Before() || files == after);
    if (files == after) ++sawNew;
    EXPECT_FALSE(fs::exists(app_ + kStagingDirName));
    EXPECT_FALSE(fs::exists(app_ + kJournalName));
    if (WEXITSTATUS(status) == 0) break;  // no step left to stop at
    ASSERT_EQ(WEXITSTATUS(status), 42);
    ++stops;
  }
  // 3 staged files, the journal, 3 renames, the records (one write).
  EXPECT_EQ(stops, 8);
  EXPECT_EQ(sawNew, 6);  // from the journal on, the start finishes the install
}

}  // namespace
}  // namespace mervo
