// Profile (INI) files with the Windows rules: case-insensitive section and key
// names, first match wins, in-place replacement. Every call opens the file
// afresh; nothing is cached.
#pragma once

#include <stdexcept>
#include <string>

namespace mervo {

// Raised when a profile file cannot be written; what() names the file.
class EProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The value of key in section, trimmed of spaces and of one pair of enclosing
// double or single quotes; empty when the file, section or key is missing or
// the file cannot be read. Never throws.
std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key);

// Sets key=value in section: an existing key line is replaced in place, a
// missing key is added at the end of its section, a missing section at the end
// of the file, a missing file is created. The file is replaced atomically
// (temporary file, fsync, rename), so a crash never leaves it half-written.
// Throws EProfileError naming the file when it cannot be written.
void WriteProfileString(const std::string& path, const std::string& section,
                        const std::string& key, const std::string& value);

}  // namespace mervo
