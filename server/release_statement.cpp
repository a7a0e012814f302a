// The signed release statement: reading, writing, Ed25519 and the record check.
#include "server/release_statement.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>

#include "codec/codec.h"
#include "codec/datetime.h"
#include "server/request_rules.h"

namespace mervo {
namespace {

// Every statement must begin with this exact line; ParseReleaseStatement compares against it and
// FormatReleaseStatement writes it.
constexpr std::string_view kHeader = "MERVO-RELEASE 1";
// Prefix of the last line of a signed release. Its trailing space is part of it, so KEY and
// SIGNATURE follow after exactly one space.
constexpr std::string_view kSignatureTag = "signature ed25519 ";
constexpr char kHexDigits[] = "0123456789abcdef";

// Writes two lower-case hex digits per byte, high nibble first; the parsers read keys and
// signatures back only in lower case.
std::string Hex(const unsigned char* bytes, std::size_t size) {
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    out += kHexDigits[bytes[i] >> 4];
    out += kHexDigits[bytes[i] & 0x0F];
  }
  return out;
}

// Accepts both cases. Callers that need lower case check with IsLowerHex first, and
// ParseReleaseKeys lower-cases the text before decoding.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsLowerHex(std::string_view text, std::size_t size) {
  return text.size() == size && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Lower-case hex of exactly out.size() bytes.
template <std::size_t N>
bool FromLowerHex(std::string_view text, std::array<unsigned char, N>* out) {
  // For example, a 64-byte signature needs exactly 128 lower-case digits; any other length, or an
  // upper-case digit, returns false and leaves out untouched.
  if (!IsLowerHex(text, 2 * N)) return false;
  for (std::size_t i = 0; i < N; ++i) {
    (*out)[i] = static_cast<unsigned char>(HexValue(text[2 * i]) * 16 + HexValue(text[2 * i + 1]));
  }
  return true;
}

// Bytes outside "!".."~", and "%", as "%XX" (upper-case digits).
std::string EncodeField(std::string_view text) {
  std::string out;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Same encoding as the manifest's names: "a b" becomes "a%20b" and "%" becomes "%25".
    if (byte < '!' || byte > '~' || c == '%') {
      out += '%';
      out += "0123456789ABCDEF"[byte >> 4];
      out += "0123456789ABCDEF"[byte & 0x0F];
    } else {
      out += c;
    }
  }
  return out;
}

// The inverse, refusing any other spelling of the same bytes, so that one
// value has exactly one text. Decoded values are not empty and hold no NUL.
bool DecodeField(std::string_view text, std::string* out) {
  std::string value;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      value += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int high = HexValue(text[i + 1]);
    const int low = HexValue(text[i + 2]);
    if (high < 0 || low < 0) return false;
    value += static_cast<char>(high * 16 + low);
    i += 2;
  }
  // Re-encoding and comparing makes the text canonical. "%41" decodes to "A", which encodes back
  // as "A", so it is refused. A raw space is refused, and so is a lower-case escape: "%c3" fails
  // while "%C3" passes.
  if (value.empty() || value.find('\0') != std::string::npos || EncodeField(value) != text) {
    return false;
  }
  *out = std::move(value);
  return true;
}

// Decimal without sign or leading zeros, at most max.
bool ParseDecimal(std::string_view text, std::uint64_t max, std::uint64_t* out) {
  // 20 digits is the length of UINT64_MAX, the largest max any caller passes; the per-digit test
  // below enforces max itself.
  if (text.empty() || text.size() > 20 || (text.size() > 1 && text[0] == '0')) return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // value * 10 + digit stays within max exactly when value is at most (max - digit) / 10 rounded
    // down, so no wider type is needed. With max 255: 25 then 6 fails (25 > 24), while 25 then 5
    // gives 255.
    if (value > (max - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *out = value;
  return true;
}

// Days since 1970-01-01 of a proleptic Gregorian date, and back.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // Years are counted from March, so the leap day falls last in a year; January and February
  // belong to the previous year.
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 146097 is the number of days in 400 Gregorian years. For 1970-01-01 the steps give y 1969, era
  // 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080 - 719468 = 0.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// Inverse of DaysFromCivil. Day 0 gives doe 135080, yoe 369, doy 306 and mp 10, so day 1, month 1
// and year 369 + 1600 + 1 = 1970.
void CivilFromDays(std::int64_t z, int* y, unsigned* m, unsigned* d) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  *d = doy - (153 * mp + 2) / 5 + 1;
  *m = mp < 10 ? mp + 3 : mp - 9;
  *y = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (*m <= 2));
}

