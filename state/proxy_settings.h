// The HTTP proxy the launcher tunnels through, read from proxy.ini with a
// check value over its four settings, so that hand-edited settings without the
// matching check value are refused.
#pragma once

#include <cstddef>
#include <string>

namespace mervo {

// The proxy values; an empty host means no proxy.
struct TProxySettings {
  std::string proxyHost;
  std::string proxyPort;  // as text; not checked for being a number
  std::string proxyUser;
  std::string proxyPassword;
};

// The fixed prefix of the checked text. Whoever writes a proxy.ini computes
// CHKSUM with the same prefix.
inline constexpr const char* kProxyCheckPrefix = "FERNS*";

// The check value for four settings: SHA-1 of prefix + host + ":" + port + "="
// + user + "&" + password as 40 upper-case hexadecimal digits. Pure.
std::string ProxyCheckValue(const std::string& host, const std::string& port,
                            const std::string& user, const std::string& password);

// proxy.ini holds four short settings; a larger file reads as unreadable.
inline constexpr std::size_t kMaxProxyIniBytes = 16 * 1024;

// Reads section HTTPPROXY (keys HOST, PORT, USERNAME, PASSWORD, CHKSUM; names
// matched without regard to case, blanks around values dropped) of the
// profile file proxyIniFile into settings. Returns 0 when the check value
// matches (compared in upper case); -2 when it does not, with all four fields
// cleared (a file that cannot be read, or is larger than kMaxProxyIniBytes,
// ends so too); -1 when the file does not exist, with settings left as they
// were.
// Never throws. Single-threaded.
int ReadProxySettings(const std::string& proxyIniFile, TProxySettings& settings);

}  // namespace mervo
