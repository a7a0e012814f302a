// Command-line parsing of mervo-update-server.
#include "tools/update-server/options.h"

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace mervo::refserver {
namespace {

// Accepts only a whole base-10 number within [low, high] and writes *out only on success. strtoll
// also lets through leading blanks and a sign, so " 42" and "+42" pass. Example: "65536" against
// high 65535 fails, and so does "80x", where end stops at the x.
bool ToInteger(const std::string& text, long long low, long long high, long long* out) {
  // Needed because strtoll on an empty string returns 0 with end on the terminator, which would
  // pass every later test.
  if (text.empty()) return false;
  // strtoll only sets errno when the value overflows, so it is cleared first to tell a fresh
  // ERANGE from a stale error.
  errno = 0;
  char* end = nullptr;
  const long long value = std::strtoll(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || value < low || value > high) return false;
  *out = value;
  return true;
}

// Follows the same pattern as ToInteger for a decimal number of seconds. strtod also takes
// exponents and the words inf and nan, which isfinite then refuses, and *out is left alone on
// failure.
bool ToSeconds(const std::string& text, double* out) {
  if (text.empty()) return false;
  errno = 0;
  char* end = nullptr;
  const double value = std::strtod(text.c_str(), &end);
  // Up to about 100 years either way: enough for any clock test, far from overflow.
  if (errno != 0 || *end != '\0' || !std::isfinite(value) || std::fabs(value) > 3.2e9) {
    return false;
  }
  *out = value;
  return true;
}

}  // namespace

// Walks args once, left to right, so a repeated option keeps its last value. The first bad
// argument returns at once, with error set and the options read so far. The cert and key paths get
// their defaults first so that --cert and --key can replace them.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& certDir) {
  ParsedOptions parsed;
  Options& o = parsed.options;
  o.cert = certDir + "/server.cer";
  o.key = certDir + "/server.key";
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::string value;
    bool hasValue = false;
    // Only an argument starting with "--" is split, at its first "=". "--user=a=b" gives name
    // "--user" and value "a=b", and "--password=" gives an empty value that still counts as given.
    if (const std::size_t eq = name.find('=');
        name.rfind("--", 0) == 0 && eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // Checked before any value is taken, so help consumes no following argument; "--help=x" also
    // lands here and its value is dropped.
    if (name == "--help" || name == "-h") {
      o.help = true;
      continue;
    }
    // The next argument is taken as the value whatever it looks like, so "--root --port" sets root
    // to "--port". A bare word is read as a name too and fails later as an unknown option, unless
    // it is the last argument.
    if (!hasValue) {
      if (i + 1 >= args.size()) {
        parsed.error = name.rfind("--", 0) == 0 ? name + " needs a value"
                                                : "unexpected argument \"" + name + "\"";
        return parsed;
      }
      value = args[++i];
    }
    long long number = 0;
    // Returns a copy of parsed with error filled in, so each "return fail(...)" ends the whole
    // parse.
    const auto fail = [&](const std::string& what) {
      parsed.error = name + ": " + what + ", not \"" + value + "\"";
      return parsed;
    };
    if (name == "--root") {
      if (value.empty()) return fail("a directory is needed");
      o.root = value;
    } else if (name == "--listen") {
      if (value.empty()) return fail("an address is needed");
      o.listen = value;
    } else if (name == "--port" || name == "--sntp-port") {
      if (!ToInteger(value, 0, 65535, &number)) return fail("a port from 0 to 65535 is needed");
      (name == "--port" ? o.port : o.sntpPort) = static_cast<int>(number);
    } else if (name == "--sntp-offset") {
      if (!ToSeconds(value, &o.sntpOffsetSeconds)) return fail("a number of seconds is needed");
    } else if (name == "--cert") {
      o.cert = value;
    } else if (name == "--key") {
      o.key = value;
    } else if (name == "--user") {
      // A colon would end the user name inside the Basic credentials.
      if (value.empty() || value.find(':') != std::string::npos) {
        return fail("a user name without \":\" is needed");
      }
      o.user = value;
    } else if (name == "--password") {
      o.password = value;
    } else if (name == "--fail-register" || name == "--fail-config" || name == "--fail-download") {
      if (!ToInteger(value, 200, 599, &number))
        return fail("an HTTP status from 200 to 599 is needed");
      int& target = name == "--fail-register" ? o.drills.failRegister
                    : name == "--fail-config" ? o.drills.failConfig
                                              : o.drills.failDownload;
      target = static_cast<int>(number);
    } else if (name == "--drop-download-after") {
      // A count of bytes, or a share of the archive as "P%".
      if (!value.empty() && value.back() == '%') {
        const std::string percent = value.substr(0, value.size() - 1);
        double share = 0;
        // Only digits and dots may come before the "%", which keeps signs, blanks and exponents
        // out before the number is read. "1.2.3%" still passes this filter but fails in ToSeconds,
        // whose strtod stops at the second dot.
        if (percent.empty() || percent.find_first_not_of("0123456789.") != std::string::npos ||
            !ToSeconds(percent, &share) || share > 100) {
          return fail("a number of bytes or a share from 0% to 100% is needed");
        }
        // The two forms exclude each other, because the unused one is set to -1. So "50%" after
        // "4096" leaves only the share in force, and the other way round.
        o.drills.dropDownloadPercent = share;
        o.drills.dropDownloadAfter = -1;
      } else {
        if (!ToInteger(value, 0, INT32_MAX, &number)) {
          return fail("a number of bytes or a share from 0% to 100% is needed");
        }
        o.drills.dropDownloadAfter = number;
        o.drills.dropDownloadPercent = -1;
      }
    } else if (name == "--pace-download") {
      if (!ToInteger(value, 1, INT32_MAX, &number)) {
        return fail("a number of bytes per second from 1 is needed");
      }
      o.drills.paceDownload = number;
    } else if (name == "--threads") {
      if (!ToInteger(value, 1, kMaxThreads, &number)) {
        return fail("a number of threads from 1 to " + std::to_string(kMaxThreads) + " is needed");
      }
      o.threads = static_cast<int>(number);
    } else if (name == "--downloads") {
      if (!ToInteger(value, 1, kMaxDownloads, &number)) {
        return fail("a number of downloads from 1 to " + std::to_string(kMaxDownloads) +
                    " is needed");
      }
      o.downloads = static_cast<int>(number);
    } else if (name == "--low-speed-time") {
      if (!ToInteger(value, 1, 86400, &number)) {
        return fail("a number of seconds from 1 to 86400 is needed");
      }
      o.lowSpeedSeconds = static_cast<int>(number);
    } else if (name == "--accel-redirect") {
      // Needs at least three characters, so "/" and "//" fail: something must sit between the
      // slashes, as in "/_archives/". Whitespace, line breaks and the URL characters ?, # and %
      // are refused as well.
      if (value.size() < 3 || value.front() != '/' || value.back() != '/' ||
          value.find_first_of(" \t\r\n?#%") != std::string::npos) {
        return fail("a location such as /_archives/ is needed");
      }
      o.accelRedirect = value;
    } else if (name == "--low-speed-bytes") {
      if (!ToInteger(value, 1, INT32_MAX, &number)) {
        return fail("a number of bytes from 1 is needed");
      }
      o.lowSpeedBytes = static_cast<int>(number);
    } else if (name == "--keep-versions") {
      if (!ToInteger(value, 0, kMaxKeepVersions, &number)) {
        return fail("a number of versions from 0 to " + std::to_string(kMaxKeepVersions) +
                    " is needed");
      }
      o.keepVersions = static_cast<int>(number);
    } else {
      parsed.error = "unknown option \"" + name + "\"";
      return parsed;
    }
  }
  // Reached only when every argument was accepted, so this never hides an earlier error; with help
  // set, a missing root is allowed.
  if (!o.help && o.root.empty()) parsed.error = "--root DIR is required";
  return parsed;
}

