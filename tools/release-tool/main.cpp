// mervo-release: makes release keys and signs a release directory's statement
// offline. The update server only serves the signed file; the private key
// never goes near it.
#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "mervo/config.h"
#include "tools/release-tool/signing.h"

namespace {

using namespace mervo;
using namespace mervo::releasetool;

// The usage text goes to standard error after a usage error, and to standard output, with exit
// status 0, for help.
constexpr const char* kUsage =
    "usage:\n"
    "  mervo-release keygen PRIVATE-KEY-FILE [PUBLIC-KEY-FILE]\n"
    "      makes an Ed25519 key pair: the private key file (mode 0600, never\n"
    "      replaced) and the public key as 64 hex digits on standard output\n"
    "  mervo-release sign --root DIR --key PRIVATE-KEY-FILE --serial N --expires DAYS|DATE\n"
    "      signs the statement of the release in DIR and writes DIR/release.signed\n"
    "  mervo-release resign --root DIR --key PRIVATE-KEY-FILE --expires DAYS|DATE [--serial N]\n"
    "      signs DIR/release.signed's statement again with a new expiry and a\n"
    "      higher serial (default: the old one plus 1)\n"
    "  mervo-release show FILE [--keys LIST | --key-file FILE]\n"
    "      prints what FILE signs and checks it with the given public keys (default:\n"
    "      the keys compiled into this build); exit status 0 when the signature\n"
    "      verifies and the statement has not expired\n"
    "DATE is yyyy-mm-dd (midnight UTC) or yyyy-mm-ddThh:nn:ssZ.\n";

// Delivery manifests: the update server announces a manifest per record when
// its delta store has made one, and the statement must sign that manifest's
// digest. This build has no manifest builder to ask, so statements carry no
// manifest digest ("-"). To connect it: build the server's DeltaStore with the
// release's settings, Refresh(true) it, and return Find(entry.id,
// archiveSha256)->sha256 (empty when Find gives nullptr) from this function.
std::string ManifestDigest(const refserver::ArchiveEntry& /*entry*/,
                           const std::string& /*archiveSha256*/) {
  return {};
}

// Usage errors exit with status 2, apart from the status 1 that Fail gives to a command that was
// understood but could not be carried out.
int Usage(const std::string& why) {
  std::cerr << "mervo-release: " << why << "\n" << kUsage;
  return 2;
}

int Fail(const std::string& why) {
  std::cerr << "mervo-release: " << why << "\n";
  return 1;
}

// --name value pairs after the command; false for anything else.
bool ReadOptions(int argc, char** argv, int first, std::map<std::string, std::string>* options,
                 std::vector<std::string>* plain) {
  // An argument starting with "--" takes the next argument as its value whatever it looks like, so
  // "--root --key" sets --root to "--key". An option given twice, or a final option with no value,
  // makes the whole line invalid. Every other argument is collected in plain, in order.
  for (int i = first; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg.rfind("--", 0) == 0) {
      if (i + 1 >= argc || options->count(arg) != 0) return false;
      (*options)[arg] = argv[++i];
    } else {
      plain->push_back(arg);
    }
  }
  return true;
}

// Reads the whole file in binary. An open failure or a stream error gives a message that names the
// path.
bool ReadSmallFile(const std::string& path, std::string* bytes, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *error = path + ": cannot open";
    return false;
  }
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    *error = path + ": cannot read";
    return false;
  }
  return true;
}

// Takes 1 to 20 decimal digits with no leading zero, which also rejects "0", so 0 can mean "no
// serial given" in Sign. The check before each step keeps value * 10 + digit within 64 bits. For
// 18446744073709551616, the last step has value 1844674407370955161 and digit 6; (UINT64_MAX - 6)
// / 10 is 1844674407370955160, so the number is refused. With a final 5 the value is not greater
// than the bound, and the maximum is accepted.
bool ParseSerial(const std::string& text, std::uint64_t* serial) {
  if (text.empty() || text.size() > 20 || text[0] == '0') return false;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return false;
    value = value * 10 + digit;
  }
  *serial = value;
  return true;
}

