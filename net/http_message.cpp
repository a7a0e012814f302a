// HTTP/1.x message rules of the client: URL splitting, request header lines,
// status and header parsing, cookies, and the response reader state machine.
#include "net/http_message.h"

#include <algorithm>
#include <iterator>

#include "codec/codec.h"

namespace mervo {
namespace {

// Every byte up to 0x20 counts as blank, so tab, CR, LF and NUL are trimmed along with the space.
// The unsigned cast keeps bytes above 0x7F, which are negative as signed char, from counting as
// blank.
bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 0x20;
}

// Trimming treats every control character and the space as blank, the way
// header values are cleaned everywhere in the client.
std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsBlank(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

// The case mapping covers ASCII letters only; every other byte passes through unchanged.
std::string Upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool StartsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// The text after the first space; the whole text when there is no space (so
// "Content-Length:5" yields itself and is no number).
std::string_view AfterFirstSpace(std::string_view s) {
  std::size_t p = s.find(' ');
  return p == std::string_view::npos ? s : s.substr(p + 1);
}

}  // namespace

TUrlParts SplitUrl(std::string_view url) {
  TUrlParts parts;
  std::string_view rest = url;
  if (std::size_t p = url.find("://"); p != std::string_view::npos) {
    parts.Protocol = std::string(url.substr(0, p));
    rest = url.substr(p + 3);
  }
  const std::string proto = Upper(parts.Protocol);
  if (proto == "HTTPS") parts.Port = "443";
  if (proto == "FTP") parts.Port = "21";

  std::size_t at = rest.find('@');
  std::size_t slash = rest.find('/');
  // An '@' is user info only when it comes before the first '/', so "host/a@b" keeps the '@' in
  // the path. slash is searched again because cutting rest moved it.
  if (at != std::string_view::npos && (slash == std::string_view::npos || at < slash)) {
    std::string_view userInfo = rest.substr(0, at);
    // Only the first ':' splits user from password, so the password may itself contain ':'.
    if (std::size_t c = userInfo.find(':'); c != std::string_view::npos) {
      parts.User = std::string(userInfo.substr(0, c));
      parts.Password = std::string(userInfo.substr(c + 1));
    } else {
      parts.User = std::string(userInfo);
    }
    rest = rest.substr(at + 1);
    slash = rest.find('/');
  }

  std::string_view hostPart = rest;
  std::string_view pathPart;
  if (slash != std::string_view::npos) {
    hostPart = rest.substr(0, slash);
    pathPart = rest.substr(slash + 1);
  }

  // Inside brackets the colons of an IPv6 literal are not port separators. A missing ']' takes the
  // rest as host and leaves the port unchanged.
  if (!hostPart.empty() && hostPart.front() == '[') {
    std::size_t close = hostPart.find(']');
    if (close == std::string_view::npos) {
      parts.Host = std::string(hostPart.substr(1));
    } else {
      parts.Host = std::string(hostPart.substr(1, close - 1));
      std::string_view after = hostPart.substr(close + 1);
      if (!after.empty() && after.front() == ':') parts.Port = std::string(after.substr(1));
    }
  } else if (std::size_t c = hostPart.find(':'); c != std::string_view::npos) {
    parts.Host = std::string(hostPart.substr(0, c));
    parts.Port = std::string(hostPart.substr(c + 1));
  } else {
    parts.Host = std::string(hostPart);
  }

  // FullPath always starts with "/", and a URL with no path at all gets "/".
  parts.FullPath = std::string("/").append(pathPart);
  if (std::size_t q = pathPart.find('?'); q != std::string_view::npos) {
    parts.Path = std::string("/").append(pathPart.substr(0, q));
    parts.Parameters = std::string(pathPart.substr(q + 1));
  } else {
    parts.Path = parts.FullPath;
  }
  if (parts.Host.empty()) parts.Host = "localhost";
  return parts;
}

// Skips the protocol word, reads the number up to the next space, and trims the rest as the reason
// text. "HTTP/1.1 404 Not Found" gives 404 and "Not Found". "HTTP/1.0 200" gives 200 and empty
// text. A code that is not a number gives 0.
void ParseStatusLine(std::string_view line, std::int32_t& code, std::string& text) {
  std::string_view rest = Trim(AfterFirstSpace(line));
  std::string_view number = rest;
  text.clear();
  if (std::size_t p = rest.find(' '); p != std::string_view::npos) {
    number = rest.substr(0, p);
    text = std::string(Trim(rest.substr(p + 1)));
  }
  int value = 0;
  code = TryTextToInt(number, value) ? value : 0;
}

// Joins lines[index] with the continuation lines after it and leaves index on the first line not
// taken. A continuation starts with a space, tab, '"', ':' or '='. The test index + 1 < size means
// the last element is never folded in. An empty first line is returned as it is.
std::string UnfoldHeader(const std::vector<std::string>& lines, std::size_t& index) {
  std::string result = lines[index];
  ++index;
  if (!result.empty()) {
    while (index + 1 < lines.size()) {
      const std::string& next = lines[index];
      if (next.empty()) break;
      // A tab counts as a space only for this test; Trim drops it from the joined text.
      const char first = next.front() == '\t' ? ' ' : next.front();
      if (first != ' ' && first != '"' && first != ':' && first != '=') break;
      result += ' ';
      result += Trim(next);
      ++index;
    }
  }
  return std::string(TrimRight(result));
}

// Keeps cookies as "name=value" entries whose names match case-insensitively. Only the text before
// the first ';' counts, so attributes such as Path are dropped. An empty value deletes the entry:
// "Set-Cookie: id=; Path=/" removes "id". A new value replaces the entry at the same position;
// otherwise it is appended.
void CollectCookies(const std::vector<std::string>& headers, std::vector<std::string>& cookies) {
  for (const std::string& line : headers) {
    if (!StartsWith(Lower(line), "set-cookie:")) continue;
    // The prefix test has already matched "set-cookie:", so find(':') cannot be npos here.
    std::string_view text = std::string_view(line).substr(line.find(':') + 1);
    text = Trim(text.substr(0, text.find(';')));
    std::size_t eq = text.find('=');
    std::string name(Trim(text.substr(0, eq)));
    // A cookie with no '=' gets an empty value and so counts as a deletion.
    std::string value(eq == std::string_view::npos ? std::string_view()
                                                   : Trim(text.substr(eq + 1)));
    const std::string key = Lower(name);
    auto it = std::find_if(cookies.begin(), cookies.end(), [&](const std::string& entry) {
      return Lower(entry.substr(0, entry.find('='))) == key;
    });
    if (value.empty()) {
      if (it != cookies.end()) cookies.erase(it);
    } else if (it != cookies.end()) {
      *it = name + "=" + value;
    } else {
      cookies.push_back(name + "=" + value);
    }
  }
}

// Puts the request line and standard headers before the caller's lines, then makes sure the list
// ends with the empty line that HeaderBlock turns into the blank line ending the head.
void BuildRequestHeaders(const THttpRequestHead& head, std::vector<std::string>& headers) {
  // Collected top-down; the lines of the caller stay below them.
  std::vector<std::string> top;
  const bool http09 = head.Protocol == "0.9";
  // Host is bracketed whenever it contains a ':', as an IPv6 literal from SplitUrl does, both in
  // the URI and in the Host header.
  const bool ipv6 = head.Url.Host.find(':') != std::string::npos;
  const std::string hostText = ipv6 ? "[" + head.Url.Host + "]" : head.Url.Host;

  std::string uri = head.Url.FullPath;
  if (head.ProxyMode) {
    uri = head.Url.Protocol + "://" + hostText + ":" + head.Url.Port + head.Url.FullPath;
  }
  if (uri == "/*") uri = "*";
  std::string requestLine = Upper(head.Method) + " " + uri;
  if (!http09) requestLine += " HTTP/" + head.Protocol;
  top.push_back(requestLine);

  std::string host = "Host: " + hostText;
  // Only "80" is left out, so an https URL on 443 still gets ":443" when AddPortNumberToHost is
  // set.
  if (head.AddPortNumberToHost && head.Url.Port != "80") host += ":" + head.Url.Port;
  top.push_back(host);

  if (head.ProxyMode && !head.ProxyUser.empty()) {
    top.push_back("Proxy-Authorization: Basic " +
                  Base64Encode(head.ProxyUser + ":" + head.ProxyPass));
  }
  if (!head.User.empty()) {
    top.push_back("Authorization: Basic " + Base64Encode(head.User + ":" + head.Password));
  }
  const std::string prefix = head.ProxyMode ? "Proxy-" : "";
  if (head.KeepAlive) {
    top.push_back("Keep-Alive: " + std::to_string(head.KeepAliveTimeout));
    top.push_back(prefix + "Connection: keep-alive");
  } else {
    top.push_back(prefix + "Connection: close");
  }
  if (!head.Cookies.empty()) {
    std::string cookie = "Cookie: ";
    for (std::size_t i = 0; i < head.Cookies.size(); ++i) {
      if (i > 0) cookie += "; ";
      cookie += head.Cookies[i];
    }
    top.push_back(cookie);
  }
  // RangeStart 100 with RangeEnd 199 gives "bytes=100-199". RangeStart 100 with RangeEnd 0 gives
  // the open form "bytes=100-". RangeStart 0 with RangeEnd 50 gives "bytes=0-50".
  if (head.RangeStart > 0 || head.RangeEnd > 0) {
    std::string range = "Range: bytes=" + std::to_string(head.RangeStart) + "-";
    if (head.RangeEnd >= head.RangeStart) range += std::to_string(head.RangeEnd);
    top.push_back(range);
  }
  if (!head.UserAgent.empty()) top.push_back("User-Agent: " + head.UserAgent);
  if (head.Sending) {
    if (!head.MimeType.empty()) top.push_back("Content-Type: " + head.MimeType);
    top.push_back("Content-Length: " + std::to_string(head.BodySize));
  }
  if (head.ContinueMode) top.push_back("Expect: 100-continue");

  headers.insert(headers.begin(), top.begin(), top.end());
  // After the insert, headers holds at least the request line and Host, so back() is valid.
  if (headers.back() != "") headers.emplace_back();
}

// HTTP/0.9 sends the request line alone. Every other protocol ends each line with CR LF, so the
// trailing empty entry becomes the blank line.
std::string HeaderBlock(const std::vector<std::string>& headers, std::string_view protocol) {
  std::string block;
  if (protocol == "0.9") {
    if (!headers.empty()) block = headers.front() + "\r\n";
    return block;
  }
  for (const std::string& line : headers) {
    block += line;
    block += "\r\n";
  }
  return block;
}

// Reads a chunk size in hex and ignores anything after a space or ';'. For example, "1A;ext=x"
// gives 26. Empty or non-hex text gives -1. So does any value above 0x7FFFFFFF; that bound is
// checked after each digit, so the uint64 cannot overflow.
std::int64_t ParseChunkSize(std::string_view line) {
  std::string_view text = line.substr(0, line.find(' '));
  text = Trim(text.substr(0, text.find(';')));
  if (text.empty()) return -1;
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return -1;
    }
    value = value * 16 + static_cast<std::uint64_t>(digit);
    if (value > 0x7FFFFFFFu) return -1;
  }
  return static_cast<std::int64_t>(value);
}

