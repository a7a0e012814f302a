// Signed releases: the statement that the release key signs offline (what the
// current release holds, with a rising serial and an expiry), its envelope,
// the Ed25519 check against the compiled-in keys, and the comparison with the
// records of a configuration reply. Pure functions over bytes, no I/O; the
// formats are in docs/signed-releases.md. Safe to call from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codec/xml/xml.h"
#include "platform/clock.h"
#include "server/records.h"

namespace mervo {

// Bounds of the signed file and of what it lists.
inline constexpr std::size_t kSignedReleaseMaxBytes = 64 * 1024;
// The element text: Base64 of at most kSignedReleaseMaxBytes, with room for
// line breaks a server may put in.
inline constexpr std::size_t kSignedReleaseMaxElementBytes = 128 * 1024;
inline constexpr std::size_t kReleaseMaxRecords = 256;  // MAIN and up to 255 modules
inline constexpr std::size_t kReleaseMaxLine = 1024;    // bytes of one statement line, LF excluded
// The product every statement for this launcher names.
inline constexpr std::string_view kReleaseProduct = "mervo-startup";
// The configuration reply's child of <response> that carries the signed file.
inline constexpr std::string_view kSignedReleaseElement = "signedrelease";

// An Ed25519 public key, raw.
using TReleaseKey = std::array<unsigned char, 32>;

// One record the statement signs: MAIN (empty Id) or a module.
struct TReleaseEntry {
  std::string Id;       // module id; empty for MAIN
  std::string Version;  // exact text of the record's version
  std::string Date;     // "dd/mm/yyyy", a real date
  std::uint64_t Size = 0;
  std::string Sha256;          // of the archive, 64 lower-case hex digits
  std::string ManifestSha256;  // of the delivery manifest; empty when the record has none
  bool operator==(const TReleaseEntry&) const = default;
};

struct TReleaseStatement {
  std::string Product;
  std::uint64_t Serial = 0;  // 1 .. 2^64-1, rising with every statement
  std::int64_t Issued = 0;   // seconds since 1970-01-01 UTC
  std::int64_t Expires = 0;  // likewise; later than Issued
  TReleaseEntry Main;
  std::vector<TReleaseEntry> Modules;  // in the order written; ids unique
  bool operator==(const TReleaseStatement&) const = default;
};

// The signed file split into its parts.
struct TSignedRelease {
  std::string Statement;  // the exact bytes the signature covers
  TReleaseKey Key{};      // the public key the signer names
  std::array<unsigned char, 64> Signature{};
};

// Splits a signed file. False with the reason in *error (out unspecified) for
// anything beyond kSignedReleaseMaxBytes or outside the envelope's format.
bool ParseSignedRelease(std::string_view file, TSignedRelease* out, std::string* error);

// Reads statement text. False with the reason (naming the line) in *error for
// anything outside the format or its bounds; out is unspecified then.
bool ParseReleaseStatement(std::string_view text, TReleaseStatement* out, std::string* error);

// The statement's text, exactly as ParseReleaseStatement reads it back. The
// statement must be valid (the release tool checks by reading it back).
std::string FormatReleaseStatement(const TReleaseStatement& statement);

// The signed file: statement bytes followed by the signature line.
std::string FormatSignedRelease(std::string_view statement, const TReleaseKey& key,
                                const std::array<unsigned char, 64>& signature);

// True when signature is an Ed25519 signature of statement by key.
bool VerifyEd25519(std::string_view statement, const TReleaseKey& key,
                   const std::array<unsigned char, 64>& signature);

// The compiled-in key list: 64 hexadecimal digits per key, keys separated by
// commas, semicolons or blanks. False with a reason for a list that is empty
// or holds anything else.
bool ParseReleaseKeys(std::string_view text, std::vector<TReleaseKey>* keys, std::string* error);
std::string ReleaseKeyHex(const TReleaseKey& key);

// The Base64 text of the <signedrelease> element decoded: the standard
// alphabet with "=" padding, ASCII blanks and line breaks ignored, nothing
// else allowed. False with a reason for text beyond
// kSignedReleaseMaxElementBytes, other characters or a broken length.
bool DecodeSignedReleaseText(std::string_view text, std::string* file, std::string* error);

// The text of the first <signedrelease> child of the configuration reply's
// <response> as UTF-8; false when there is none (an unsigned reply).
bool ReadSignedReleaseElement(IXMLDocument& document, std::string* text);

// A UTC calendar value as seconds since 1970-01-01 (milliseconds dropped).
std::int64_t UnixSecondsOfUtc(const TSystemTime& utc);
// Seconds since 1970 as "yyyy-mm-ddThh:nn:ssZ"; false for a time before year
// 1970 or after 9999 (then *text is left alone).
bool FormatReleaseTime(std::int64_t seconds, std::string* text);
// The inverse: "yyyy-mm-ddThh:nn:ssZ" naming a real time, years 1970 to 9999.
bool ParseReleaseTime(std::string_view text, std::int64_t* seconds);

// What CheckSignedRelease found.
struct TReleaseCheck {
  bool Ok = false;
  std::string Reason;           // one line for the log when !Ok
  TReleaseStatement Statement;  // the statement, once its signature verified
  int KeyIndex = -1;            // which of the keys verified it (0 = the current key)
};

// The whole check of a configuration reply's signed release:
//  - elementText (the <signedrelease> text) decodes and its envelope parses;
//  - the signer's key is one of keys and the signature verifies with it;
//  - the statement parses and names kReleaseProduct;
//  - nowUnix (the clock the launcher trusts, seconds since 1970 UTC) is
//    before the expiry;
//  - the serial is not lower than acceptedSerial (the highest this
//    installation accepted; 0 when none); an equal serial passes;
//  - records holds exactly the statement's MAIN and modules (by id): version,
//    date and size equal, and a hash "sha256:" + hex (any case) equal to the
//    signed digest. A manifest the record announces is checked apart, by
//    CheckManifestRef, until records carry it.
// Reasons are distinct texts, e.g. "signature does not verify with a
// compiled-in key", "statement expired at 2027-01-01T00:00:00Z (clock
// 2027-02-03T04:05:06Z)", "serial 4 lower than accepted 7", "record MAIN
// differs: version \"1.1\" signed \"1.2\"".
TReleaseCheck CheckSignedRelease(std::string_view elementText, std::span<const TReleaseKey> keys,
                                 std::int64_t nowUnix, std::uint64_t acceptedSerial,
                                 const TAppRec& records);

// The manifest a record announces against the signed one: the record with id
// (empty = MAIN) must be in statement; announcedSha256 empty (no manifest) always
// passes, the whole archive being checked against the signed digest; otherwise
// it must equal the signed manifest digest (any case). Empty when it passes,
// else the reason ("record MAIN differs: manifest ...").
std::string CheckManifestRef(const TReleaseStatement& statement, std::string_view id,
                             std::string_view announcedSha256);

}  // namespace mervo
