// Fetching one record's update in pieces into a work folder.
#include "launcher/delta_update.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "launcher/delta_patch.h"
#include "launcher/delta_range.h"
#include "launcher/sha256.h"
#include "platform/durable_file.h"
#include "server/request_rules.h"

namespace mervo {
namespace {

// Work files are named by the index in manifest_ (the filtered manifest). FetchPatch, FetchRange,
// MakeEmpty and the listing at the end of Run therefore all derive the same path for one entry.
std::string WorkName(std::size_t entry) {
  return "entry-" + std::to_string(entry);
}

// O_TRUNC empties anything left at the path. O_NOFOLLOW makes the open fail on a symbolic link
// instead of writing through it, and the file is created 0600.
int CreateWorkFile(const std::string& path) {
  return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
}

// What a delta of one record is doing, as it goes.
class TDeltaRun {
 public:
  // Everything is held by reference and the outcome is filled in place, so the object must not
  // outlive FetchDelta's call.
  TDeltaRun(IDeltaService& service, const TRequestContext& context, const TDeltaRequest& request,
            TDeltaOutcome& outcome)
      : service_(service), context_(context), request_(request), outcome_(outcome) {}

  void Run();

 private:
  void Log(const std::string& line) const {
    if (request_.log) request_.log(line);
  }
  void NoDelta(const std::string& why) {
    outcome_.result = TDeltaResult::kNoDelta;
    outcome_.reason = why;
  }
  void Failed(const std::string& why) {
    outcome_.result = TDeltaResult::kFailed;
    outcome_.reason = why;
  }
  bool ReadManifest();
  bool FetchPatch(std::size_t index, const TEntryPlan& step);
  bool FetchRange(const TRangePlan& range);
  bool MakeEmpty(std::size_t index);
  bool Check(std::size_t index, const TPieceResult& result);
  void Moved(std::uint64_t bytes) {
    received_ += bytes;
    if (request_.progress) request_.progress(received_, total_);
  }

