// The command line of mervo-update-server, parsed apart from main() so that
// it can be tested. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "tools/update-server/servlets.h"

namespace mervo::refserver {

struct Options {
  std::string root;                  // release directory (required)
  std::string listen = "127.0.0.1";  // address for HTTPS and SNTP
  int port = 10443;                  // HTTPS port; 0 = any free port (the one taken is printed)
  int sntpPort = 123;                // UDP port of the SNTP responder; 0 = no SNTP
  double sntpOffsetSeconds = 0;      // added to the clock in SNTP replies
  std::string cert;                  // PEM certificate (chain) of the server
  std::string key;                   // PEM private key
  std::string user = "vandor";       // HTTP Basic credentials the clients must send
  std::string password = "40719263";
  int threads = 8;  // connections served at once; more wait for a free thread
  // Archives kept per record for delivery in pieces (the current one
  // included); 0 = no manifests, no patches, no history.
  int keepVersions = 3;
  Drills drills;
  bool help = false;
};

inline constexpr int kMaxThreads = 1024;

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is valid
};

// args excludes the program name; "--name value" and "--name=value" both work.
// certDir is where --cert and --key default to server.cer and server.key.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& certDir);

std::string UsageText();

}  // namespace mervo::refserver
