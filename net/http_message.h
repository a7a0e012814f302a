// The HTTP/1.x message rules of the client, apart from any socket: URL
// splitting, the request header lines, status-line and header parsing, cookie
// collection, and the response reader that turns received lines and bytes into
// status, headers and body. THTTPSend (net/http_send.h) drives them over a
// socket; tests and fuzzers drive them over canned bytes.
//
// Everything here is a pure function or a plain value object: no I/O, no
// globals, safe on any thread as long as one object is used by one thread.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace mervo {

// Limits on what a server may make us hold before the body starts: one status
// or header line, and the whole block of status and header lines (interim 100
// answers and blank lines included). Beyond them the request fails.
inline constexpr std::int32_t kHttpMaxLineLength = 64 * 1024;
inline constexpr std::int64_t kHttpMaxHeaderBlock = 1024 * 1024;

// Socket code used when a reply breaks one of the limits above ("No Buffer
// space available", the code the socket gives for an over-long line).
inline constexpr int kHttpErrorTooLong = 10055;
// Socket code of a peer that closed the connection; the normal end of a body
// that is read until close (only when the close was orderly: the driver
// reports a reset or a TLS stream cut without its close alert as
// kHttpErrorCut).
inline constexpr int kHttpErrorClosed = 10054;
// Code for a body cut by a reset, or by a TCP close without the TLS close
// alert ("Network dropped connection on reset").
inline constexpr int kHttpErrorCut = 10052;
// Code for a reply the client itself stopped: its body sink refused it
// ("Software caused connection abort").
inline constexpr int kHttpErrorStopped = 10053;
// Code for a reply that breaks the message rules: a chunk size that is not
// hexadecimal ("Invalid argument").
inline constexpr int kHttpErrorMalformed = 10022;

// The parts of a URL "protocol://user:password@host:port/path?parameters".
struct TUrlParts {
  std::string Protocol = "http";
  std::string User;
  std::string Password;
  std::string Host;
  std::string Port = "80";
  std::string Path;        // "/" + path part before "?"
  std::string Parameters;  // text after the first "?" of the path part
  std::string FullPath;    // "/" + whole path part, parameters included
};

// Splits a URL. Never fails: missing parts keep their defaults (protocol
// "http", port "80", or "443" for https and "21" for ftp, any case), an empty
// host becomes "localhost", and user and password are taken as they stand
// (not percent-decoded). A host in brackets is an IPv6 literal.
TUrlParts SplitUrl(std::string_view url);

// Reads a status line "HTTP/1.1 200 OK": code = the decimal number after the
// first space (0 when it is not a number), text = the rest after the next
// space, trimmed (empty when there is none).
void ParseStatusLine(std::string_view line, std::int32_t& code, std::string& text);

// Returns lines[index] with its continuation lines appended (each trimmed,
// after one space), and advances index past them. A continuation is a
// non-empty line, never the list's last one, that starts with a space, a tab,
// a double quote, ":" or "=" (tabs count as spaces). The result is
// right-trimmed. An empty line has no continuations. index must be valid.
std::string UnfoldHeader(const std::vector<std::string>& lines, std::size_t& index);

// Every "Set-Cookie:" line of headers (name compared case-insensitively) is
// stored into cookies, a list of "name=value" lines: the text after the first
// ":" up to the first ";", split at its first "=", both sides trimmed. A name
// already present (any case) gets the new value; an empty value removes it.
void CollectCookies(const std::vector<std::string>& headers, std::vector<std::string>& cookies);

// Everything the request header lines depend on.
struct THttpRequestHead {
  std::string Method;  // as the caller gave it; written in upper case
  TUrlParts Url;
  std::string User;  // credentials for "Authorization: Basic"; none when User is empty
  std::string Password;
  bool ProxyMode = false;  // plain HTTP through a proxy: absolute URI, "Proxy-" headers
  std::string ProxyUser;
  std::string ProxyPass;
  std::string Protocol = "1.0";
  bool KeepAlive = true;
  std::int32_t KeepAliveTimeout = 300;
  std::string UserAgent;
  std::int64_t RangeStart = 0;
  std::int64_t RangeEnd = 0;
  std::vector<std::string> Cookies;  // "name=value" lines
  bool Sending = false;              // a body follows
  std::size_t BodySize = 0;
  std::string MimeType;  // content type of the body
  bool ContinueMode = false;
  bool AddPortNumberToHost = true;
};

// Puts the request line and the header lines on top of headers, above any
// lines the caller placed there, and ends the list with an empty line when it
// does not end with one already. The order is: request line, Host,
// Proxy-Authorization, Authorization, Keep-Alive, Connection, Cookie, Range,
// User-Agent, Content-Type, Content-Length, Expect, then the caller's lines.
void BuildRequestHeaders(const THttpRequestHead& head, std::vector<std::string>& headers);

