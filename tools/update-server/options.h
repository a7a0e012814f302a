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
  // Connections in their handshake and request served at once; more wait for
  // a free thread. A connection that streams a download body leaves this
  // count for the download slots.
  int threads = 8;
  int downloads = 2000;  // download bodies streamed at once; beyond it 503
  // A download that takes less than lowSpeedBytes in lowSpeedSeconds is
  // dropped (the launcher's own rule for a stalled transfer).
  int lowSpeedSeconds = 180;
  int lowSpeedBytes = 1024;
  // Behind a front server (nginx): a download is answered with an internal
  // redirect to this location ("/PREFIX/"), whose "part/" and "whole/"
  // children serve the archive's bytes; empty = the bytes go out from here.
  std::string accelRedirect;
  // Archives kept per record for delivery in pieces (the current one
  // included); 0 = no manifests, no patches, no history.
  int keepVersions = 3;
  Drills drills;
  bool help = false;
};

inline constexpr int kMaxThreads = 1024;
inline constexpr int kMaxDownloads = 100000;

struct ParsedOptions {
  Options options;
  std::string error;  // empty when the command line is valid
};

// args excludes the program name; "--name value" and "--name=value" both work.
// certDir is where --cert and --key default to server.cer and server.key.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& certDir);

std::string UsageText();

}  // namespace mervo::refserver
