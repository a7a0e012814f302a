// The registry store kept in one profile file: section = key path, key = value name.
#include "platform/registry.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/profile.h"

namespace mervo {

TIniRegistryStore::TIniRegistryStore(std::string path) : path_(std::move(path)) {}

std::string TIniRegistryStore::ReadString(const std::string& keyPath,
                                          const std::string& valueName) {
  // ReadProfileString never throws, so a missing file, section or value and a file that cannot be
  // read all give the same empty string.
  return ReadProfileString(path_, keyPath, valueName);
}

void TIniRegistryStore::WriteString(const std::string& keyPath, const std::string& valueName,
                                    const std::string& value) {
  // A bare file name has an empty parent, so nothing is created and the file lands in the current
  // directory.
  std::filesystem::path parent = std::filesystem::path(path_).parent_path();
  if (!parent.empty()) {
    std::error_code ec;
    // Directories that already exist are not an error here; only a failure to create one sets ec.
    std::filesystem::create_directories(parent, ec);
    if (ec) throw ERegistryError("Cannot create " + parent.string() + ": " + ec.message());
  }
  try {
    // Any EProfileError is passed on as ERegistryError with the same message, so callers see only
    // the interface's exception type.
    WriteProfileString(path_, keyPath, valueName, value);
  } catch (const EProfileError& e) {
    throw ERegistryError(e.what());
  }
}

std::string DefaultRegistryPath() {
  // Only an absolute XDG_DATA_HOME counts; a relative one is ignored, as the
  // base-directory convention asks.
  const char* xdg = std::getenv("XDG_DATA_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    // An empty HOME counts as unset.
    std::string homeDir = home && home[0] ? home : "";
    if (homeDir.empty()) {
      std::vector<char> buffer(16384);
      passwd pw{};
      passwd* found = nullptr;
      // When no password entry is found, homeDir stays empty and the base becomes "/.local/share".
      if (getpwuid_r(geteuid(), &pw, buffer.data(), buffer.size(), &found) == 0 && found &&
          found->pw_dir) {
        homeDir = found->pw_dir;
      }
    }
    base = homeDir + "/.local/share";
  }
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // The trailing slashes were trimmed just above, so an XDG_DATA_HOME of "/data//" gives
  // "/data/mervo-startup/registry.ini".
  return base + "/mervo-startup/registry.ini";
}

}  // namespace mervo