// The bytes that precede the body: every line followed by CR LF; for protocol
// "0.9" only the first (request) line.
std::string HeaderBlock(const std::vector<std::string>& headers, std::string_view protocol);

// How the body of a reply is delimited.
enum class TBodyMode { ByClose, ByLength, Chunked };

// What the reader needs next from the connection.
enum class THttpNeed {
  Line,        // one line, without its terminator (PutLine)
  Bytes,       // exactly NeededBytes() bytes (PutBytes, in one or more pieces)
  UntilClose,  // whatever arrives, until the peer closes (PutBytes, then PutError)
  Done,        // the reply is complete or has failed; see Succeeded()
};

// Reads one HTTP reply from a stream of lines and bytes. The driver asks
// Need(), reads that from the connection and hands it over, until Need() is
// Done. A failed read is reported with PutError(code): a closed connection
// (kHttpErrorClosed) while reading until close is the normal end of the body;
// any other error ends the reply as failed, keeping what was read so far.
//
// The body goes into the document given at construction (appended to it).
// Lines that come where a status line should and do not start with "HTTP/"
// are kept in the document with CR LF and make the status 0.
class THttpResponseReader {
 public:
  // proxyMode: look for "Proxy-Connection" instead of "Connection".
  // protocol: the HTTP version of the request ("1.1" keeps the connection).
  // headRequest: the method was "HEAD", so no body follows.
  THttpResponseReader(std::string& document, bool proxyMode, std::string_view protocol,
                      bool headRequest);

  // Starts from a status line and header lines already read (the final
  // answer to an "Expect: 100-continue" request); the reader then goes
  // straight to the body.
  void StartWithHead(const std::string& statusLine, const std::vector<std::string>& headerLines);

  THttpNeed Need() const { return need_; }
  // With Need() == Bytes: how many bytes are still wanted (1 .. 2^31-1).
  std::int64_t NeededBytes() const { return needed_; }

  void PutLine(std::string_view line);
  // Wanted bytes (Need() Bytes or UntilClose); never more than NeededBytes().
  void PutBytes(std::string_view data);
  // With Need() == Bytes: the driver appended count of the wanted bytes to
  // the document itself (saves a copy of large bodies).
  void BytesAppended(std::int64_t count);
  void PutError(int code);

  // The status and header lines are complete and the body (if any) starts:
  // from here on, Headers(), ResultCode() and MimeType() are final.
  bool HeadComplete() const { return headComplete_; }
  // True once Done without a failed read.
  bool Succeeded() const { return need_ == THttpNeed::Done && error_ == 0; }
  // The socket code that ended the reply (0 = none), kHttpErrorTooLong for a
  // header block over kHttpMaxHeaderBlock.
  int Error() const { return error_; }

  std::int32_t ResultCode() const { return resultCode_; }
  const std::string& ResultString() const { return resultString_; }
  // Status line(s), unfolded header lines, and the empty line ending them.
  const std::vector<std::string>& Headers() const { return headers_; }
  // The content type of the reply; empty when it sent none.
  const std::string& MimeType() const { return mimeType_; }
  TBodyMode BodyMode() const { return bodyMode_; }
  // The server asked to close, or the protocol is not "1.1".
  bool CloseAfter() const { return close_; }
  // Body bytes announced by length or by chunk sizes (not by close).
  std::int64_t DownloadSize() const { return downloadSize_; }

 private:
  enum class TPhase { Status, Header, ChunkSize, ChunkData, Length, UntilClose, Finished };

  void Fail(int code);
  bool CountHeaderBytes(std::size_t lineLength);
  void TakeStatusLine(std::string_view line);
  void ProcessHeaderLines(const std::vector<std::string>& raw);
  void StartBody();
  void ExpectBytes(std::int64_t count, TPhase phase);
  void SetPhase(TPhase phase);

  std::string& document_;
  bool proxyMode_;
  bool headRequest_;
  TPhase phase_ = TPhase::Status;
  THttpNeed need_ = THttpNeed::Line;
  std::int64_t needed_ = 0;
  int error_ = 0;
  bool headComplete_ = false;
  std::int64_t headerBytes_ = 0;
  std::vector<std::string> rawHeader_;
  std::int32_t resultCode_ = 500;
  std::string resultString_;
  std::vector<std::string> headers_;
  std::string mimeType_;
  TBodyMode bodyMode_ = TBodyMode::ByClose;
  std::int64_t length_ = -1;
  bool close_;
  std::int64_t downloadSize_ = 0;
};

// The size in a chunk-size line "1A; name=value": the text before the first
// space, then before the first ";", trimmed, as hexadecimal. -1 when that text
// is empty, not hexadecimal, or above 7FFFFFFF (no body that large is read):
// the reply is then malformed and fails (kHttpErrorMalformed), rather than
// being taken as complete.
std::int64_t ParseChunkSize(std::string_view line);

}  // namespace mervo
