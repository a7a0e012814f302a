// The three servlets of the update server as plain functions from a parsed
// form body to a reply, apart from HTTP and TLS so that tests can call them
// directly. UpdateService is immutable after construction and may be used
// from several threads at once; it reads the release directory on every call.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "tools/update-server/form.h"
#include "tools/update-server/release.h"

namespace mervo::refserver {

// What a servlet answers. contentType and body go out as they stand; headers
// are added to the reply (the download's "Filename").
struct Reply {
  int status = 200;
  std::string contentType;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string note;  // extra words for the request log line; never sent
};

// Failure drills: a status other than 0 makes that servlet answer with it and
// kDrillMessage instead of doing its work.
struct Drills {
  int failRegister = 0;
  int failConfig = 0;
  int failDownload = 0;
  long long dropDownloadAfter =
      -1;  // bytes of an archive sent before the connection is cut; -1 = off
};

inline constexpr std::string_view kDrillMessage =
    "Layanan tidak tersedia untuk sementara (uji kegagalan).";

// The configuration document of a completed release (every date, size and
// hash filled in): <response> with <status>0</status>, <appmain> and one
// <appmodule> per module in manifest order, values as element text.
std::string BuildConfigDocument(const Manifest& release);

// The registration reply line: mitraID, TID, MID, regDate, mitraName,
// mitraAddr and invNo as name=value pairs joined by "&", then CR LF.
std::string BuildRegisterReply(const Partner& partner, std::string_view regDate);

// text with every byte outside printable ASCII written as \xNN, cut to
// maxLength characters (then "..."), fit for a log line or a one-line message.
std::string Printable(std::string_view text, std::size_t maxLength = 80);

class UpdateService {
 public:
  // today gives the local date as "dd/mm/yyyy" for the registration reply.
  UpdateService(std::filesystem::path root, Drills drills, std::function<std::string()> today);

  Reply RegisterApp(const FormValues& form) const;
  Reply FileConfig(const FormValues& form) const;
  Reply FileDownload(const FormValues& form) const;

 private:
  // The refusal of a request that a drill fails, that lacks regID or that
  // names no known partner; none when the request may go on, with the
  // partner stored in *partner.
  std::optional<Reply> Refusal(const FormValues& form, int drill, Partner* partner) const;

  std::filesystem::path root_;
  Drills drills_;
  std::function<std::string()> today_;
};

}  // namespace mervo::refserver