bool IsLeap(int year) {
  return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
}

bool RealDate(int year, int month, int day) {
  static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // The month range is tested before kDays is indexed, so a month of -1 (from Digits) or 13 never
  // reaches the array.
  return month >= 1 && month <= 12 && day >= 1 &&
         day <= kDays[month - 1] + (month == 2 && IsLeap(year) ? 1 : 0);
}

// Digits at the given positions of text as a number; -1 when one is not a digit.
int Digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Callers check the text's length first, so pos + count stays inside text.
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return -1;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// "dd/mm/yyyy" naming a real date (years 1 to 9999).
bool IsDayDateText(std::string_view text) {
  if (text.size() != 10 || text[2] != '/' || text[5] != '/') return false;
  const int day = Digits(text, 0, 2), month = Digits(text, 3, 2), year = Digits(text, 6, 4);
  // A -1 from Digits for a non-digit fails year >= 1 or RealDate's ranges, so "ab/01/2020" is
  // refused.
  return year >= 1 && RealDate(year, month, day);
}

// Called only on text that passed IsDayDateText; if TryEncodeDateTime refuses the date, the value
// stays 0.
TDateTime DayDateValue(std::string_view text) {
  TSystemTime t;
  t.day = Digits(text, 0, 2);
  t.month = Digits(text, 3, 2);
  t.year = Digits(text, 6, 4);
  TDateTime value = 0;
  TryEncodeDateTime(t, value);
  return value;
}

// Empty fields are kept: "a  b" gives "a", "", "b", and an empty line gives one empty field, so
// f[0] always exists. The later field checks each refuse an empty field.
std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  for (;;) {
    const std::size_t space = line.find(' ');
    fields.push_back(line.substr(0, space));
    if (space == std::string_view::npos) break;
    line.remove_prefix(space + 1);
  }
  return fields;
}

// A record line's fields after its kind (and, for a module, its id):
// VERSION DATE SIZE SHA256 MANIFEST.
bool ReadRecordFields(const std::vector<std::string_view>& f, std::size_t first,
                      TReleaseEntry* entry, std::string* what) {
  if (f.size() != first + 5) {
    *what = "expected VERSION DATE SIZE SHA256 MANIFEST";
    return false;
  }
  if (!DecodeField(f[first], &entry->Version)) {
    *what = "version is not a percent-encoded non-empty text";
    return false;
  }
  if (!IsDayDateText(f[first + 1])) {
    *what = "date is not a real date as dd/mm/yyyy";
    return false;
  }
  entry->Date = std::string(f[first + 1]);
  // Bounded by INT64_MAX so that the value also fits the records' signed 64-bit size.
  if (!ParseDecimal(f[first + 2], static_cast<std::uint64_t>(INT64_MAX), &entry->Size)) {
    *what = "size is not a decimal number below 2^63";
    return false;
  }
  if (!IsLowerHex(f[first + 3], 64)) {
    *what = "archive digest is not 64 lower-case hex digits";
    return false;
  }
  entry->Sha256 = std::string(f[first + 3]);
  // "-" means no manifest and is stored as an empty digest; FormatReleaseStatement writes an empty
  // digest back as "-".
  if (f[first + 4] == "-") {
    entry->ManifestSha256.clear();
  } else if (IsLowerHex(f[first + 4], 64)) {
    entry->ManifestSha256 = std::string(f[first + 4]);
  } else {
    *what = "manifest digest is neither \"-\" nor 64 lower-case hex digits";
    return false;
  }
  return true;
}