// The defaults printed here (port 10443, 8 threads, 2000 downloads, 180 s and 1024 bytes) repeat
// the Options initializers, so a change to one needs the same change in the other.
std::string UsageText() {
  return R"(usage: mervo-update-server --root DIR [options]

Serves the release in DIR (release.ini, partners.ini and the archives) to the
Mervo launcher over HTTPS, and answers SNTP time requests.

  --root DIR                 release directory (required)
  --listen ADDRESS           address to listen on (default 127.0.0.1)
  --port N                   HTTPS port (default 10443; 0 = any free port)
  --sntp-port N              SNTP UDP port (default 123; 0 = no SNTP)
  --sntp-offset SECONDS      answer SNTP with the clock shifted by SECONDS
  --cert FILE, --key FILE    PEM certificate and key (default: the demo PKI)
  --user NAME, --password P  HTTP Basic credentials (default: the launcher's)
  --threads N                connections in their handshake and request served at
                             once (default 8); a download leaves them for a slot
  --downloads N              download bodies streamed at once (default 2000)
  --low-speed-time SECONDS   drop a download that takes less than the low-speed
  --low-speed-bytes N        bytes in this time (defaults 180 s and 1024 bytes)
  --accel-redirect /LOC/     behind nginx: answer downloads with X-Accel-Redirect to
                             /LOC/part/NAME or /LOC/whole/NAME; nginx sends the bytes
  --keep-versions K          archives kept per record for manifests and patches,
                             the current one included (default 3, at most 5;
                             0 = none: no manifests, as an older server)

Failure drills:
  --fail-register CODE       RegisterApp answers status CODE (200-599)
  --fail-config CODE         FileConfig answers status CODE
  --fail-download CODE       FileDownload answers status CODE
  --drop-download-after N    cut a download's connection once the archive's first
                             N bytes (or "P%" of it) have gone out; a download
                             resumed at or past that point goes through
  --pace-download RATE       send download bodies at RATE bytes per second

Prints "listening on https://ADDRESS:PORT" when ready; stops on SIGTERM or SIGINT.
)";
}

}  // namespace mervo::refserver
