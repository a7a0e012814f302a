// RegisterApp, FileConfig and FileDownload of the update server.
#include "tools/update-server/servlets.h"

#include <cstdio>
#include <fstream>
#include <iterator>

namespace mervo::refserver {
namespace {

constexpr const char* kTextPlain = "text/plain";

Reply TextReply(int status, std::string_view line, std::string note = {}) {
  Reply reply;
  reply.status = status;
  reply.contentType = kTextPlain;
  reply.body = std::string(line) + "\r\n";
  reply.note = std::move(note);
  return reply;
}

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
void AppendVersionFields(std::string& out, const ArchiveEntry& entry) {
  AppendElement(out, "    ", "version", entry.version);
  AppendElement(out, "    ", "date", entry.date);
  AppendElement(out, "    ", "size", std::to_string(entry.size.value_or(0)));
  AppendElement(out, "    ", "hash", entry.hash);
}

}  // namespace

std::string BuildConfigDocument(const Manifest& release) {
  std::string doc = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<response>\n";
  AppendElement(doc, "  ", "status", "0");
  doc += "  <appmain>\n";
  AppendVersionFields(doc, release.main);
  doc += "  </appmain>\n";
  for (const ArchiveEntry& module : release.modules) {
    doc += "  <appmodule>\n";
    AppendElement(doc, "    ", "id", module.id);
    AppendElement(doc, "    ", "name", module.name);
    AppendVersionFields(doc, module);
    doc += "  </appmodule>\n";
  }
  doc += "</response>\n";
  return doc;
}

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

std::string Printable(std::string_view text, std::size_t maxLength) {
  std::string out;
  for (const char c : text) {
    if (out.size() >= maxLength) {
      out += "...";
      break;
    }
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '\\') {
      out += c;
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      out += escaped;
    }
  }
  return out;
}

UpdateService::UpdateService(std::filesystem::path root, Drills drills,
                             std::function<std::string()> today)
    : root_(std::move(root)), drills_(drills), today_(std::move(today)) {}

std::optional<Reply> UpdateService::Refusal(const FormValues& form, int drill,
                                            Partner* partner) const {
  if (drill != 0) return TextReply(drill, kDrillMessage, "drill");
  if (form.Get("regID").empty()) return TextReply(400, "regID is missing", "no regID");
  std::vector<Partner> partners;
  try {
    partners = LoadPartners(root_);
  } catch (const ReleaseError& e) {
    return TextReply(500, "Partner list not available", e.what());
  }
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

Reply UpdateService::RegisterApp(const FormValues& form) const {
  Partner partner;
  if (auto refusal = Refusal(form, drills_.failRegister, &partner)) return *refusal;
  Reply reply;
  reply.contentType = kTextPlain;
  reply.body = BuildRegisterReply(partner, today_());
  reply.note = "TID=" + partner.tid;
  return reply;
}

Reply UpdateService::FileConfig(const FormValues& form) const {
  Partner partner;
  if (auto refusal = Refusal(form, drills_.failConfig, &partner)) return *refusal;
  Manifest release;
  try {
    release = LoadRelease(root_);
  } catch (const ReleaseError& e) {
    return TextReply(500, "Release not available", e.what());
  }
  Reply reply;
  reply.contentType = "text/xml";
  reply.body = BuildConfigDocument(release);
  reply.note =
      "main=" + release.main.version + " modules=" + std::to_string(release.modules.size());
  return reply;
}

Reply UpdateService::FileDownload(const FormValues& form) const {
  Partner partner;
  if (auto refusal = Refusal(form, drills_.failDownload, &partner)) return *refusal;
  Manifest release;
  try {
    release = ReadManifest(root_);
  } catch (const ReleaseError& e) {
    return TextReply(500, "Release not available", e.what());
  }
  // No file ID (or an empty one) asks for the main application.
  const std::string fileId = form.Get("fileid");
  const ArchiveEntry* entry = fileId.empty() ? &release.main : nullptr;
  for (const ArchiveEntry& module : release.modules) {
    if (entry == nullptr && module.id == fileId) entry = &module;
  }
  if (entry == nullptr) {
    return TextReply(404, "Unknown file ID \"" + Printable(fileId, 40) + "\"", "unknown file ID");
  }
  const std::filesystem::path path = root_ / entry->file;
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in || in.bad()) {
    return TextReply(500, "Archive not available", path.string() + ": cannot read");
  }
  Reply reply;
  reply.contentType = "application/octet-stream";
  reply.body = std::move(bytes);
  reply.headers.emplace_back("Filename", entry->file);
  reply.note = "file=" + entry->file;
  return reply;
}

}  // namespace mervo::refserver
