// The update check's signed-release step: the configuration reply's statement
// checked against the compiled-in keys, the trusted clock, the highest serial
// this installation accepted and the reply's own records.
#include <cmath>
#include <string>
#include <vector>

#include "launcher/form1.h"
#include "mervo/config.h"
#include "server/release_statement.h"
#include "state/release_serial.h"

namespace mervo {

bool TForm1::AcceptSignedRelease() {
  auto refuse = [this](const std::string& reason) {
    Log("Update refused: " + reason);
    appRec.reset();
    WarningBox("Pembaruan ditolak: tanda tangan rilis tidak sah!");
    return false;
  };

  std::vector<TReleaseKey> keys = env_.releaseKeys;
  std::string error;
  if (keys.empty() && !ParseReleaseKeys(config::kReleaseKeys, &keys, &error)) {
    return refuse("the compiled-in release keys are unusable: " + error);
  }
  const bool required = env_.requireSignedRelease.value_or(config::kRequireSignedRelease);

  // The file exists once a signed statement was accepted. One that cannot be
  // read (a link, damage, not a number) still says so, but no longer says
  // which serial: taking any would let an older signed release back in, so
  // nothing is installed until it is repaired (the installed set still starts).
  const std::string serialPath = exeDir + kReleaseSerialFile;
  TReleaseSerial accepted;
  if (!ReadReleaseSerial(serialPath, &accepted, &error)) {
    return refuse("the accepted release serial cannot be read (" + error +
                  "); no update is installed until it is repaired");
  }

  if (!appRec->SignedReleaseSent) {
    if (accepted.Present) {
      return refuse(
          "the configuration carries no signed release, and this installation "
          "accepted signed serial " +
          std::to_string(accepted.Serial));
    }
    if (required) {
      return refuse("the configuration carries no signed release, and this build requires one");
    }
    return true;  // no statement accepted yet: an unsigned reply works as before
  }

  // The time the clock check established: the local clock corrected by the
  // time server's answer (0 after the clock was set, or without an answer).
  const std::int64_t now =
      UnixSecondsOfUtc(env_.clock->NowUtc()) + std::llround(clockOffsetSeconds_);
  TReleaseCheck check = CheckSignedRelease(appRec->SignedRelease, keys, now,
                                           accepted.Present ? accepted.Serial : 0, *appRec);
  if (!check.Ok) return refuse(check.Reason);
  // A record that announces a delivery manifest must announce the signed one:
  // delta pieces are checked against that manifest.
  std::string differs = CheckManifestRef(check.Statement, "", appRec->Manifest.Sha256);
  for (const auto& module : appRec->Modules) {
    if (!differs.empty()) break;
    differs = CheckManifestRef(check.Statement, module->Id, module->Manifest.Sha256);
  }
  if (!differs.empty()) return refuse(differs);

  // Stored before anything is downloaded: the statement verified, has not
  // expired and lists exactly these records, so its serial is the
  // publisher's current one whatever the downloads then do; the same
  // statement served again passes (an equal serial), an older one never does.
  const std::uint64_t serial = check.Statement.Serial;
  if (!accepted.Present || serial > accepted.Serial) {
    if (!WriteReleaseSerial(serialPath, serial, &error)) {
      return refuse("the accepted release serial " + std::to_string(serial) +
                    " cannot be stored (" + error + ")");
    }
  }
  std::string expires;
  FormatReleaseTime(check.Statement.Expires, &expires);
  Log("Signed release serial " + std::to_string(serial) + " accepted (" +
      (check.KeyIndex == 0 ? std::string("current key") : std::string("backup key")) +
      ", expires " + expires + ")");
  return true;
}

}  // namespace mervo
