// The registry of the Windows launcher, kept on Linux as an INI-format store at
// $XDG_DATA_HOME/mervo-startup/registry.ini: section = key path, key = value name.
#pragma once

#include <stdexcept>
#include <string>

namespace mervo {

// Raised when the store cannot be written; what() names the file.
class ERegistryError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class IRegistryStore {
 public:
  virtual ~IRegistryStore() = default;
  // The string value, or empty when the key or value is missing. Never throws.
  virtual std::string ReadString(const std::string& keyPath, const std::string& valueName) = 0;
  // Creates the key when missing and sets the value. Throws ERegistryError.
  virtual void WriteString(const std::string& keyPath, const std::string& valueName,
                           const std::string& value) = 0;
};

// The store in one INI file, written atomically; missing parent directories
// are created on the first write.
class TIniRegistryStore : public IRegistryStore {
 public:
  explicit TIniRegistryStore(std::string path);
  std::string ReadString(const std::string& keyPath, const std::string& valueName) override;
  void WriteString(const std::string& keyPath, const std::string& valueName,
                   const std::string& value) override;
  const std::string& Path() const { return path_; }

 private:
  std::string path_;
};

// $XDG_DATA_HOME/mervo-startup/registry.ini, or ~/.local/share/... when
// XDG_DATA_HOME is unset or empty.
std::string DefaultRegistryPath();

}  // namespace mervo
