// Form-body decoding and the Basic credential check of the update server.
#include "tools/update-server/form.h"

#include <cstdint>

namespace mervo::refserver {
namespace {

// Value of a hex digit in either case, -1 for anything else.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Index in the standard Base64 alphabet; "=" and every other character give -1, so DecodeBase64
// refuses them once its padding is stripped.
int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// Compares without an early exit, so the time taken does not tell a caller
// how much of a guessed password was right.
bool SameText(std::string_view a, std::string_view b) {
  // A length mismatch alone makes diff non-zero, yet the loop still runs over all of a, reading b
  // as zeros past its end.
  unsigned diff = a.size() == b.size() ? 0u : 1u;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char other = i < b.size() ? static_cast<unsigned char>(b[i]) : 0u;
    diff |= static_cast<unsigned char>(a[i]) ^ other;
  }
  return diff == 0;
}

}  // namespace

std::string FormDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // "%2F" decodes only when two hex digits follow the "%": 2 * 16 + 15 gives byte 47, "/", and i
  // skips both digits; "100%" and "%zz" are copied unchanged.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
               HexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

FormValues FormValues::Parse(std::string_view body) {
  FormValues form;
  // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its value:
  // "a=1&&b&c=x%3Dy" gives (a, 1), (b, empty) and (c, x=y).
  while (!body.empty()) {
    const std::size_t amp = body.find('&');
    const std::string_view part = body.substr(0, amp);
    body = amp == std::string_view::npos ? std::string_view{} : body.substr(amp + 1);
    if (part.empty()) continue;
    const std::size_t eq = part.find('=');
    if (eq == std::string_view::npos) {
      form.pairs_.emplace_back(FormDecode(part), std::string{});
    } else {
      form.pairs_.emplace_back(FormDecode(part.substr(0, eq)), FormDecode(part.substr(eq + 1)));
    }
  }
  return form;
}

std::string FormValues::Get(std::string_view name) const {
  for (const auto& [key, value] : pairs_) {
    if (key == name) return value;
  }
  return {};
}

bool FormValues::Has(std::string_view name) const {
  for (const auto& pair : pairs_) {
    if (pair.first == name) return true;
  }
  return false;
}

std::optional<std::string> DecodeBase64(std::string_view text) {
  std::size_t end = text.size();
  std::size_t pad = 0;
  // At most two "=" are stripped; a third stays among the digits and fails the alphabet check.
  while (end > 0 && text[end - 1] == '=' && pad < 2) {
    --end;
    ++pad;
  }
  const std::string_view digits = text.substr(0, end);
  // A padded text must be whole groups of four; one digit alone never encodes a byte.
  if ((pad > 0 && text.size() % 4 != 0) || digits.size() % 4 == 1) return std::nullopt;
  std::string out;
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : digits) {
    const int v = Base64Value(c);
    if (v < 0) return std::nullopt;
    // For "QQ": 16, then 16 * 64 + 16 = 1040 with 12 bits; 1040 >> 4 gives 65, "A", and the 4 bits
    // left over are never output.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

bool CheckBasicCredentials(std::string_view header, std::string_view user,
                           std::string_view password) {
  constexpr std::string_view kScheme = "basic";
  // At least one character must follow "basic", so rest.front() below is in range.
  if (header.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = header[i];
    if ((c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c) != kScheme[i]) return false;
  }
  std::string_view rest = header.substr(kScheme.size());
  if (rest.front() != ' ' && rest.front() != '\t') return false;
  while (!rest.empty() && (rest.front() == ' ' || rest.front() == '\t')) rest.remove_prefix(1);
  while (!rest.empty() && (rest.back() == ' ' || rest.back() == '\t')) rest.remove_suffix(1);
  const std::optional<std::string> decoded = DecodeBase64(rest);
  if (!decoded) return false;
  // The first colon splits, so a password may contain colons but a user name cannot.
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) return false;
  // Both comparisons run before the &&, so a wrong user name does not skip the password check.
  const bool userOk = SameText(std::string_view(*decoded).substr(0, colon), user);
  const bool passwordOk = SameText(std::string_view(*decoded).substr(colon + 1), password);
  return userOk && passwordOk;
}

}  // namespace mervo::refserver
