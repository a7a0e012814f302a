// Reading proxy.ini and checking its check value.
#include "state/proxy_settings.h"

#include <sys/stat.h>

#include "codec/codec.h"
#include "platform/durable_file.h"
#include "platform/profile.h"

namespace mervo {

namespace {

constexpr const char* kSection = "HTTPPROXY";

std::string UpperAscii(std::string text) {
  for (char& ch : text) {
    if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
  }
  return text;
}

}  // namespace

std::string ProxyCheckValue(const std::string& host, const std::string& port,
                            const std::string& user, const std::string& password) {
  return HexText(
      Sha1Digest(std::string(kProxyCheckPrefix) + host + ":" + port + "=" + user + "&" + password),
      "");
}

int ReadProxySettings(const std::string& proxyIniFile, TProxySettings& settings) {
  if (!FileExists(proxyIniFile)) return -1;
  // Read once: a file that cannot be read (one beyond the bound included)
  // gives empty values, which fail the check value below.
  std::string content;
  if (!ReadWholeFile(proxyIniFile, content, kMaxProxyIniBytes)) content.clear();
  settings.proxyHost = ProfileGetValue(content, kSection, "HOST");
  settings.proxyPort = ProfileGetValue(content, kSection, "PORT");
  settings.proxyUser = ProfileGetValue(content, kSection, "USERNAME");
  settings.proxyPassword = ProfileGetValue(content, kSection, "PASSWORD");
  const std::string checksum = ProfileGetValue(content, kSection, "CHKSUM");
  if (ProxyCheckValue(settings.proxyHost, settings.proxyPort, settings.proxyUser,
                      settings.proxyPassword) == UpperAscii(checksum)) {
    return 0;
  }
  settings = TProxySettings{};
  return -2;
}

}  // namespace mervo
