// Profile (INI) files with the Windows rules: case-insensitive section and key
// names, first match wins, in-place replacement. Every call opens the file
// afresh; nothing is cached.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace mervo {

// Raised when a profile file cannot be written; what() names the file.
class EProfileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// --- The rules, as pure functions over the bytes of a file (no I/O).
// A section header is a line whose first non-blank character is "["; its name
// runs to the first "]" (or the end of the line), blanks around it dropped. A
// key line is any other line with an "="; its name is the text before the
// first "=", blanks dropped. Lines end in LF or CR LF; a leading UTF-8 byte
// order mark is ignored. Names match without regard to ASCII letter case.

// The value of key in the first section named section (first matching key
// line), trimmed of blanks and of one pair of enclosing double or single
// quotes; empty when the section or key is missing.
std::string ProfileGetValue(std::string_view content, std::string_view section,
                            std::string_view key);

// The content with key=value set: the first matching key line of the first
// matching section is replaced in place; otherwise the line is added after
// the last non-blank line of that section, or a new section with the key is
// added at the end. Every other byte is kept. New lines end like the file's
// first line, CR LF for a file without any line end. section, key and value
// must not contain line breaks (WriteProfileString checks this).
std::string ProfileSetValue(std::string_view content, std::string_view section,
                            std::string_view key, std::string_view value);

// --- Values that come from elsewhere (a server's document).

// The one-line form in which a value is stored: CR, LF and NUL become spaces
// and blanks around the text are dropped.
std::string ProfileLineValue(std::string_view value);

// What ReadProfileString returns after value was written with
// WriteProfileString in its one-line form: compare a stored value with this,
// never with the raw value, or a value that is not stored as given would
// never compare equal.
std::string ProfileStoredForm(std::string_view value);

// Whether text can name a section that reads back as itself: not empty,
// without "]", a line break or NUL, and without blanks around it.
bool IsProfileSectionName(std::string_view text);

// --- The file operations.

// The largest profile file read by default: startup.ini holds a few records
// for each of the (bounded number of) modules, the registry store far less.
// A larger file reads as unreadable.
inline constexpr std::size_t kMaxProfileBytes = 8 << 20;

// One key to set with WriteProfileStrings.
struct TProfileEntry {
  std::string section;
  std::string key;
  std::string value;
};

// The value of key in section, trimmed of spaces and of one pair of enclosing
// double or single quotes; empty when the file, section or key is missing or
// the file cannot be read (larger than maxBytes included). Never throws.
std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key, std::size_t maxBytes = kMaxProfileBytes);

// Sets key=value in section: an existing key line is replaced in place, a
// missing key is added at the end of its section, a missing section at the end
// of the file, a missing file is created. The file is replaced atomically
// (temporary file, fsync, rename), so a crash never leaves it half-written.
// A new file ends its lines in CR LF, like the files of the Windows launcher;
// an existing file keeps its own line ends. A file whose owner made it
// read-only is refused, not replaced.
// Throws EProfileError naming the file when it cannot be written, or when
// section, key or value cannot be stored as one line (a line break or NUL in
// any of them, "=" in the key, "]" in the section, an empty key); the file is
// then left as it was. A file that cannot be read (larger than maxBytes
// included) is never replaced.
void WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value, std::size_t maxBytes = kMaxProfileBytes);

// Sets every entry, in order, as WriteProfileString would, with one read and
// one atomic replacement of the file: all of them are written or none. Throws
// as WriteProfileString does (an entry that cannot be stored on one line
// leaves the file as it was).
void WriteProfileStrings(const std::string& path, const std::vector<TProfileEntry>& entries,
                         std::size_t maxBytes = kMaxProfileBytes);

}  // namespace mervo
