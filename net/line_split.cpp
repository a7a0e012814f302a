// Line terminators, the CONNECT request and reply rules, and address literals:
// pure functions over bytes used by the socket layer.
#include "net/line_split.h"

#include "codec/codec.h"

namespace mervo {

// Lenient mode ignores terminator and looks only at CR and LF bytes; a from past the end is
// clamped, so the search finds nothing instead of reading out of range. For example, "ab\r\ncd"
// gives pos 2 and length 2, while "ab\r" gives pos 2, length 1 and pendingCR.
TLineEnd FindLineEnd(std::string_view data, std::string_view terminator, bool lenient,
                     std::size_t from) {
  TLineEnd end;
  if (from > data.size()) from = data.size();
  if (!lenient) {
    if (terminator.empty()) return end;
    const std::size_t pos = data.find(terminator, from);
    if (pos != std::string_view::npos) {
      end.pos = pos;
      end.length = terminator.size();
    }
    return end;
  }
  const std::size_t pos = data.find_first_of("\r\n", from);
  if (pos == std::string_view::npos) return end;
  end.pos = pos;
  const char first = data[pos];
  // A pair needs a following byte. When the CR or LF is the last byte so far, its partner may
  // still arrive later, so the lone-terminator flags below are set instead. "\r\r" ends two lines,
  // each with length 1.
  if (pos + 1 < data.size()) {
    const char next = data[pos + 1];
    if ((first == '\r' && next == '\n') || (first == '\n' && next == '\r')) {
      end.length = 2;
      return end;
    }
  }
  end.length = 1;
  end.pendingCR = first == '\r';
  end.pendingLF = first == '\n';
  return end;
}

// At most one byte is removed, and only the partner of the flagged lone terminator, so a CR that
// follows a lone CR stays and ends the next line.
std::string_view DropLineEndCarry(std::string_view block, bool pendingCR, bool pendingLF) {
  if (!block.empty() &&
      ((pendingCR && block.front() == '\n') || (pendingLF && block.front() == '\r')))
    block.remove_prefix(1);
  return block;
}

bool TunnelStateAfterLine(std::string_view line, bool active) {
  // The length check keeps index 9 in range. "HTTP/1.0 200 OK" has '2' there and opens the tunnel,
  // while a 407 reply closes it.
  if (line.size() > 11 && line.substr(0, 5) == "HTTP/") return line[9] == '2';
  return active;
}

bool IsTunnelReplyEnd(std::string_view line) {
  return line.empty() || line == "\r";
}

TConnectRequest BuildConnectRequest(std::string_view host, std::string_view port,
                                    std::string_view user, std::string_view password) {
  TConnectRequest request;
  std::string target(host);
  // Brackets keep an IPv6 address's colons apart from the port: host "::1" with port "8080" gives
  // "CONNECT [::1]:8080 HTTP/1.0\r\n".
  if (IsIP6Literal(host)) target = "[" + target + "]";
  request.requestLine = "CONNECT " + target + ":" + std::string(port) + " HTTP/1.0\r\n";
  // The colon and password are joined even when the password is empty, so user "u" alone encodes
  // "u:".
  if (!user.empty()) {
    request.authorizationLine = "Proxy-Authorization: Basic " +
                                Base64Encode(std::string(user) + ":" + std::string(password)) +
                                "\r\n";
  }
  request.blankLine = "\r\n";
  return request;
}

namespace {

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

std::string_view TrimSpaces(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

// One hexadecimal group 0..FFFF; leading zeros are allowed.
bool IsHexGroup(std::string_view group) {
  if (group.empty()) return false;
  unsigned value = 0;
  for (char c : group) {
    if (!IsHexDigit(c)) return false;
    // (c | 0x20) lowercases A-F so one formula serves both cases. The limit is checked after every
    // digit, so "1FFFF" fails at its fifth digit while "0000F" passes.
    value = value * 16 + static_cast<unsigned>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    if (value > 0xFFFF) return false;
  }
  return true;
}

}  // namespace

bool IsIP4Literal(std::string_view text) {
  int parts = 0;
  while (true) {
    // substr with npos takes the rest of the text, so the last part is read the same way as the
    // others.
    const std::size_t dot = text.find('.');
    const std::string_view part = TrimSpaces(text.substr(0, dot));
    // At most three digits keeps value below 1000 before the 255 check. An empty part rejects
    // "1..2.3" as well as a trailing dot.
    if (part.empty() || part.size() > 3) return false;
    unsigned value = 0;
    for (char c : part) {
      if (c < '0' || c > '9') return false;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return false;
    ++parts;
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return parts == 4;
}

bool IsIP6Literal(std::string_view text) {
  if (text == "::") return true;
  const std::size_t percent = text.find('%');
  if (percent != std::string_view::npos) {
    // The zone is checked and cut off before the groups are read, so "fe80::1%2" is then checked
    // as "fe80::1".
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty()) return false;
    for (char c : zone) {
      if (!IsHexDigit(c)) return false;
    }
    text = text.substr(0, percent);
  }
  if (text.find(':') == std::string_view::npos) return false;
  // "::" may stand for one run of zero groups, once; it shows as empty groups
  // at the start, in the middle or at the end.
  const std::size_t gap = text.find("::");
  // The second search starts one byte after the first "::", so ":::" holds an overlapping second
  // gap and is rejected.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos)
    return false;
  std::string_view rest = text;
  int groups = 0;
  if (gap != std::string_view::npos) {
    const std::string_view head = text.substr(0, gap);
    const std::string_view tail = text.substr(gap + 2);
    for (std::string_view side : {head, tail}) {
      if (side.empty()) continue;
      while (true) {
        const std::size_t colon = side.find(':');
        if (!IsHexGroup(side.substr(0, colon))) return false;
        ++groups;
        if (colon == std::string_view::npos) break;
        side.remove_prefix(colon + 1);
      }
    }
    // The gap stands for at least one group, so at most seven may be written; "fe80::1" counts
    // two.
    return groups <= 7;
  }
  while (true) {
    const std::size_t colon = rest.find(':');
    if (!IsHexGroup(rest.substr(0, colon))) return false;
    ++groups;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  // Without a gap, all eight groups must be written out.
  return groups == 8;
}

}  // namespace mervo
