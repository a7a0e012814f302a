// The names in the patch folder: where each record's archive is downloaded
// to, the partial download and its identity kept beside it, and which names
// a killed or failed run may have left there.
#pragma once

#include <string>

namespace mervo {

// Where the archive of a record is downloaded to in patchDir (a directory
// path ending in "/"): one path per record whatever file names the server
// gives ("main.zip" for the main application, "module-" + the id's SHA-1 in
// upper-case hex + ".zip" for a module).
std::string DownloadPath(const std::string& patchDir, const std::string& fileId);

// The partial download kept beside an archive's path, and the file naming its
// record (archive_download.h tells when they are used).
std::string PartialPath(const std::string& archivePath);
std::string PartialIdPath(const std::string& archivePath);

// For a name in the patch folder that is a partial ("NAME.part") or its
// identity ("NAME.part.id"): NAME. Empty for any other name.
std::string PartialArchiveName(const std::string& name);

// A download the launcher stored in the patch folder that no later step will
// use: the old temporary "yyyymmddhhnnss.bin", or a finished archive that was
// never installed (the next check fetches it again). Partial downloads kept
// for resuming are not.
bool IsDownloadLeftover(const std::string& name);

}  // namespace mervo