  IDeltaService& service_;
  const TRequestContext& context_;
  const TDeltaRequest& request_;
  TDeltaOutcome& outcome_;
  TDeltaManifest manifest_;
  std::uint64_t received_ = 0;
  std::uint64_t total_ = 0;
};

// An empty announcement and an absent manifest both give kNoDelta. Any other status other than
// kOk, or an unparsable manifest, gives kFailed, which the caller treats differently.
bool TDeltaRun::ReadManifest() {
  if (request_.manifest.Sha256.empty()) {
    NoDelta("no manifest announced");
    return false;
  }
  std::string bytes;
  const TPieceStatus status =
      service_.GetManifest(context_, request_.fileId, request_.manifest, bytes);
  if (status == TPieceStatus::kAbsent) {
    NoDelta("the server has no manifest");
    return false;
  }
  if (status != TPieceStatus::kOk) {
    Failed("the manifest did not arrive as announced");
    return false;
  }
  TDeltaManifest parsed;
  std::string reason;
  if (!ParseDeltaManifest(bytes, parsed, reason)) {
    Failed("unreadable manifest: " + reason);
    return false;
  }
  // The manifest must describe the very archive the record publishes.
  const std::string published = Sha256FromHash(request_.hash);
  // Each check runs only when the record publishes that value: a size of 0 or less, or a hash
  // giving no SHA-256, skips it.
  if ((request_.size > 0 && parsed.archiveSize != static_cast<std::uint64_t>(request_.size)) ||
      (!published.empty() && parsed.archiveSha256 != published)) {
    Failed("the manifest describes another archive");
    return false;
  }
  // The launcher's own files are never replaced, whatever a manifest lists:
  // those entries are left out, as the installer leaves them out of an
  // archive.
  manifest_.archiveSize = parsed.archiveSize;
  manifest_.archiveSha256 = parsed.archiveSha256;
  // Entries are moved out of parsed, so indexes in manifest_ can differ from the parsed
  // manifest's. Every later index (the plan, work names, recorded) refers to manifest_.
  for (TManifestEntry& entry : parsed.entries) {
    if (request_.protectedNames.count(entry.name) != 0) {
      Log("Delta " + request_.what + ": entry " + PrintableText(entry.name) +
          " would replace a file of the launcher: skipped");
      continue;
    }
    manifest_.entries.push_back(std::move(entry));
  }
  return true;
}

bool TDeltaRun::Check(std::size_t index, const TPieceResult& result) {
  const TManifestEntry& entry = manifest_.entries[index];
  if (result.size != entry.size || result.sha256 != entry.sha256) {
    Failed(entry.name + ": the result differs from the manifest");
    return false;
  }
  return true;
}

bool TDeltaRun::FetchPatch(std::size_t index, const TEntryPlan& step) {
  const TManifestEntry& entry = manifest_.entries[index];
  const TManifestPatch& patch = entry.patches[step.patch];
  // O_NONBLOCK keeps the open from hanging when a FIFO sits in the file's place. The fstat check
  // then rejects anything that is not a regular file.
  const TFd base(::open((request_.installDir + entry.name).c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (base.Get() < 0 || ::fstat(base.Get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    Failed(entry.name + ": the installed file cannot be read");
    return false;
  }
  const TFd out(CreateWorkFile(request_.workDir + WorkName(index)));
  if (out.Get() < 0) {
    Failed(entry.name + ": cannot write the work file: " + std::strerror(errno));
    return false;
  }
  TPatchApplier applier(base.Get(), out.Get(), entry.size);
  // Moved counts each chunk before the applier sees it, so progress reflects bytes received rather
  // than bytes applied.
  const TPieceStatus status = service_.GetPatch(context_, request_.fileId, patch.sha256, patch.size,
                                                [this, &applier](std::string_view data) {
                                                  Moved(data.size());
                                                  return applier.Feed(data);
                                                });
  TPieceResult result;
  // Finish is reached only when the service reported kOk, because of short-circuit evaluation. The
  // applier's reason is appended only when it gave one.
  if (status != TPieceStatus::kOk || !applier.Finish(result)) {
    Failed(entry.name + ": patch " + patch.sha256 + " failed" +
           (applier.Reason().empty() ? std::string() : ": " + applier.Reason()));
    return false;
  }
  return Check(index, result);
}

bool TDeltaRun::FetchRange(const TRangePlan& range) {
  // The splitter only receives a raw descriptor, so each TFd lives in this vector until FetchRange
  // returns. A failed create hands -1 to the splitter, which then fails with its own reason.
  std::vector<std::unique_ptr<TFd>> files;
  TRangeSplitter splitter(manifest_, range, [this, &files](std::size_t entry) {
    files.push_back(std::make_unique<TFd>(CreateWorkFile(request_.workDir + WorkName(entry))));
    return files.back()->Get();
  });
  const TPieceStatus status =
      service_.GetRange(context_, request_.fileId, range.first, range.last, manifest_.archiveSize,
                        [this, &splitter](std::string_view data) {
                          Moved(data.size());
                          return splitter.Write(data);
                        });
  if (status != TPieceStatus::kOk || !splitter.Finish()) {
    Failed("range " + std::to_string(range.first) + "-" + std::to_string(range.last) + " failed" +
           (splitter.Reason().empty() ? std::string() : ": " + splitter.Reason()));
    return false;
  }
  return true;
}

// For entries fetched by range with no compressed bytes, an empty work file is created and judged
// as zero bytes with the digest of empty content. A manifest claiming a non-zero size or another
// digest for such an entry fails here.
bool TDeltaRun::MakeEmpty(std::size_t index) {
  const TFd out(CreateWorkFile(request_.workDir + WorkName(index)));
  if (out.Get() < 0) {
    Failed(manifest_.entries[index].name + ": cannot write the work file");
    return false;
  }
  TPieceResult empty;
  empty.sha256 = Sha256Hex("");
  return Check(index, empty);
}

// The order matters: the manifest is read, bases are looked up, the plan is made and weighed, and
// the work folder is created only when the delta goes ahead. Patches and empty files come first,
// then the ranges in archive order, then the lists of results.
void TDeltaRun::Run() {
  if (!ReadManifest()) return;
  const TBaseLookup bases =
      FindInstalledBases(request_.installDir, request_.installed, manifest_, request_.heartbeat);
  outcome_.hashedFiles = bases.hashedFiles;
  outcome_.modifiedFiles = bases.modifiedFiles;
  const TDeltaPlan plan = PlanDelta(manifest_, bases.sha256);
  outcome_.unchanged = plan.unchangedCount;
  outcome_.patched = plan.patchCount;
  outcome_.ranged = plan.rangeCount;
  outcome_.patchBytes = plan.patchBytes;
  outcome_.rangeBytes = plan.rangeBytes;
  outcome_.archiveBytes = plan.archiveBytes;
  if (plan.wholeArchiveCheaper) {
    NoDelta("the whole archive costs less");
    return;
  }
  // Leftovers are cleared first so that mkdir fails only for other reasons. A folder that cannot
  // be made is kNoDelta, not kFailed.
  RemoveDeltaWork(request_.workDir);
  if (::mkdir(request_.workDir.c_str(), 0700) != 0) {
    NoDelta("cannot create the work folder: " + std::string(std::strerror(errno)));
    return;
  }
  // The total includes the gap bytes inside ranges, matching what Moved counts as range replies
  // arrive.
  total_ = plan.DeltaBytes();
  for (std::size_t i = 0; i < manifest_.entries.size(); ++i) {
    const TEntryPlan& step = plan.entries[i];
    if (step.kind == TPieceKind::kPatch && !FetchPatch(i, step)) return;
    if (step.kind == TPieceKind::kRange && step.range == TEntryPlan::kNoRange && !MakeEmpty(i)) {
      return;
    }
  }
  for (const TRangePlan& range : plan.ranges) {
    if (!FetchRange(range)) return;
  }
  // recorded lists every kept entry, unchanged ones included, while files lists only those written
  // to the work folder. Protected entries appear in neither, since ReadManifest dropped them.
  for (std::size_t i = 0; i < manifest_.entries.size(); ++i) {
    const TManifestEntry& entry = manifest_.entries[i];
    outcome_.recorded.push_back({entry.name, entry.size, entry.sha256});
    if (plan.entries[i].kind == TPieceKind::kUnchanged) continue;
    outcome_.files.push_back(
        {entry.name, request_.workDir + WorkName(i), entry.size, entry.sha256, entry.mode});
  }
  outcome_.result = TDeltaResult::kFetched;
}

}  // namespace

TDeltaOutcome FetchDelta(IDeltaService& service, const TRequestContext& context,
                         const TDeltaRequest& request) {
  TDeltaOutcome outcome;
  TDeltaRun(service, context, request, outcome).Run();
  // Any result other than kFetched removes the work folder, including early kNoDelta exits before
  // it was made (missing is fine), and leaves both lists empty.
  if (outcome.result != TDeltaResult::kFetched) {
    RemoveDeltaWork(request.workDir);
    outcome.files.clear();
    outcome.recorded.clear();
  }
  return outcome;
}

std::string DeltaLogLine(const std::string& what, const TDeltaOutcome& outcome) {
  return "Delta " + what + ": " + std::to_string(outcome.unchanged) + " unchanged, " +
         std::to_string(outcome.patched) + " patched (" + std::to_string(outcome.patchBytes) +
         " bytes), " + std::to_string(outcome.ranged) + " fetched whole (" +
         std::to_string(outcome.rangeBytes) + " bytes); the whole archive is " +
         std::to_string(outcome.archiveBytes) + " bytes";
}

void RemoveDeltaWork(const std::string& workDir) {
  std::string path = workDir;
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  // Never followed: a link in its place goes itself, whatever it points to.
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    // ELOOP (a link) and ENOTDIR (a plain file) mean something other than a folder is in the way,
    // and it is unlinked. A missing path is left alone.
    if (errno == ELOOP || errno == ENOTDIR) ::unlink(path.c_str());
    return;
  }
  DIR* dir = ::fdopendir(fd);
  // Once fdopendir succeeds the stream owns fd and closedir closes it, so fd is closed by hand
  // only on failure.
  if (dir == nullptr) {
    ::close(fd);
    return;
  }
  // Names are collected before any unlink so that the directory is not changed while readdir walks
  // it.
  std::vector<std::string> names;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // A flag of 0 unlinks non-directories only, relative to the opened folder rather than a path
  // lookup.
  for (const std::string& name : names) ::unlinkat(::dirfd(dir), name.c_str(), 0);
  ::closedir(dir);
  ::rmdir(path.c_str());
}

namespace {

// The key of one record's failed release: one token per line.
std::string RefusedKey(const std::string& section, const std::string& version,
                       const std::string& hash) {
  // Section, version and hash are joined by newlines before encoding. SectionOf decodes a key and
  // keeps the text before the first newline to recover the section.
  return EncodeManifestName(section + "\n" + version + "\n" + hash);
}

std::string SectionOf(const std::string& key) {
  std::string decoded;
  // A line that does not decode yields an empty section.
  if (!DecodeManifestName(key, decoded)) return {};
  return decoded.substr(0, decoded.find('\n'));
}

std::vector<std::string> RefusedKeys(const std::string& path) {
  std::string text;
  std::vector<std::string> keys;
  // A missing, unreadable or over-1-MiB file gives no keys, so nothing counts as refused.
  if (!ReadWholeFile(path, text, 1 << 20)) return keys;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, and a last line without a newline is still taken.
    if (end > start) keys.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return keys;
}

}  // namespace

bool DeltaRefused(const std::string& path, const std::string& section, const std::string& version,
                  const std::string& hash) {
  const std::string key = RefusedKey(section, version, hash);
  for (const std::string& line : RefusedKeys(path)) {
    // Only an exact match of the encoded key counts; another version or hash of the same section
    // does not.
    if (line == key) return true;
  }
  return false;
}

bool RememberDeltaRefused(const std::string& path, const std::string& section,
                          const std::string& version, const std::string& hash) {
  std::string text;
  for (const std::string& line : RefusedKeys(path)) {
    // Lines of other sections are kept and this section's earlier key is dropped, so each section
    // keeps only its newest refusal.
    if (SectionOf(line) != section) text += line + "\n";
  }
  text += RefusedKey(section, version, hash) + "\n";
  // The whole list is rewritten through WriteFileAtomic, whose result becomes this function's
  // return value.
  return WriteFileAtomic(path, text);
}

}  // namespace mervo