std::string Time(std::int64_t seconds) {
  // The decimal seconds stay as the text unless FormatReleaseTime writes over them.
  std::string text = std::to_string(seconds);
  FormatReleaseTime(seconds, &text);
  return text;
}

std::unique_ptr<PrivateKey> LoadKey(const std::string& path, std::string* error) {
  bool open = false;
  auto key = PrivateKey::Load(path, &open, error);
  // A key file that group or others can access still loads; it only brings a warning on standard
  // error.
  if (key != nullptr && open) {
    std::cerr << "mervo-release: warning: " << path
              << " may be read by other users (chmod 600 it)\n";
  }
  return key;
}

// The statement of an existing signed file, not verified (the caller decides).
bool ReadSignedFile(const std::string& path, TSignedRelease* envelope, TReleaseStatement* statement,
                    std::string* error) {
  std::string bytes;
  // Read errors already carry the path; parse errors get it prefixed here.
  if (!ReadSmallFile(path, &bytes, error)) return false;
  if (!ParseSignedRelease(bytes, envelope, error) ||
      !ParseReleaseStatement(envelope->Statement, statement, error)) {
    *error = path + ": " + *error;
    return false;
  }
  return true;
}

// The key pair exists before anything is written. The private key file is created only if nothing
// is at that path, and then the optional public key file. If the public file cannot be written,
// the private file stays and the command fails. The hex key is printed only after both writes
// succeed.
int Keygen(const std::vector<std::string>& args) {
  if (args.empty() || args.size() > 2) return Usage("keygen takes one or two file names");
  std::string error;
  const auto key = PrivateKey::Generate(&error);
  if (key == nullptr) return Fail(error);
  const std::string publicHex = ReleaseKeyHex(key->Public()) + "\n";
  if (!WriteNewFile(args[0], key->Pem(), 0600, &error)) return Fail(error);
  if (args.size() == 2 && !WriteNewFile(args[1], publicHex, 0644, &error)) return Fail(error);
  std::cout << publicHex;
  return 0;
}

