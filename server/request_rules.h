// The byte-level rules of the update-server requests, apart from the network:
// the form bodies, the registration reply's name=value pairs, the lines of a
// reply body, the file name that a download reply carries, and the rules of
// resumed and verified downloads (the Content-Range value, the digest a hash
// promises, a partial's identity text and the size bound). All are pure
// functions; none throws; safe to call from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace mervo {

// --- Form bodies -------------------------------------------------------------

// One form value: PercentEncode, and also "&", "=" and "+" as %26, %3D and
// %2B, so that a value (a pasted user ID, say) can neither end its parameter
// nor start another one.
std::string FormValue(std::string_view value);

// "regID=..&mitraID=..&userID=..&version=..".
std::string RegisterBody(std::string_view appId, std::string_view mitraId, std::string_view userId,
                         std::string_view version);
// "regID=..&mitraID=..&version=..".
std::string ConfigBody(std::string_view appId, std::string_view mitraId, std::string_view version);
// As ConfigBody, then "&fileid=.." only when fileId is not empty (the main
// application is asked for without a file ID).
std::string DownloadBody(std::string_view appId, std::string_view mitraId, std::string_view version,
                         std::string_view fileId);

// --- Reply bodies ------------------------------------------------------------

// The lines of a text: a line ends at CR, LF or CR LF; a line end at the very
// end starts no further line. An empty text has no lines.
std::vector<std::string> SplitLines(std::string_view text);
// Every line followed by CR LF.
std::string LinesText(const std::vector<std::string>& lines);

// A name/value list whose names match without regard to ASCII letter case.
class TReplyPairs {
 public:
  // Stores value under name (replacing the value and the spelling of an
  // existing name); an empty value removes the name.
  void Set(std::string_view name, std::string_view value);
  // The value, or empty text when the name is absent.
  std::string Value(std::string_view name) const;
  bool Has(std::string_view name) const;
  std::size_t Count() const { return entries_.size(); }

 private:
  struct TEntry {
    std::string name;  // as last written
    std::string value;
  };
  std::map<std::string, TEntry> entries_;  // keyed by the lower-cased name
};

// Reads "name=value&name=value..." from the first line of a registration
// reply. A name runs to the next "=" (across any "&"), a value to the next
// "&" (so it may hold "="); what is left without an "=" is ignored. Values are
// taken as they stand, not percent-decoded. The caller owns the result.
TReplyPairs ParseReplyPairs(std::string_view text);

// --- Download file names -----------------------------------------------------

// The text in lower case (ASCII letters only; other bytes stay as they are).
std::string LowerAscii(std::string_view text);

// The value of the first header line named name (given in lower case, with
// its colon): the rest of the line as it stands. False when there is none.
bool HeaderValue(const std::vector<std::string>& headers, std::string_view name,
                 std::string& value);

// Looks for the first header line that starts with "Filename" (any letter
// case). False when there is none; otherwise fileName is the text after the
// line's first colon, trimmed of spaces (empty when the line has no colon).
bool FileNameFromHeaders(const std::vector<std::string>& headers, std::string& fileName);

// True when a file name from the server may be joined to the download
// directory: not empty, not "." or "..", and without "/", "\" or NUL.
bool IsSafeServerFileName(std::string_view name);

// --- Resumed and verified downloads -------------------------------------------

// A "Content-Range: bytes START-END/TOTAL" value (the text after the colon,
// any letter case for "bytes", blanks trimmed). total is -1 for "*". False
// for anything else, or when END < START or TOTAL <= END.
bool ParseContentRange(std::string_view value, std::int64_t& start, std::int64_t& end,
                       std::int64_t& total);

// The digest a record's Hash promises: for "sha256:" (any case) followed by
// exactly 64 hexadecimal digits, those digits in lower case; otherwise empty
// (the hash is only a change marker).
std::string Sha256FromHash(std::string_view hash);

// The text kept beside a partial download that names its record: the
// record's id, hash and size, one per line, values percent-encoded.
std::string DownloadIdentity(std::string_view fileId, std::string_view hash, std::int64_t size);

// The most bytes a download of a record of size bytes may bring: twice the
// size plus kDownloadSlackBytes when the size is known (positive), never more
// than kMaxDownloadBytes (download_limits.h).
std::int64_t DownloadSizeLimit(std::int64_t size);

// text with every byte outside printable ASCII (and the backslash) written as
// \xNN, for a log line about untrusted text.
std::string PrintableText(std::string_view text);

}  // namespace mervo