// text fit for one log line: bytes outside printable ASCII (and "\" and the
// quotation mark) as \xNN, at most 80 characters.
std::string Shown(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // The length is checked before each character, so the output can run a few characters past 80
    // (an escape adds four) before "..." and the closing quote.
    if (out.size() > 80) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\' && c != '"') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out + "\"";
}

std::string TimeText(std::int64_t seconds) {
  std::string text;
  // Falls back to the raw number for times FormatReleaseTime cannot write, such as negative ones.
  if (!FormatReleaseTime(seconds, &text)) text = std::to_string(seconds) + " s since 1970";
  return text;
}

std::string RecordLabel(std::string_view id) {
  // An empty id is the main record; module ids go through Shown so that odd bytes stay readable in
  // a log line.
  return id.empty() ? std::string("record MAIN") : "record module " + Shown(id);
}

// One record against its signed entry; empty when they agree.
std::string CompareRecord(const TReleaseEntry& signed_, std::string_view version, TDateTime date,
                          std::int64_t size, std::string_view hash) {
  const std::string prefix = RecordLabel(signed_.Id) + " differs: ";
  // Fields are compared in the order version, date, size, hash, and only the first difference is
  // reported.
  if (version != signed_.Version) {
    return prefix + "version " + Shown(version) + " signed " + Shown(signed_.Version);
  }
  if (date != DayDateValue(signed_.Date)) {
    return prefix + "date " + FormatDateTime("dd/mm/yyyy", date) + " signed " + signed_.Date;
  }
  // A negative configured size never matches, since the signed size is unsigned.
  if (size < 0 || static_cast<std::uint64_t>(size) != signed_.Size) {
    return prefix + "size " + std::to_string(size) + " signed " + std::to_string(signed_.Size);
  }
  // The configured hash goes through Sha256FromHash, and the result must equal the signed 64-digit
  // archive digest.
  if (Sha256FromHash(hash) != signed_.Sha256) {
    return prefix + "hash " + Shown(hash) + " signed \"sha256:" + signed_.Sha256 + "\"";
  }
  return {};
}

// These deleters free the OpenSSL key and context on every return path of VerifyEd25519.
struct PkeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

bool ParseSignedRelease(std::string_view file, TSignedRelease* out, std::string* error) {
  if (file.size() > kSignedReleaseMaxBytes) {
    *error = "signed release larger than " + std::to_string(kSignedReleaseMaxBytes) + " bytes";
    return false;
  }
  if (file.empty() || file.back() != '\n') {
    *error = "signed release does not end with a line break";
    return false;
  }
  // body drops the final line feed, so rfind finds the break that ends the statement rather than
  // the one that ends the signature line.
  const std::string_view body = file.substr(0, file.size() - 1);
  const std::size_t lastBreak = body.rfind('\n');
  if (lastBreak == std::string_view::npos) {
    *error = "signed release holds no statement before its signature line";
    return false;
  }
  const std::string_view line = body.substr(lastBreak + 1);
  if (line.substr(0, kSignatureTag.size()) != kSignatureTag) {
    *error = "signed release does not end with a \"signature ed25519\" line";
    return false;
  }
  const std::vector<std::string_view> f = SplitFields(line.substr(kSignatureTag.size()));
  if (f.size() != 2 || !FromLowerHex(f[0], &out->Key) || !FromLowerHex(f[1], &out->Signature)) {
    *error = "signature line is not \"signature ed25519 KEY SIGNATURE\" in lower-case hex";
    return false;
  }
  // The statement keeps its final line feed, so it is exactly the bytes before the signature line:
  // the bytes VerifyEd25519 checks and ParseReleaseStatement reads.
  out->Statement = std::string(file.substr(0, lastBreak + 1));
  return true;
}