// --- THttpResponseReader --------------------------------------------------------

THttpResponseReader::THttpResponseReader(std::string& document, bool proxyMode,
                                         std::string_view protocol, bool headRequest)
    : document_(document),
      proxyMode_(proxyMode),
      headRequest_(headRequest),
      mimeType_("text/html"),
      close_(protocol != "1.1") {}

// The phase fixes what the caller must feed next: a line, a counted run of bytes, everything until
// close, or nothing.
void THttpResponseReader::SetPhase(TPhase phase) {
  phase_ = phase;
  switch (phase) {
    case TPhase::Status:
    case TPhase::Header:
    case TPhase::ChunkSize:
      need_ = THttpNeed::Line;
      break;
    case TPhase::ChunkData:
    case TPhase::Length:
      need_ = THttpNeed::Bytes;
      break;
    case TPhase::UntilClose:
      need_ = THttpNeed::UntilClose;
      break;
    case TPhase::Finished:
      need_ = THttpNeed::Done;
      break;
  }
}

// Finished asks for nothing, so once error_ is set, later input is ignored.
void THttpResponseReader::Fail(int code) {
  error_ = code;
  SetPhase(TPhase::Finished);
}

// Adds the line plus its CR LF to a total that runs across the status line, interim answers and
// every header line. It returns false when one line exceeds kHttpMaxLineLength or the total
// exceeds kHttpMaxHeaderBlock.
bool THttpResponseReader::CountHeaderBytes(std::size_t lineLength) {
  headerBytes_ += static_cast<std::int64_t>(lineLength) + 2;
  return lineLength <= static_cast<std::size_t>(kHttpMaxLineLength) &&
         headerBytes_ <= kHttpMaxHeaderBlock;
}

