// Form bodies and HTTP Basic credentials as the update server receives them.
// Pure functions over text, safe to call from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mervo::refserver {

// Decodes one component of an "application/x-www-form-urlencoded" body: "%XX"
// (hex digits in either case) becomes that byte and "+" becomes a space. A "%"
// that is not followed by two hex digits is kept as it stands; clients differ
// in what they escape and a lenient reader loses nothing.
std::string FormDecode(std::string_view text);

// The name/value pairs of a form body, in body order.
class FormValues {
 public:
  // Splits at "&", then each part at its first "=" (a part without "=" is a
  // name with an empty value); empty parts are skipped; both sides decoded.
  static FormValues Parse(std::string_view body);

  // The first value given for name (compared exactly, letter case included),
  // empty when the name is absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& Pairs() const { return pairs_; }

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
};

// Standard Base64 (RFC 4648) with optional "=" padding. Returns nothing for a
// character outside the alphabet, misplaced padding or an impossible length.
std::optional<std::string> DecodeBase64(std::string_view text);

// True when header (the value of an Authorization header) is "Basic" (any
// letter case), blanks, and the Base64 of user + ":" + password.
bool CheckBasicCredentials(std::string_view header, std::string_view user,
                           std::string_view password);

}  // namespace mervo::refserver