bool ParseReleaseStatement(std::string_view text, TReleaseStatement* out, std::string* error) {
  TReleaseStatement statement;
  if (text.size() > kSignedReleaseMaxBytes) {
    *error = "statement larger than " + std::to_string(kSignedReleaseMaxBytes) + " bytes";
    return false;
  }
  if (text.empty() || text.back() != '\n') {
    *error = "statement does not end with a line break";
    return false;
  }
  std::set<std::string> ids;  // lower-cased: a module id is a section name
  int lineNo = 0;
  bool haveMain = false;
  while (!text.empty()) {
    ++lineNo;
    // The remaining text always still ends with a line feed, so find succeeds and remove_prefix
    // never runs past the end.
    const std::size_t nl = text.find('\n');
    const std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl + 1);
    const auto fail = [&](const std::string& what) {
      *error = "statement line " + std::to_string(lineNo) + ": " + what;
      return false;
    };
    if (line.size() > kReleaseMaxLine) {
      return fail("longer than " + std::to_string(kReleaseMaxLine) + " bytes");
    }
    const std::vector<std::string_view> f = SplitFields(line);
    // The first five lines are fixed; record lines follow.
    switch (lineNo) {
      case 1:
        if (line != kHeader) return fail("expected \"" + std::string(kHeader) + "\"");
        continue;
      case 2:
        if (f.size() != 2 || f[0] != "product" || !DecodeField(f[1], &statement.Product)) {
          return fail("expected \"product NAME\"");
        }
        continue;
      case 3:
        if (f.size() != 2 || f[0] != "serial" ||
            !ParseDecimal(f[1], UINT64_MAX, &statement.Serial) || statement.Serial == 0) {
          return fail("expected \"serial N\", N from 1 to 18446744073709551615");
        }
        continue;
      case 4:
        if (f.size() != 2 || f[0] != "issued" || !ParseReleaseTime(f[1], &statement.Issued)) {
          return fail("expected \"issued yyyy-mm-ddThh:nn:ssZ\"");
        }
        continue;
      case 5:
        if (f.size() != 2 || f[0] != "expires" || !ParseReleaseTime(f[1], &statement.Expires)) {
          return fail("expected \"expires yyyy-mm-ddThh:nn:ssZ\"");
        }
        // Equal times are refused too, so a statement is valid for at least one second.
        if (statement.Expires <= statement.Issued) return fail("expires before it was issued");
        continue;
      default:
        break;
    }
    std::string what;
    // f[0] exists even for an empty line, which then fails as an unknown line.
    if (f[0] == "main") {
      if (haveMain) return fail("a second main record");
      if (!ReadRecordFields(f, 1, &statement.Main, &what)) return fail(what);
      haveMain = true;
    } else if (f[0] == "module") {
      if (!haveMain) return fail("a module before the main record");
      // This count includes the main record. With s modules already present, adding one makes s +
      // 2 records; it is refused once s + 1 reaches kReleaseMaxRecords, so the total never exceeds
      // that limit.
      if (statement.Modules.size() + 1 >= kReleaseMaxRecords) {
        return fail("more than " + std::to_string(kReleaseMaxRecords) + " records");
      }
      TReleaseEntry entry;
      if (f.size() < 2 || !DecodeField(f[1], &entry.Id)) {
        return fail("module id is not a percent-encoded non-empty text");
      }
      // Ids must be unique ignoring ASCII case, since a module id is also a section name; "Core"
      // after "core" is refused.
      if (!ids.insert(LowerAscii(entry.Id)).second) {
        return fail("module " + Shown(entry.Id) + " listed twice");
      }
      if (!ReadRecordFields(f, 2, &entry, &what)) return fail(what);
      statement.Modules.push_back(std::move(entry));
    } else {
      return fail("unknown line " + Shown(f[0]));
    }
  }
  // Text of fewer than five lines ends the loop before any record line, so the line count is
  // checked here.
  if (lineNo < 5) {
    *error = "statement ends after line " + std::to_string(lineNo);
    return false;
  }
  if (!haveMain) {
    *error = "statement has no main record";
    return false;
  }
  *out = std::move(statement);
  return true;
}

