// The INI registry store: values round-trip, directories appear on first write,
// a store that cannot be written raises; the default location.
#include "platform/registry.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <optional>

#include "tests/unit/platform/test_support.h"

namespace mervo {
namespace {

using test::GetFile;
using test::PutFile;
using test::TTempDir;

// The registry key path becomes the INI section name verbatim, brackets around it, as the expected
// file at the end of the next test shows.
const char* const kKey = "\\Software\\{5A0C3E27-61B9-4F4B-9E0D-3C1F2A7B8D11}";

TEST(IniRegistryStore, CreatesDirectoriesOnFirstWriteAndReadsBack) {
  TTempDir dir;
  // The store lies two directory levels below dir, and none of those directories exist yet.
  TIniRegistryStore store(dir / "data/mervo-startup/registry.ini");
  EXPECT_EQ(store.ReadString(kKey, "4150504944"), "");  // nothing stored yet
  EXPECT_FALSE(std::filesystem::exists(dir / "data")) << "a read must not create anything";

  store.WriteString(kKey, "4150504944", "e0FCQ0R9");
  store.WriteString(kKey, "Other", "two");
  store.WriteString("\\Software\\Elsewhere", "4150504944", "three");
  // The replaced value keeps its original place, ahead of Other, in the file checked below.
  store.WriteString(kKey, "4150504944", "replaced");

  // A second store on the same path proves the values were written to the file and not only kept
  // in memory.
  TIniRegistryStore again(store.Path());
  EXPECT_EQ(again.ReadString(kKey, "4150504944"), "replaced");
  EXPECT_EQ(again.ReadString(kKey, "other"), "two");  // value names ignore case
  // Section names are matched without regard to case, as value names are.
  EXPECT_EQ(again.ReadString("\\software\\elsewhere", "4150504944"), "three");
  EXPECT_EQ(again.ReadString(kKey, "Missing"), "");
  EXPECT_EQ(GetFile(store.Path()), std::string("[") + kKey +
                                       "]\r\n4150504944=replaced\r\nOther=two\r\n"
                                       "[\\Software\\Elsewhere]\r\n4150504944=three\r\n");
}

TEST(IniRegistryStore, UnwritableStoreRaisesNamingTheFile) {
  TTempDir dir;
  // A regular file named data blocks creation of any directory beneath it.
  PutFile(dir / "data", "a file where a directory should be");
  const std::string paths[] = {dir / "data/mervo-startup/registry.ini", dir / "data/registry.ini"};
  for (const std::string& path : paths) {
    TIniRegistryStore store(path);
    try {
      store.WriteString(kKey, "4150504944", "x");
      ADD_FAILURE() << "no error for " << path;
    } catch (const ERegistryError& e) {
      // dir/data is a prefix of both paths, so the check passes whether the message names the
      // store's own path or the blocking file.
      EXPECT_NE(std::string(e.what()).find(dir / "data"), std::string::npos) << e.what();
    }
    // After the failed write a read still gives "", so nothing half-written is visible.
    EXPECT_EQ(store.ReadString(kKey, "4150504944"), "");
  }
  EXPECT_EQ(GetFile(dir / "data"), "a file where a directory should be");
}

// Sets an environment variable for one test and restores it afterwards.
class TEnvVar {
 public:
  // A null value unsets the variable; the earlier value, if any, is saved first so the destructor
  // can put it back.
  TEnvVar(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~TEnvVar() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the test passes string
  // literals.
  const char* name_;
  std::optional<std::string> old_;
};

TEST(DefaultRegistryPath, FollowsXdgDataHomeOrTheHomeDirectory) {
  struct TCase {
    const char* xdg;
    const char* home;
    const char* expected;
  };
  // A trailing slash on XDG_DATA_HOME is not doubled, and an unset, empty or relative
  // XDG_DATA_HOME falls back to HOME/.local/share.
  const TCase cases[] = {
      {"/data/x", "/home/u", "/data/x/mervo-startup/registry.ini"},
      {"/data/x/", "/home/u", "/data/x/mervo-startup/registry.ini"},
      {nullptr, "/home/u", "/home/u/.local/share/mervo-startup/registry.ini"},
      {"", "/home/u", "/home/u/.local/share/mervo-startup/registry.ini"},
      {"relative/dir", "/home/u", "/home/u/.local/share/mervo-startup/registry.ini"},
  };
  for (const TCase& c : cases) {
    // Both objects are destroyed at the end of each iteration, so every row starts from the
    // environment the process had before the loop.
    TEnvVar xdg("XDG_DATA_HOME", c.xdg);
    TEnvVar home("HOME", c.home);
    EXPECT_EQ(DefaultRegistryPath(), c.expected) << (c.xdg ? c.xdg : "(unset)");
  }
}

}  // namespace
}  // namespace mervo