int Sign(const std::map<std::string, std::string>& options, bool again) {
  for (const char* required : {"--root", "--key", "--expires"}) {
    if (options.count(required) == 0) return Usage(std::string("missing ") + required);
  }
  // Only a plain sign needs --serial; resign may leave it out.
  if (!again && options.count("--serial") == 0) return Usage("missing --serial");
  for (const auto& [name, value] : options) {
    if (name != "--root" && name != "--key" && name != "--expires" && name != "--serial") {
      return Usage("unknown option " + name);
    }
  }
  const std::filesystem::path root = options.at("--root");
  const std::filesystem::path target = root / kSignedFile;
  // The time is read once and serves both as the issue time and as the base of a day-count expiry,
  // so "--expires 30" ends 30 * 86400 seconds after the issue time.
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::string error;
  std::int64_t expires = 0;
  if (!ParseExpiry(options.at("--expires"), now, &expires, &error)) return Usage(error);
  std::uint64_t serial = 0;
  // Without --serial, serial stays 0, which resign below turns into the old serial plus 1.
  if (options.count("--serial") != 0 && !ParseSerial(options.at("--serial"), &serial)) {
    return Usage("--serial: a whole number from 1 to 18446744073709551615");
  }
  const auto key = LoadKey(options.at("--key"), &error);
  if (key == nullptr) return Fail(error);

  // What the release directory holds now.
  TReleaseStatement current;
  // For resign, current is used only to compare its records with the signed ones; its serial may
  // be 0 there.
  if (!StatementOfRelease(root, serial, now, expires, ManifestDigest, &current, &error)) {
    return Fail(error);
  }
  // A date release.ini leaves out follows the archive's modification time,
  // which copying the release changes: the signed date would then differ.
  try {
    const refserver::Manifest declared = refserver::ReadManifest(root);
    std::vector<const refserver::ArchiveEntry*> entries = {&declared.main};
    for (const auto& module : declared.modules) entries.push_back(&module);
    for (const refserver::ArchiveEntry* entry : entries) {
      // The main archive has an empty id and is reported as MAIN.
      if (entry->date.empty()) {
        std::cerr << "mervo-release: warning: [" << (entry->id.empty() ? "MAIN" : entry->id)
                  << "] declares no date; the signed one follows " << entry->file
                  << "'s modification time (declare date = dd/mm/yyyy)\n";
      }
    }
  } catch (const refserver::ReleaseError&) {
    // StatementOfRelease read the same file a moment ago.
  }
  TSignedRelease oldEnvelope;
  TReleaseStatement old;
  // symlink_status counts anything at the path, a dangling link included. An existing file must
  // parse; otherwise the command stops rather than write over it.
  const bool haveOld = std::filesystem::exists(std::filesystem::symlink_status(target));
  if (haveOld && !ReadSignedFile(target.string(), &oldEnvelope, &old, &error)) {
    return Fail(error + " (remove it to sign afresh)");
  }
  TReleaseStatement statement = current;
  if (again) {
    if (!haveOld) return Fail(target.string() + " does not exist: sign the release first");
    // The same records, so that nothing the launchers were promised changes
    // underneath them; the manifest digests stay as signed.
    const auto same = [](TReleaseEntry a, TReleaseEntry b) {
      // a and b are copies, so clearing their manifest digests leaves the statements untouched;
      // every other field must match.
      a.ManifestSha256.clear();
      b.ManifestSha256.clear();
      return a == b;
    };
    // Modules are compared by position, so a reordered list counts as a change.
    bool unchanged = same(old.Main, current.Main) && old.Modules.size() == current.Modules.size();
    for (std::size_t i = 0; unchanged && i < old.Modules.size(); ++i) {
      unchanged = same(old.Modules[i], current.Modules[i]);
    }
    if (!unchanged) {
      return Fail("the release in " + root.string() +
                  " changed since its statement was signed: sign it with a new serial instead");
    }
    // Checked before old.Serial + 1 could wrap round to 0.
    if (serial == 0 && old.Serial == UINT64_MAX) {
      return Fail("the serial cannot rise above its maximum");
    }
    // Resigning keeps the old records, manifest digests included, and replaces only the issue
    // time, expiry and serial.
    statement = old;
    statement.Issued = now;
    statement.Expires = expires;
    statement.Serial = serial != 0 ? serial : old.Serial + 1;
  }
  // Holds for both commands. With an old serial of 7, "--serial 7" fails and 8 passes, whether
  // signing or resigning.
  if (haveOld && statement.Serial <= old.Serial) {
    return Fail("serial " + std::to_string(statement.Serial) + " must rise above " +
                std::to_string(old.Serial) + " of the statement in " + target.string() +
                " (launchers refuse a lower serial)");
  }
  std::string file;
  if (!SignStatement(statement, *key, &file, &error)) return Fail(error);
  // The file is replaced only after the signature has been made and checked.
  if (!ReplaceFile(target, file, &error)) return Fail(error);
  std::cout << "signed " << target.string() << ": serial " << statement.Serial << ", expires "
            << Time(statement.Expires) << ", " << statement.Modules.size() + 1 << " records, key "
            << ReleaseKeyHex(key->Public()) << "\n";
  return 0;
}

void PrintEntry(const std::string& label, const TReleaseEntry& e) {
  std::cout << label << ": version \"" << e.Version << "\", date " << e.Date << ", size " << e.Size
            << ", sha256 " << e.Sha256 << ", manifest "
            << (e.ManifestSha256.empty() ? "-" : e.ManifestSha256) << "\n";
}

