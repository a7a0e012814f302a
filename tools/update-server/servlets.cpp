// RegisterApp, FileConfig and FileDownload of the update server.
#include "tools/update-server/servlets.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "tools/update-server/byte_range.h"

namespace mervo::refserver {
namespace {

constexpr const char* kTextPlain = "text/plain";

// Every refusal and error in this file goes out through this helper. The body is the line followed
// by CR LF. The note only reaches the request log, so internal error text never goes to the
// client.
Reply TextReply(int status, std::string_view line, std::string note = {}) {
  Reply reply;
  reply.status = status;
  reply.contentType = kTextPlain;
  reply.body = std::string(line) + "\r\n";
  reply.note = std::move(note);
  return reply;
}

// Only &, < and > are escaped. Every value in this file is written as element text and never as an
// attribute, so quotes can stay as they are.
void AppendEscaped(std::string& out, std::string_view text) {
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out += c;
    }
  }
}

// Writes one element per line: the indent, then <name>, the escaped text, </name> and a newline.
// The name is not escaped, because every caller passes a fixed element name.
void AppendElement(std::string& out, std::string_view indent, std::string_view name,
                   std::string_view text) {
  out += indent;
  out += '<';
  out += name;
  out += '>';
  AppendEscaped(out, text);
  out += "</";
  out += name;
  out += ">\n";
}

// version, date, size and hash: the part that the main application and a module share.
void AppendVersionFields(std::string& out, const ArchiveEntry& entry,
                         const std::map<std::string, ManifestAnnouncement>& manifests) {
  AppendElement(out, "    ", "version", entry.version);
  AppendElement(out, "    ", "date", entry.date);
  // A size that is still unset is written as 0 rather than left as an empty element.
  AppendElement(out, "    ", "size", std::to_string(entry.size.value_or(0)));
  AppendElement(out, "    ", "hash", entry.hash);
  // Last, so that an older launcher, which does not know it, reads every
  // other element as before.
  if (const auto found = manifests.find(entry.id); found != manifests.end()) {
    // The digest and the number are appended without AppendEscaped; this relies on the digest
    // being lower-case hex and the size being decimal digits, neither of which needs escaping.
    out += "    <manifest><sha256>" + found->second.sha256 + "</sha256><size>" +
           std::to_string(found->second.size) + "</size></manifest>\n";
  }
}

}  // namespace

std::string BuildConfigDocument(const Manifest& release,
                                const std::map<std::string, ManifestAnnouncement>& manifests) {
  // The status is always 0 because every refusal has already gone out as plain text before this
  // document is built.
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n";
  AppendElement(doc, "  ", "status", "0");
  doc += "  <appmain>\n";
  AppendVersionFields(doc, release.main, manifests);
  doc += "  </appmain>\n";
  // Modules keep the order of the manifest's sections.
  for (const ArchiveEntry& module : release.modules) {
    doc += "  <appmodule>\n";
    AppendElement(doc, "    ", "id", module.id);
    AppendElement(doc, "    ", "name", module.name);
    AppendVersionFields(doc, module, manifests);
    doc += "  </appmodule>\n";
  }
  doc += "</response>\n";
  return doc;
}

// Values are put in as they stand, with no percent-encoding. For example, mitraId "A1" and tid
// "T9" give "mitraID=A1&TID=T9&MID=…", ending in CR LF.
std::string BuildRegisterReply(const Partner& partner, std::string_view regDate) {
  std::string line = "mitraID=" + partner.mitraId;
  line += "&TID=" + partner.tid;
  line += "&MID=" + partner.mid;
  line += "&regDate=" + std::string(regDate);
  line += "&mitraName=" + partner.name;
  line += "&mitraAddr=" + partner.address;
  line += "&invNo=" + partner.invNo;
  return line + "\r\n";
}

// The length check runs before each character, so the cut only happens when more input remains.
// For "abc\n" with maxLength 3, "abc" is kept and the newline triggers "...", giving "abc...". For
// plain "abc", no dots are added.
std::string Printable(std::string_view text, std::size_t maxLength) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= maxLength) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    // A backslash is escaped as \x5C so that every backslash in the output starts an escape.
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      // "\xNN" is four characters plus the terminator, which fits in eight bytes.
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

