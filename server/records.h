// What the update server publishes: the main application and its modules, as
// read from the configuration document.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "codec/datetime.h"

namespace mervo {

// The release manifest a record announces (docs/delta-delivery.md); Sha256
// empty when the record announces none or an unusable one.
struct TManifestRef {
  std::string Sha256;  // 64 lower-case hex digits
  std::uint64_t Size = 0;
};

// One module. Owned by the Modules list of its TAppRec.
struct TModuleRec {
  std::string Id;           // sent as fileid; the module's section in startup.ini
  std::string Name;         // shown in status texts
  std::string Version;      // compared as text only
  TDateTime Date = 0;       // release date at midnight
  std::int64_t Size = 0;    // bytes as published (download_limits.h bounds it)
  std::string Hash;         // a change marker; "sha256:" + 64 hex digits is
                            // also the digest the download must have
  bool Downloaded = false;  // set when the archive was fetched in this run
  std::string FileName;     // the name the server gave the archive (shown)
  TManifestRef Manifest;
};

// The main application with its modules in document order. The holder owns
// the record and, through it, every module.
struct TAppRec {
  std::string Version;
  TDateTime Date = 0;
  std::int64_t Size = 0;
  std::string Hash;  // as a module's
  std::vector<std::unique_ptr<TModuleRec>> Modules;
  bool Downloaded = false;
  std::string FileName;
  TManifestRef Manifest;
};

}  // namespace mervo