// Checks the statement only against the chosen key list. Parse failures of the file end it early
// with status 1; otherwise it prints everything and sets the exit status.
int Show(const std::vector<std::string>& args, const std::map<std::string, std::string>& options) {
  if (args.size() != 1) return Usage("show takes one file");
  for (const auto& [name, value] : options) {
    if (name != "--keys" && name != "--key-file") return Usage("unknown option " + name);
  }
  // After the check above, options can hold only --keys and --key-file, so a size above 1 means
  // both were given.
  if (options.size() > 1) return Usage("give --keys or --key-file, not both");
  std::string error, keyText = config::kReleaseKeys;
  std::string source = "the compiled-in keys";
  if (options.count("--keys") != 0) {
    keyText = options.at("--keys");
    source = "--keys";
  } else if (options.count("--key-file") != 0) {
    if (!ReadSmallFile(options.at("--key-file"), &keyText, &error)) return Fail(error);
    source = options.at("--key-file");
  }
  std::vector<TReleaseKey> keys;
  // A bad key list is a usage error (status 2), not a failed check.
  if (!ReadPublicKeys(keyText, &keys, &error)) return Usage(source + ": " + error);

  TSignedRelease envelope;
  TReleaseStatement statement;
  // The statement is printed before any verification, so its content shows even when it does not
  // verify.
  if (!ReadSignedFile(args[0], &envelope, &statement, &error)) return Fail(error);
  const std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
  std::cout << "product: " << statement.Product << "\nserial: " << statement.Serial
            << "\nissued: " << Time(statement.Issued) << "\nexpires: " << Time(statement.Expires)
            << (now >= statement.Expires ? " (expired)" : "") << "\n";
  PrintEntry("main", statement.Main);
  for (const TReleaseEntry& module : statement.Modules) PrintEntry("module " + module.Id, module);
  std::cout << "signed by: " << ReleaseKeyHex(envelope.Key) << "\n";
  // The signer's key is looked up in the list, and the first match wins. Its position is printed
  // 1-based, and position 0 is labelled current, any other backup.
  int index = -1;
  for (std::size_t i = 0; i < keys.size() && index < 0; ++i) {
    if (keys[i] == envelope.Key) index = static_cast<int>(i);
  }
  bool verified = false;
  if (index < 0) {
    std::cout << "signature: NOT VERIFIED: the signer's key is not among " << source << "\n";
  } else if (!VerifyEd25519(envelope.Statement, envelope.Key, envelope.Signature)) {
    std::cout << "signature: NOT VERIFIED: bad signature by key " << index + 1 << " of " << source
              << "\n";
  } else {
    verified = true;
    std::cout << "signature: verifies with key " << index + 1 << " of " << keys.size() << " of "
              << source << (index == 0 ? " (current)" : " (backup)") << "\n";
  }
  // Status 0 needs both a verified signature and a time before Expires. A valid signature on an
  // expired statement still exits 1.
  return verified && now < statement.Expires ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return Usage("no command");
  const std::string command = argv[1];
  if (command == "--help" || command == "-h" || command == "help") {
    std::cout << kUsage;
    return 0;
  }
  std::map<std::string, std::string> options;
  std::vector<std::string> plain;
  // Options are collected for every command before dispatch. keygen then refuses any option, and
  // sign and resign refuse plain arguments.
  if (!ReadOptions(argc, argv, 2, &options, &plain)) {
    return Usage("each option needs a value and may appear once");
  }
  if (command == "keygen") {
    if (!options.empty()) return Usage("keygen takes no options");
    return Keygen(plain);
  }
  if (command == "sign" || command == "resign") {
    if (!plain.empty()) return Usage("unexpected argument " + plain.front());
    return Sign(options, command == "resign");
  }
  if (command == "show") return Show(plain, options);
  return Usage("unknown command " + command);
}