std::shared_ptr<const ArchiveFile> ArchiveFile::Open(const std::filesystem::path& path,
                                                     std::string* error) {
  // The descriptor is held for the reply's lifetime, so replacing the file on disk does not change
  // the bytes already being sent. O_CLOEXEC keeps the descriptor out of child processes.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    *error = path.string() + ": " + std::strerror(errno);
    return nullptr;
  }
  struct stat st {};
  // Directories and other non-regular files are refused. The size is taken from this fstat, so it
  // is the size at the moment of opening.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    *error = path.string() + ": not a readable file";
    ::close(fd);
    return nullptr;
  }
  // The constructor is private, which rules out make_shared. The descriptor is closed in the
  // destructor once the last holder releases it.
  return std::shared_ptr<const ArchiveFile>(
      new ArchiveFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

ArchiveFile::~ArchiveFile() {
  ::close(fd_);
}

// pread takes the offset explicitly, so concurrent readers share no file position. A short read is
// returned as it is; only EINTR is retried.
long long ArchiveFile::ReadAt(std::uint64_t offset, char* buffer, std::size_t length) const {
  for (;;) {
    const ssize_t n = ::pread(fd_, buffer, length, static_cast<off_t>(offset));
    if (n >= 0) return n;
    if (errno != EINTR) return -1;
  }
}

// When both drills are on, the smaller offset wins. For a 1000-byte archive with dropDownloadAfter
// 600 and dropDownloadPercent 25, the offset is 250. A percent of 150 gives 1500, which is at or
// past the end, so nothing is cut.
std::optional<std::uint64_t> DropOffset(const Drills& drills, std::uint64_t size) {
  std::optional<std::uint64_t> offset;
  if (drills.dropDownloadAfter >= 0) offset = static_cast<std::uint64_t>(drills.dropDownloadAfter);
  if (drills.dropDownloadPercent >= 0) {
    const auto share = static_cast<std::uint64_t>(
        std::floor(static_cast<long double>(size) * drills.dropDownloadPercent / 100));
    if (!offset || share < *offset) offset = share;
  }
  if (offset && *offset >= size) return std::nullopt;
  return offset;
}

// Each service owns one digest cache. It is shared by all calls, including concurrent ones on the
// const methods.
UpdateService::UpdateService(std::filesystem::path root, Drills drills,
                             std::function<std::string()> today,
                             std::shared_ptr<const DeltaStore> deltas)
    : root_(std::move(root)),
      drills_(drills),
      today_(std::move(today)),
      digests_(std::make_shared<DigestCache>()),
      deltas_(std::move(deltas)) {}

std::optional<Reply> UpdateService::Refusal(const FormValues& form, int drill,
                                            Partner* partner) const {
  // The drill is checked first, so a drilled servlet fails even a malformed request. The partner
  // list is reread from disk on each request.
  if (drill != 0) return TextReply(drill, kDrillMessage, "drill");
  if (form.Get("regID").empty()) return TextReply(400, "regID is missing", "no regID");
  std::vector<Partner> partners;
  try {
    partners = LoadPartners(root_);
  } catch (const ReleaseError& e) {
    // The loader's message goes only into the note; the client sees a generic line.
    return TextReply(500, "Partner list not available", e.what());
  }
  // Matching is exact. The echoed ID is cut to 40 characters so that the message stays one line.
  const std::string mitraId = form.Get("mitraID");
  const Partner* found = FindPartner(partners, mitraId);
  if (found == nullptr) {
    // Status 250 with a one-line message: the launcher shows the message as it stands.
    return TextReply(250, "Mitra ID \"" + Printable(mitraId, 40) + "\" tidak terdaftar.",
                     "unknown Mitra ID");
  }
  *partner = *found;
  return std::nullopt;
}

Manifest UpdateService::CurrentRelease() const {
  // The service's own cache is passed, so archives whose digests the cache still holds are not
  // hashed again.
  return LoadRelease(root_, digests_.get());
}

Reply UpdateService::RegisterApp(const FormValues& form) const {
  Partner partner;
  if (auto refusal = Refusal(form, drills_.failRegister, &partner)) return *refusal;
  Reply reply;
  reply.contentType = kTextPlain;
  // today_ is called per request, so the date follows the clock.
  reply.body = BuildRegisterReply(partner, today_());
  reply.note = "TID=" + partner.tid;
  return reply;
}

Reply UpdateService::FileConfig(const FormValues& form) const {
  Partner partner;
  if (auto refusal = Refusal(form, drills_.failConfig, &partner)) return *refusal;
  Manifest release;
  try {
    release = CurrentRelease();
  } catch (const ReleaseError& e) {
    return TextReply(500, "Release not available", e.what());
  }
  std::map<std::string, ManifestAnnouncement> manifests;
  // Main and modules are gathered into one list so a single loop checks each record. The pointers
  // stay valid only while release lives.
  std::vector<const ArchiveEntry*> records = {&release.main};
  for (const ArchiveEntry& module : release.modules) records.push_back(&module);
  for (const ArchiveEntry* entry : records) {
    // Records with no usable manifest are left out of the map and so get no <manifest> element.
    if (const auto ready = ManifestOf(*entry)) {
      manifests[entry->id] = ManifestAnnouncement{ready->sha256, ready->text.size()};
    }
  }
  Reply reply;
  reply.contentType = "text/xml";
  reply.body = BuildConfigDocument(release, manifests);
  reply.note =
      "main=" + release.main.version + " modules=" + std::to_string(release.modules.size());
  return reply;
}

Reply UpdateService::FileDownload(const FormValues& form, std::string_view range) const {
  Partner partner;
  if (auto refusal = Refusal(form, drills_.failDownload, &partner)) return *refusal;
  Manifest release;
  try {
    // ReadManifest is enough here because only the file name is needed. No archive is hashed for a
    // download.
    release = ReadManifest(root_);
  } catch (const ReleaseError& e) {
    return TextReply(500, "Release not available", e.what());
  }
  // No file ID (or an empty one) asks for the main application.
  const std::string fileId = form.Get("fileid");
  // With an empty fileid, main is chosen and the loop never replaces it. Otherwise the first
  // module whose id matches wins.
  const ArchiveEntry* entry = fileId.empty() ? &release.main : nullptr;
  for (const ArchiveEntry& module : release.modules) {
    if (entry == nullptr && module.id == fileId) entry = &module;
  }
  if (entry == nullptr) {
    return TextReply(404, "Unknown file ID \"" + Printable(fileId, 40) + "\"", "unknown file ID");
  }
  std::string error;
  // The size used below comes from this open. The whole reply therefore describes one file even if
  // the release is replaced meanwhile.
  std::shared_ptr<const ArchiveFile> file = ArchiveFile::Open(root_ / entry->file, &error);
  if (file == nullptr) return TextReply(500, "Archive not available", error);
  const std::uint64_t total = file->Size();
  // Any kind other than unsatisfiable or a part falls through to the whole archive with status
  // 200.
  const RangeRequest part = ParseRange(range, total);
  if (part.kind == RangeRequest::Kind::kUnsatisfiable) {
    Reply reply =
        TextReply(416, "Range not satisfiable",
                  "file=" + entry->file + ", range beyond " + std::to_string(total) + " bytes");
    reply.headers.emplace_back("Content-Range", ContentRange(part, total));
    return reply;
  }
  Reply reply;
  reply.contentType = "application/octet-stream";
  reply.headers.emplace_back("Filename", entry->file);
  reply.note = "file=" + entry->file;
  reply.file = std::move(file);
  reply.fileLength = total;
  if (part.kind == RangeRequest::Kind::kPart) {
    reply.status = 206;
    reply.headers.emplace_back("Content-Range", ContentRange(part, total));
    reply.fileOffset = part.first;
    // Both bounds are inclusive: first 100 and last 199 give 100 bytes.
    reply.fileLength = part.last - part.first + 1;
    reply.note += ", " + ContentRange(part, total);
  }
  return reply;
}

std::shared_ptr<const ReadyManifest> UpdateService::ManifestOf(const ArchiveEntry& entry) const {
  // Without a DeltaStore, no record has a manifest.
  if (deltas_ == nullptr) return nullptr;
  std::string sha;
  try {
    // If the archive cannot be hashed, for example because it is missing, the result is no
    // manifest rather than an error, so the configuration still goes out.
    sha = digests_->Sha256Hex(root_ / entry.file);
  } catch (const ReleaseError&) {
    return nullptr;
  }
  // The lookup is keyed by the archive's current SHA-256, so a manifest made for an earlier
  // archive is not found.
  std::shared_ptr<const ReadyManifest> ready = deltas_->Find(entry.id, sha);
  // A declared size or digest that is not the archive's own would make the
  // launcher refuse the manifest: announce none, the whole archive goes.
  if (ready == nullptr || !entry.size ||
      static_cast<std::uint64_t>(*entry.size) != ready->archiveSize ||
      (entry.hash.rfind(kSha256Prefix, 0) == 0 &&
       entry.hash != std::string(kSha256Prefix) + ready->archiveSha256)) {
    return nullptr;
  }
  return ready;
}

std::optional<Reply> UpdateService::FindRecord(const FormValues& form, ArchiveEntry* found) const {
  Partner partner;
  // A drill of 0 is passed, so manifest and patch requests have no failure drill.
  if (auto refusal = Refusal(form, 0, &partner)) return refusal;
  Manifest release;
  try {
    // The completed release is needed because ManifestOf compares the filled-in size and hash.
    release = CurrentRelease();
  } catch (const ReleaseError& e) {
    return TextReply(500, "Release not available", e.what());
  }
  const std::string fileId = form.Get("fileid");
  const ArchiveEntry* entry = fileId.empty() ? &release.main : nullptr;
  for (const ArchiveEntry& module : release.modules) {
    if (entry == nullptr && module.id == fileId) entry = &module;
  }
  if (entry == nullptr) {
    return TextReply(404, "Unknown file ID \"" + Printable(fileId, 40) + "\"", "unknown file ID");
  }
  *found = *entry;
  return std::nullopt;
}

Reply UpdateService::FileManifest(const FormValues& form) const {
  ArchiveEntry entry;
  if (auto refusal = FindRecord(form, &entry)) return *refusal;
  const auto ready = ManifestOf(entry);
  if (ready == nullptr) {
    return TextReply(404, "No manifest for this file", "file=" + entry.file + ", no manifest");
  }
  Reply reply;
  reply.contentType = "application/octet-stream";
  // The manifest text is sent from memory.
  reply.body = ready->text;
  // The log shows only the first 12 hex digits of the manifest's digest.
  reply.note = "file=" + entry.file + ", manifest " + ready->sha256.substr(0, 12);
  return reply;
}

Reply UpdateService::FilePatch(const FormValues& form) const {
  ArchiveEntry entry;
  if (auto refusal = FindRecord(form, &entry)) return *refusal;
  const std::string wanted = form.Get("patch");
  std::shared_ptr<const ArchiveFile> file;
  if (const auto ready = ManifestOf(entry)) {
    // Only a patch that the current manifest lists can be served; the field is used as the lookup
    // key.
    const auto found = ready->patches.find(wanted);
    std::string error;  // a patch removed meanwhile is no longer listed either
    if (found != ready->patches.end()) file = ArchiveFile::Open(found->second, &error);
  }
  if (file == nullptr) {
    // A listed patch that fails to open also ends here; the open error itself is dropped.
    return TextReply(404, "No such patch for this file",
                     "file=" + entry.file + ", no patch " + Printable(wanted, 64));
  }
  Reply reply;
  reply.contentType = "application/octet-stream";
  reply.note = "file=" + entry.file + ", patch " + wanted.substr(0, 12);
  reply.file = std::move(file);
  // The whole patch is sent; no Range handling applies here.
  reply.fileLength = reply.file->Size();
  return reply;
}

}  // namespace mervo::refserver