// Produces the form ParseReleaseStatement reads, with every line ending in a line feed, so the
// result can go to FormatSignedRelease as it is.
std::string FormatReleaseStatement(const TReleaseStatement& statement) {
  std::string text(kHeader);
  text += "\nproduct " + EncodeField(statement.Product);
  text += "\nserial " + std::to_string(statement.Serial);
  std::string issued, expires;
  FormatReleaseTime(statement.Issued, &issued);
  FormatReleaseTime(statement.Expires, &expires);
  text += "\nissued " + issued + "\nexpires " + expires + "\n";
  const auto fields = [](const TReleaseEntry& e) {
    return EncodeField(e.Version) + ' ' + e.Date + ' ' + std::to_string(e.Size) + ' ' + e.Sha256 +
           ' ' + (e.ManifestSha256.empty() ? std::string("-") : e.ManifestSha256) + '\n';
  };
  text += "main " + fields(statement.Main);
  for (const TReleaseEntry& module : statement.Modules) {
    text += "module " + EncodeField(module.Id) + ' ' + fields(module);
  }
  return text;
}

std::string FormatSignedRelease(std::string_view statement, const TReleaseKey& key,
                                const std::array<unsigned char, 64>& signature) {
  std::string file(statement);
  // Appended right after the statement's final line feed, which gives the last-line layout
  // ParseSignedRelease expects.
  file += kSignatureTag;
  file += Hex(key.data(), key.size()) + ' ' + Hex(signature.data(), signature.size()) + '\n';
  return file;
}

bool VerifyEd25519(std::string_view statement, const TReleaseKey& key,
                   const std::array<unsigned char, 64>& signature) {
  std::unique_ptr<EVP_PKEY, PkeyFree> pkey(
      EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()));
  if (pkey == nullptr) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Ed25519 takes no separate digest, so the digest type is null and the statement is verified in
  // one call.
  if (ctx == nullptr ||
      EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
    return false;
  }
  // Only a return of 1 counts; 0 for a bad signature and negative values for errors both give
  // false.
  return EVP_DigestVerify(ctx.get(), signature.data(), signature.size(),
                          reinterpret_cast<const unsigned char*>(statement.data()),
                          statement.size()) == 1;
}

bool ParseReleaseKeys(std::string_view text, std::vector<TReleaseKey>* keys, std::string* error) {
  std::vector<TReleaseKey> out;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    // Keys may be separated by any number of commas, semicolons or whitespace characters, and
    // separators may also lead or trail.
    if (c == ',' || c == ';' || c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    std::size_t end = i;
    while (end < text.size() && HexValue(text[end]) >= 0) ++end;
    TReleaseKey key;
    // Lower-cased first so that upper-case keys are accepted; the run must then be exactly twice
    // the key's byte count.
    if (!FromLowerHex(LowerAscii(text.substr(i, end - i)), &key)) {
      *error = "release key " + std::to_string(out.size() + 1) + " is not 64 hexadecimal digits";
      return false;
    }
    out.push_back(key);
    i = end;
  }
  // Empty text, or text of separators only, yields no key and is refused.
  if (out.empty()) {
    *error = "no release key";
    return false;
  }
  *keys = std::move(out);
  return true;
}

std::string ReleaseKeyHex(const TReleaseKey& key) {
  return Hex(key.data(), key.size());
}

bool DecodeSignedReleaseText(std::string_view text, std::string* file, std::string* error) {
  if (text.size() > kSignedReleaseMaxElementBytes) {
    *error = "signed release element longer than " + std::to_string(kSignedReleaseMaxElementBytes) +
             " bytes";
    return false;
  }
  std::string digits;
  for (const char c : text) {
    // Whitespace anywhere is dropped, so Base64 wrapped across lines in an XML element is read as
    // one run.
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!alphabet && c != '=') {
      *error = "signed release element is not Base64 (character " + Shown(std::string(1, c)) + ")";
      return false;
    }
    // Once an "=" has been kept, any later alphabet character is refused, so padding can appear
    // only at the end.
    if (alphabet && !digits.empty() && digits.back() == '=') {
      *error = "signed release element has Base64 digits after its padding";
      return false;
    }
    digits += c;
  }
  // For example, "QUI=" has its last non-"=" at index 2, so pad is 4 - 2 - 1 = 1. If every digit
  // is "=", find_last_not_of gives npos and the unsigned subtraction wraps to digits.size(), which
  // the last test below refuses.
  const std::size_t pad = digits.size() - digits.find_last_not_of('=') - 1;
  // Only whole groups of four characters with at most two "=" pass.
  if (digits.empty() || digits.size() % 4 != 0 || pad > 2 || digits.size() == pad) {
    *error =
        "signed release element is not whole Base64 (" + std::to_string(digits.size()) + " digits)";
    return false;
  }
  *file = Base64Decode(digits);
  return true;
}

