// Form bodies, reply lines and pairs, and download file names.
#include "server/request_rules.h"

#include <algorithm>
#include <cstdio>

#include "codec/codec.h"
#include "server/download_limits.h"

namespace mervo {

// Only the 26 ASCII capitals change, so bytes of UTF-8 sequences pass through untouched.
std::string LowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// name must already be lower case, since only the line's prefix of name's length is lower-cased
// before comparing; a line shorter than name yields a shorter prefix and cannot match.
bool HeaderValue(const std::vector<std::string>& headers, std::string_view name,
                 std::string& value) {
  for (const std::string& line : headers) {
    if (LowerAscii(std::string_view(line).substr(0, name.size())) == name) {
      // The value keeps any blanks after the colon.
      value = line.substr(name.size());
      return true;
    }
  }
  return false;
}

std::string FormValue(std::string_view value) {
  // PercentEncode already escapes "%", so the marks can be replaced after it
  // without any risk of double encoding.
  const std::string encoded = PercentEncode(value);
  std::string out;
  out.reserve(encoded.size());
  // Each mark becomes its escape, e.g. "a&b=c" turns into "a%26b%3Dc".
  for (const char c : encoded) {
    switch (c) {
      case '&':
        out += "%26";
        break;
      case '=':
        out += "%3D";
        break;
      case '+':
        out += "%2B";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string RegisterBody(std::string_view appId, std::string_view mitraId, std::string_view userId,
                         std::string_view version) {
  return "regID=" + FormValue(appId) + "&mitraID=" + FormValue(mitraId) +
         "&userID=" + FormValue(userId) + "&version=" + FormValue(version);
}

std::string ConfigBody(std::string_view appId, std::string_view mitraId, std::string_view version) {
  return "regID=" + FormValue(appId) + "&mitraID=" + FormValue(mitraId) +
         "&version=" + FormValue(version);
}

std::string DownloadBody(std::string_view appId, std::string_view mitraId, std::string_view version,
                         std::string_view fileId) {
  std::string body = ConfigBody(appId, mitraId, version);
  // The main application's request (empty fileId) is the plain ConfigBody.
  if (!fileId.empty()) body += "&fileid=" + FormValue(fileId);
  return body;
}

// For "a\r\n\nb" the loop yields "a", "" and "b"; "a\n" yields only "a", because the loop stops
// once start reaches the end.
std::vector<std::string> SplitLines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = start;
    while (end < text.size() && text[end] != '\r' && text[end] != '\n') ++end;
    lines.emplace_back(text.substr(start, end - start));
    if (end < text.size()) {
      // CR LF is one line end; a lone CR or LF is one too.
      end += (text[end] == '\r' && end + 1 < text.size() && text[end + 1] == '\n') ? 2 : 1;
    }
    start = end;
  }
  return lines;
}

// Every line gets CR LF, including the last, so SplitLines on the result gives back the same lines
// whatever ends the input had.
std::string LinesText(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    out += line;
    out += "\r\n";
  }
  return out;
}

// Lower-casing the key makes "RegID" and "regid" one entry, while TEntry keeps the spelling last
// written.
void TReplyPairs::Set(std::string_view name, std::string_view value) {
  std::string key = LowerAscii(name);
  if (value.empty()) {
    entries_.erase(key);
    return;
  }
  entries_[std::move(key)] = TEntry{std::string(name), std::string(value)};
}

std::string TReplyPairs::Value(std::string_view name) const {
  const auto it = entries_.find(LowerAscii(name));
  return it == entries_.end() ? std::string() : it->second.value;
}

bool TReplyPairs::Has(std::string_view name) const {
  return entries_.count(LowerAscii(name)) != 0;
}

// For "a=1&b=x=y" the pairs are a="1" and b="x=y"; a later empty value such as "a=" removes the
// earlier a through Set.
TReplyPairs ParseReplyPairs(std::string_view text) {
  TReplyPairs pairs;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t equals = rest.find('=');
    // A trailing piece without "=" is dropped here rather than stored.
    if (equals == std::string_view::npos) break;
    const std::string_view name = rest.substr(0, equals);
    rest.remove_prefix(equals + 1);
    const std::size_t amp = rest.find('&');
    std::string_view value;
    if (amp == std::string_view::npos) {
      value = rest;
      rest = {};
    } else {
      value = rest.substr(0, amp);
      rest.remove_prefix(amp + 1);
    }
    pairs.Set(name, value);
  }
  return pairs;
}