// Takes a head that was read elsewhere and goes straight to the body phase, bypassing the Status
// and Header phases.
void THttpResponseReader::StartWithHead(const std::string& statusLine,
                                        const std::vector<std::string>& headerLines) {
  headers_.push_back(statusLine);
  ParseStatusLine(statusLine, resultCode_, resultString_);
  ProcessHeaderLines(headerLines);
  StartBody();
}

void THttpResponseReader::TakeStatusLine(std::string_view line) {
  if (StartsWith(Upper(line.substr(0, 5)), "HTTP/")) {
    headers_.emplace_back(line);
    ParseStatusLine(line, resultCode_, resultString_);
    // Staying in Status means the empty line after the interim answer is skipped. The next status
    // line is then also pushed to headers_.
    if (resultCode_ == 100) return;  // an interim answer: the real status follows
  } else {
    // No status line: an answer without headers. Keep what came as body text.
    document_.append(line);
    document_.append("\r\n");
    resultCode_ = 0;
  }
  // headers_ is empty only when no status line has been seen, not even an interim 100. The
  // non-HTTP first line then starts the body at once.
  if (headers_.empty()) {
    StartBody();
  } else {
    SetPhase(TPhase::Header);
  }
}

// Unfolds each header and records what shapes the body. Chunked wins over a length in either
// order, because it sets the mode outright while Content-Length only upgrades ByClose.
void THttpResponseReader::ProcessHeaderLines(const std::vector<std::string>& raw) {
  std::size_t i = 0;
  while (i < raw.size()) {
    std::string line = UnfoldHeader(raw, i);
    const std::string upper = Upper(line);
    if (StartsWith(upper, "CONTENT-LENGTH:")) {
      int value = 0;
      // AfterFirstSpace needs a space after the colon. "Content-Length:5" yields no number, sets
      // length_ to -1 and leaves the mode as it was.
      length_ = TryTextToInt(Trim(AfterFirstSpace(line)), value) ? value : -1;
      if (length_ != -1 && bodyMode_ == TBodyMode::ByClose) bodyMode_ = TBodyMode::ByLength;
    }
    if (StartsWith(upper, "CONTENT-TYPE:")) mimeType_ = std::string(Trim(AfterFirstSpace(line)));
    if (StartsWith(upper, "TRANSFER-ENCODING:") &&
        AfterFirstSpace(upper).find("CHUNKED") != std::string_view::npos) {
      bodyMode_ = TBodyMode::Chunked;
    }
    const char* connection = proxyMode_ ? "PROXY-CONNECTION:" : "CONNECTION:";
    // Any "CLOSE" anywhere in the line counts. close_ is only set here, never cleared.
    if (StartsWith(upper, connection) && upper.find("CLOSE") != std::string::npos) close_ = true;
    headers_.push_back(std::move(line));
  }
}