bool ReadSignedReleaseElement(IXMLDocument& document, std::string* text) {
  const IXMLNodePtr root = document.RootElement();
  // Returns false when the document has no root or the root has no such element; text is left
  // unchanged in that case.
  if (!root) return false;
  const IXMLNodePtr node = root->SelectFirst(kSignedReleaseElement);
  if (!node) return false;
  *text = Utf16ToUtf8(node->NodeText());
  return true;
}

// No range checks are made here; the caller must pass a real date and time.
std::int64_t UnixSecondsOfUtc(const TSystemTime& utc) {
  return DaysFromCivil(utc.year, static_cast<unsigned>(utc.month), static_cast<unsigned>(utc.day)) *
             86400 +
         utc.hour * 3600 + utc.minute * 60 + utc.second;
}

bool ParseReleaseTime(std::string_view text, std::int64_t* seconds) {
  // The layout is fixed as "yyyy-mm-ddThh:nn:ssZ": 20 characters with separators at positions 4,
  // 7, 10, 13, 16 and 19.
  if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[19] != 'Z') {
    return false;
  }
  const int year = Digits(text, 0, 4), month = Digits(text, 5, 2), day = Digits(text, 8, 2);
  const int hour = Digits(text, 11, 2), minute = Digits(text, 14, 2), second = Digits(text, 17, 2);
  // Years before 1970 are refused so the result is never negative; a -1 from Digits fails these
  // ranges.
  if (year < 1970 || !RealDate(year, month, day) || hour < 0 || hour > 23 || minute < 0 ||
      minute > 59 || second < 0 || second > 59) {
    return false;
  }
  *seconds = DaysFromCivil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 +
             hour * 3600 + minute * 60 + second;
  return true;
}

bool FormatReleaseTime(std::int64_t seconds, std::string* text) {
  // 1970-01-01 to 9999-12-31 23:59:59.
  if (seconds < 0 || seconds > 253402300799) return false;
  int year = 0;
  unsigned month = 0, day = 0;
  // For example, 86399 seconds is day 0 with 86399 seconds left, which prints as
  // 1970-01-01T23:59:59Z.
  CivilFromDays(seconds / 86400, &year, &month, &day);
  const std::int64_t rest = seconds % 86400;
  char out[32];
  std::snprintf(out, sizeof out, "%04d-%02u-%02uT%02d:%02d:%02dZ", year, month, day,
                static_cast<int>(rest / 3600), static_cast<int>(rest / 60 % 60),
                static_cast<int>(rest % 60));
  *text = out;
  return true;
}

