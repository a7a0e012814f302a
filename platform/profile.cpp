// Profile (INI) files: the look-up and replacement rules over bytes, and the
// file operations that apply them with whole-file reads and atomic writes.
#include "platform/profile.h"

#include <cerrno>
#include <cstring>
#include <vector>

#include "platform/durable_file.h"

namespace mervo {
namespace {

struct TLine {
  std::string_view text;  // without its line end
  std::string_view eol;   // "\r\n", "\n", or "" for a last line without one
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

std::vector<TLine> SplitLines(std::string_view content) {
  std::vector<TLine> lines;
  std::size_t pos = 0;
  while (pos < content.size()) {
    std::size_t nl = content.find('\n', pos);
    if (nl == std::string_view::npos) {
      // A lone CR at the very end still ends the last line.
      std::string_view rest = content.substr(pos);
      if (rest.back() == '\r') {
        lines.push_back({rest.substr(0, rest.size() - 1), rest.substr(rest.size() - 1)});
      } else {
        lines.push_back({rest, {}});
      }
      break;
    }
    std::size_t end = nl;
    if (end > pos && content[end - 1] == '\r') --end;
    lines.push_back({content.substr(pos, end - pos), content.substr(end, nl + 1 - end)});
    pos = nl + 1;
  }
  return lines;
}

std::string Join(const std::vector<TLine>& lines) {
  std::string out;
  for (const TLine& l : lines) (out += l.text) += l.eol;
  return out;
}

bool IsBlank(char c) {
  return c == ' ' || c == '\t';
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

char Lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// The text of line i as the rules see it (the first line without a BOM).
std::string_view Interpreted(const std::vector<TLine>& lines, std::size_t i) {
  std::string_view text = lines[i].text;
  if (i == 0 && text.substr(0, kBom.size()) == kBom) text.remove_prefix(kBom.size());
  return text;
}

// Section name when the line is a header.
bool SectionHeader(std::string_view text, std::string_view& name) {
  text = Trim(text);
  if (text.empty() || text.front() != '[') return false;
  text.remove_prefix(1);
  name = Trim(text.substr(0, text.find(']')));
  return true;
}

// Key name and raw value when the line is a key line (not a header).
bool KeyLine(std::string_view text, std::string_view& key, std::string_view& value) {
  std::string_view ignored;
  if (SectionHeader(text, ignored)) return false;
  std::size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  key = Trim(text.substr(0, eq));
  value = text.substr(eq + 1);
  return true;
}

// Index of the header line of the first matching section, or npos.
std::size_t FindSection(const std::vector<TLine>& lines, std::string_view section) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    std::string_view name;
    if (SectionHeader(Interpreted(lines, i), name) && SameName(name, section)) return i;
  }
  return std::string_view::npos;
}

// One past the last line of the section whose header is at index header.
std::size_t SectionEnd(const std::vector<TLine>& lines, std::size_t header) {
  std::string_view name;
  std::size_t i = header + 1;
  while (i < lines.size() && !SectionHeader(lines[i].text, name)) ++i;
  return i;
}

// Gives the line a line end before another line follows it. A lone CR at the
// very end becomes CR LF: the CR keeps ending the line, so text before it
// (even a CR of its own) reads the same afterwards.
void EndLine(TLine& line, std::string_view eol) {
  if (line.eol.empty()) line.eol = eol;
  if (line.eol == "\r") line.eol = "\r\n";
}

}  // namespace

std::string ProfileGetValue(std::string_view content, std::string_view section,
                            std::string_view key) {
  std::vector<TLine> lines = SplitLines(content);
  std::size_t header = FindSection(lines, section);
  if (header == std::string_view::npos) return {};
  std::size_t end = SectionEnd(lines, header);
  for (std::size_t i = header + 1; i < end; ++i) {
    std::string_view name, value;
    if (!KeyLine(lines[i].text, name, value) || !SameName(name, key)) continue;
    value = Trim(value);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    return std::string(value);
  }
  return {};
}

std::string ProfileSetValue(std::string_view content, std::string_view section,
                            std::string_view key, std::string_view value) {
  std::vector<TLine> lines = SplitLines(content);
  std::string_view eol = "\r\n";
  if (!lines.empty() && lines.front().eol == "\n") eol = "\n";

  std::string keyLine = std::string(key) + "=" + std::string(value);
  std::string headerLine = std::string("[").append(section).append("]");

  std::size_t header = FindSection(lines, section);
  if (header != std::string_view::npos) {
    std::size_t end = SectionEnd(lines, header);
    std::size_t last = header;  // last non-blank line of the section
    for (std::size_t i = header + 1; i < end; ++i) {
      std::string_view name, ignored;
      if (KeyLine(lines[i].text, name, ignored) && SameName(name, key)) {
        lines[i].text = keyLine;
        return Join(lines);
      }
      if (!Trim(lines[i].text).empty()) last = i;
    }
    EndLine(lines[last], eol);
    lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(last) + 1, TLine{keyLine, eol});
  } else {
    if (!lines.empty()) EndLine(lines.back(), eol);
    lines.push_back({headerLine, eol});
    lines.push_back({keyLine, eol});
  }
  return Join(lines);
}