void THttpResponseReader::ExpectBytes(std::int64_t count, TPhase phase) {
  needed_ = count;
  SetPhase(phase);
}

// A HEAD request and 204 or 304 answers have no body, whatever their headers say. With a length,
// "Content-Length: 5" sets downloadSize_ to 5 and awaits 5 bytes, while 0 or -1 ends at once.
void THttpResponseReader::StartBody() {
  headComplete_ = true;
  if (headRequest_ || resultCode_ == 204 || resultCode_ == 304) {
    SetPhase(TPhase::Finished);
    return;
  }
  switch (bodyMode_) {
    case TBodyMode::ByClose:
      SetPhase(TPhase::UntilClose);
      break;
    case TBodyMode::ByLength:
      if (length_ < 1) {
        SetPhase(TPhase::Finished);
      } else {
        downloadSize_ = length_;
        ExpectBytes(length_, TPhase::Length);
      }
      break;
    case TBodyMode::Chunked:
      SetPhase(TPhase::ChunkSize);
      break;
  }
}

// In Status, blank lines before the status line are skipped but still count toward the header
// bytes.
void THttpResponseReader::PutLine(std::string_view line) {
  switch (phase_) {
    case TPhase::Status:
      if (!CountHeaderBytes(line.size())) {
        PutError(kHttpErrorTooLong);
      } else if (!line.empty()) {
        TakeStatusLine(line);
      }
      return;
    case TPhase::Header:
      if (!CountHeaderBytes(line.size())) {
        PutError(kHttpErrorTooLong);
        return;
      }
      // The closing empty line is stored too, so it ends up as an empty entry in headers_. Being
      // the last element, it is never folded.
      rawHeader_.emplace_back(line);
      if (line.empty()) {
        ProcessHeaderLines(rawHeader_);
        rawHeader_.clear();
        StartBody();
      }
      return;
    case TPhase::ChunkSize: {
      // The CR LF after a chunk's data arrives here as an empty line.
      if (line.empty()) return;
      const std::int64_t size = ParseChunkSize(line);
      if (size < 0) {
        // Not a size: what follows cannot be told from data, and taking the
        // body as complete would hand on half of it.
        Fail(kHttpErrorMalformed);
      } else if (size == 0) {
        SetPhase(TPhase::Finished);
      } else {
        // downloadSize_ sums the chunk sizes announced so far.
        downloadSize_ += size;
        ExpectBytes(size, TPhase::ChunkData);
      }
      return;
    }
    default:
      return;  // nothing asked for a line
  }
}