TReleaseCheck CheckSignedRelease(std::string_view elementText, std::span<const TReleaseKey> keys,
                                 std::int64_t nowUnix, std::uint64_t acceptedSerial,
                                 const TAppRec& records) {
  // The checks run in order: decoding, envelope, key lookup, signature, statement syntax, product,
  // expiry, serial, records. The first failure sets Reason and returns.
  TReleaseCheck check;
  std::string file, error;
  TSignedRelease envelope;
  if (!DecodeSignedReleaseText(elementText, &file, &error) ||
      !ParseSignedRelease(file, &envelope, &error)) {
    check.Reason = error;
    return check;
  }
  // The signer key must equal one of keys byte for byte; only then is the signature verified with
  // it.
  const auto key = std::find(keys.begin(), keys.end(), envelope.Key);
  if (key == keys.end()) {
    check.Reason = "signature does not verify with a compiled-in key: signer key " +
                   ReleaseKeyHex(envelope.Key).substr(0, 16) + "... is not compiled in";
    return check;
  }
  // The key's position in keys; position 0 is called the current key in messages, and the position
  // is stored as KeyIndex.
  const int index = static_cast<int>(key - keys.begin());
  if (!VerifyEd25519(envelope.Statement, *key, envelope.Signature)) {
    check.Reason = "signature does not verify with a compiled-in key: bad signature by " +
                   std::string(index == 0 ? "the current key " : "compiled-in key ") +
                   ReleaseKeyHex(*key).substr(0, 16) + "...";
    return check;
  }
  TReleaseStatement statement;
  if (!ParseReleaseStatement(envelope.Statement, &statement, &error)) {
    check.Reason = "signed statement unreadable: " + error;
    return check;
  }
  if (statement.Product != kReleaseProduct) {
    check.Reason =
        "statement is for product " + Shown(statement.Product) + ", not " + Shown(kReleaseProduct);
    return check;
  }
  // Expiry is exclusive: a statement expiring at 1000 is refused when nowUnix is 1000.
  if (nowUnix >= statement.Expires) {
    check.Reason = "statement expired at " + TimeText(statement.Expires) + " (clock " +
                   TimeText(nowUnix) + ")";
    return check;
  }
  // An equal serial passes; only a lower one is refused.
  if (statement.Serial < acceptedSerial) {
    check.Reason = "serial " + std::to_string(statement.Serial) + " lower than accepted " +
                   std::to_string(acceptedSerial);
    return check;
  }
  // Every record listed once, each equal to its signed entry, none more.
  std::string differs =
      CompareRecord(statement.Main, records.Version, records.Date, records.Size, records.Hash);
  std::set<std::string> seen;
  for (const auto& module : records.Modules) {
    if (!differs.empty()) break;
    // A configuration module id seen twice is refused. Ids compare exactly here, while the
    // statement's own ids are unique ignoring case.
    if (!seen.insert(module->Id).second) {
      differs = RecordLabel(module->Id) + " appears twice in the configuration";
      break;
    }
    // The signed entry is found by exact id, so a case difference between configuration and
    // statement is reported as not signed.
    const auto signed_ = std::find_if(statement.Modules.begin(), statement.Modules.end(),
                                      [&](const TReleaseEntry& e) { return e.Id == module->Id; });
    if (signed_ == statement.Modules.end()) {
      differs = RecordLabel(module->Id) + " is not in the signed statement";
      break;
    }
    differs = CompareRecord(*signed_, module->Version, module->Date, module->Size, module->Hash);
  }
  // Once every configured module has matched, any signed module absent from seen is missing from
  // the configuration.
  for (const TReleaseEntry& entry : statement.Modules) {
    if (!differs.empty()) break;
    if (seen.count(entry.Id) == 0) {
      differs = RecordLabel(entry.Id) + " is signed but missing from the configuration";
    }
  }
  if (!differs.empty()) {
    check.Reason = differs;
    return check;
  }
  check.Ok = true;
  check.KeyIndex = index;
  check.Statement = std::move(statement);
  return check;
}

std::string CheckManifestRef(const TReleaseStatement& statement, std::string_view id,
                             std::string_view announcedSha256) {
  // An empty id means the main record; otherwise the first module with exactly that id is used.
  const TReleaseEntry* entry = id.empty() ? &statement.Main : nullptr;
  for (const TReleaseEntry& module : statement.Modules) {
    if (entry == nullptr && module.Id == id) entry = &module;
  }
  if (entry == nullptr) return RecordLabel(id) + " is not in the signed statement";
  // When no manifest is announced, the check passes whatever the statement signs.
  if (announcedSha256.empty()) return {};
  if (entry->ManifestSha256.empty()) {
    return RecordLabel(id) + " differs: manifest " + Shown(announcedSha256) +
           " announced, none signed";
  }
  // The announced digest is compared lower-cased, so an upper-case spelling of the signed digest
  // passes.
  if (LowerAscii(announcedSha256) != entry->ManifestSha256) {
    return RecordLabel(id) + " differs: manifest " + Shown(announcedSha256) + " signed \"" +
           entry->ManifestSha256 + "\"";
  }
  return {};
}

}  // namespace mervo