std::string ProfileLineValue(std::string_view value) {
  std::string line(value);
  for (char& ch : line) {
    if (ch == '\r' || ch == '\n' || ch == '\0') ch = ' ';
  }
  return std::string(Trim(line));
}

std::string ProfileStoredForm(std::string_view value) {
  const std::string line = ProfileLineValue(value);
  return ProfileGetValue("[S]\nK=" + line + "\n", "S", "K");
}

bool IsProfileSectionName(std::string_view text) {
  // Blanks around a name are dropped when the header is read back, so such a
  // name would never be found again.
  return !text.empty() && Trim(text) == text &&
         text.find_first_of(std::string_view("]\r\n\0", 4)) == std::string::npos;
}

std::string ReadProfileString(const std::string& path, const std::string& section,
                              const std::string& key, std::size_t maxBytes) {
  std::string content;
  if (!ReadWholeFile(path, content, maxBytes)) return {};
  return ProfileGetValue(content, section, key);
}

void WriteProfileString(const std::string& path, const std::string& section, const std::string& key,
                        const std::string& value, std::size_t maxBytes) {
  WriteProfileStrings(path, {{section, key, value}}, maxBytes);
}

void WriteProfileStrings(const std::string& path, const std::vector<TProfileEntry>& entries,
                         std::size_t maxBytes) {
  if (entries.empty()) return;
  auto hasLineBreak = [](const std::string& s) {
    return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  };
  for (const TProfileEntry& entry : entries) {
    const std::string& section = entry.section;
    const std::string& key = entry.key;
    if (hasLineBreak(section) || hasLineBreak(key) || hasLineBreak(entry.value) || key.empty() ||
        key.find('=') != std::string::npos || section.find(']') != std::string::npos) {
      throw EProfileError("Cannot write \"" + key + "\" in [" + section + "] of " + path +
                          ": the name or value cannot be stored on one line");
    }
  }
  std::string content;
  if (!ReadWholeFile(path, content, maxBytes) && errno != ENOENT) {
    // Never replace a file we could not read: its other values would be lost.
    throw EProfileError("Cannot read " + path + ": " + std::strerror(errno));
  }
  for (const TProfileEntry& entry : entries) {
    content = ProfileSetValue(content, entry.section, entry.key, entry.value);
  }
  // A file we could not read back would lose every value in it.
  if (content.size() > maxBytes) {
    throw EProfileError("Cannot write " + path + ": " + std::strerror(EFBIG));
  }
  if (!WriteFileAtomic(path, content)) {
    throw EProfileError("Cannot write " + path + ": " + std::strerror(errno));
  }
}

}  // namespace mervo