bool FileNameFromHeaders(const std::vector<std::string>& headers, std::string& fileName) {
  const int index = IndexOfPrefix("Filename", headers);
  if (index < 0) return false;
  std::string line = headers[static_cast<std::size_t>(index)];
  TakeToken(line, ":");
  fileName = line;
  return true;
}

bool IsSafeServerFileName(std::string_view name) {
  if (name.empty() || name == "." || name == "..") return false;
  // The explicit length of 3 keeps the NUL in the set; a plain literal would end before it.
  return name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string PrintableText(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // The backslash is escaped too, so "\x41" in the output always means an escaped byte and never
    // literal text.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      // Eight bytes hold "\xNN" and its terminating NUL.
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

}  // namespace mervo

namespace mervo {
namespace {

// At most 18 digits keeps value*10 + digit below the int64 maximum, so the loop cannot overflow;
// signs and blanks are rejected.
bool ParseDecimal(std::string_view text, std::int64_t& value) {
  if (text.empty() || text.size() > 18) return false;
  value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + (c - '0');
  }
  return true;
}

std::string_view TrimBlanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

}  // namespace

bool ParseContentRange(std::string_view value, std::int64_t& start, std::int64_t& end,
                       std::int64_t& total) {
  value = TrimBlanks(value);
  // The six bytes "bytes " must match in any case; blanks after them are trimmed next.
  if (value.size() < 6 || LowerAscii(value.substr(0, 6)) != "bytes ") return false;
  value = TrimBlanks(value.substr(6));
  const std::size_t dash = value.find('-');
  const std::size_t slash = value.find('/');
  // Requiring the slash after the dash rejects text such as "1/2-3".
  if (dash == std::string_view::npos || slash == std::string_view::npos || slash < dash)
    return false;
  // For "0-99/1000": start 0, end 99, total 1000; a blank inside a number, as in "0 - 99", fails
  // ParseDecimal.
  if (!ParseDecimal(value.substr(0, dash), start) ||
      !ParseDecimal(value.substr(dash + 1, slash - dash - 1), end) || end < start)
    return false;
  const std::string_view totalText = value.substr(slash + 1);
  if (totalText == "*") {
    total = -1;
    return true;
  }
  // total must exceed end: "0-99/100" passes, "0-99/99" fails.
  return ParseDecimal(totalText, total) && total > end;
}

std::string Sha256FromHash(std::string_view hash) {
  // 71 bytes: the seven of "sha256:" plus 64 digits.
  if (hash.size() != 7 + 64 || LowerAscii(hash.substr(0, 7)) != "sha256:") return {};
  std::string digest = LowerAscii(hash.substr(7));
  for (const char c : digest) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return {};
  }
  return digest;
}

// Three newline-ended lines; the size is plain decimal, unencoded.
std::string DownloadIdentity(std::string_view fileId, std::string_view hash, std::int64_t size) {
  return "fileid=" + FormValue(fileId) + "\nhash=" + FormValue(hash) +
         "\nsize=" + std::to_string(size) + "\n";
}

std::int64_t DownloadSizeLimit(std::int64_t size) {
  // A size of 0 or less is unknown, so only the absolute cap applies.
  if (size <= 0 || size >= kMaxDownloadBytes) return kMaxDownloadBytes;
  // For size 1000 the limit is 2000 + kDownloadSlackBytes unless that reaches kMaxDownloadBytes.
  return std::min(kMaxDownloadBytes, 2 * size + kDownloadSlackBytes);
}

}  // namespace mervo
