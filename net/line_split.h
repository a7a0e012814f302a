// Pure rules over received bytes that the socket layer applies while reading:
// finding a line terminator (with the lenient CR/LF matching used for HTTP
// replies), carrying half of a CR LF pair over to the next packet, and reading
// the status lines of a proxy's CONNECT reply. No I/O here.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace mervo {

struct TLineEnd {
  // Index of the terminator in the data, or npos when there is none yet.
  std::size_t pos = std::string_view::npos;
  // Bytes the terminator occupies (to be removed with it).
  std::size_t length = 0;
  // A lone CR / lone LF ended the line; its partner may still come at the
  // start of the next packet and must then be dropped.
  bool pendingCR = false;
  bool pendingLF = false;
  bool found() const { return pos != std::string_view::npos; }
};

// Finds the first terminator in data at or after index from.
// lenient = true (a CR LF terminator with line-end conversion on): the first CR
// or LF ends the line; CR LF and LF CR count as one terminator; a lone CR or LF
// (the last byte so far, or followed by anything else) sets pendingCR/pendingLF.
// Otherwise terminator is searched literally; an empty terminator never matches.
TLineEnd FindLineEnd(std::string_view data, std::string_view terminator, bool lenient,
                     std::size_t from = 0);

// The start of a freshly received block without the partner of a lone line end
// that ended the previous line: a leading LF is dropped after a lone CR, a
// leading CR after a lone LF.
std::string_view DropLineEndCarry(std::string_view block, bool pendingCR, bool pendingLF);

// One line of a proxy's reply to CONNECT, as read with LF as the terminator
// (so it may still end in CR). A line that starts with "HTTP/" and is longer
// than 11 characters decides the tunnel: open when its 10th character (the
// first digit of the status code) is "2", closed otherwise. Any other line
// leaves the decision as it was.
bool TunnelStateAfterLine(std::string_view line, bool active);

// True when the line ends the proxy's reply header: empty or a lone CR.
bool IsTunnelReplyEnd(std::string_view line);

// The three pieces of a CONNECT request, each sent on its own: the request
// line, the Basic proxy authorization line (empty when user is empty) and the
// blank line. host is written in brackets when it is an IPv6 literal.
struct TConnectRequest {
  std::string requestLine;
  std::string authorizationLine;
  std::string blankLine;
};
TConnectRequest BuildConnectRequest(std::string_view host, std::string_view port,
                                    std::string_view user, std::string_view password);

// Address literals as the socket layer recognises them when it picks the
// address family. IPv4: four dot-separated decimal numbers 0..255 (spaces around
// a part are ignored). IPv6: "::" or up to eight ":"-separated hex groups
// 0..FFFF with at most one empty group, the last optionally followed by "%"
// and a hex zone number.
bool IsIP4Literal(std::string_view text);
bool IsIP6Literal(std::string_view text);

}  // namespace mervo