// In the counted phases only what is still needed is appended. With needed_ at 10 and 25 bytes
// given, 10 are appended, needed_ reaches 0 and the phase moves on.
void THttpResponseReader::PutBytes(std::string_view data) {
  switch (phase_) {
    case TPhase::UntilClose:
      document_.append(data);
      return;
    case TPhase::Length:
    case TPhase::ChunkData: {
      // Never more than was asked for.
      const std::size_t take =
          static_cast<std::size_t>(std::min<std::int64_t>(needed_, std::ssize(data)));
      document_.append(data.substr(0, take));
      needed_ -= static_cast<std::int64_t>(take);
      // After a chunk's data the reader returns to ChunkSize, where the CR LF that ends the data
      // arrives as an empty line.
      if (needed_ == 0) SetPhase(phase_ == TPhase::Length ? TPhase::Finished : TPhase::ChunkSize);
      return;
    }
    default:
      return;
  }
}

// This is for bytes the caller put into document_ itself. The count is capped at needed_, so
// needed_ never goes negative.
void THttpResponseReader::BytesAppended(std::int64_t count) {
  if (phase_ != TPhase::Length && phase_ != TPhase::ChunkData) return;
  needed_ -= std::min(count, needed_);
  if (needed_ == 0) SetPhase(phase_ == TPhase::Length ? TPhase::Finished : TPhase::ChunkSize);
}

// Ends the read and keeps what each phase has received. In UntilClose a close is the normal end,
// so kHttpErrorClosed finishes without an error. In the counted and chunk phases any error, a
// close included, is a failure.
void THttpResponseReader::PutError(int code) {
  switch (phase_) {
    case TPhase::Status:
      // The server closed or stayed silent before any status line.
      document_.append("\r\n");
      // The code is reset to 0 even after an interim 100 was parsed.
      resultCode_ = 0;
      Fail(code);
      return;
    case TPhase::Header:
      // Keep the header lines that did arrive.
      ProcessHeaderLines(rawHeader_);
      rawHeader_.clear();
      Fail(code);
      return;
    case TPhase::UntilClose:
      if (code == kHttpErrorClosed) {
        SetPhase(TPhase::Finished);
      } else {
        Fail(code);
      }
      return;
    case TPhase::Finished:
      return;
    default:
      Fail(code);
      return;
  }
}

}  // namespace mervo
