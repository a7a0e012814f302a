// Program entry of mervo-startup: one launcher at a time, the front end that
// fits the session (windows when a display answers, the console otherwise),
// then the launcher's start-up sequence and message loop.
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <string>
#include <string_view>

#include "launcher/diaglog.h"
#include "launcher/form1.h"
#include "mervo/config.h"
#include "net/socket_api.h"
#include "net/tls_openssl.h"
#include "platform/named_lock.h"
#include "platform/registry.h"
#include "platform/system.h"
#include "server/update_server.h"
#include "ui/console/console_frontend.h"
#include "ui/fltk/fltk_frontend.h"

namespace {

// MERVO_UI=console forces the console front end (scripts on a desktop).
bool WantWindows() {
  const char* choice = std::getenv("MERVO_UI");
  if (choice != nullptr && std::string(choice) == "console") return false;
  return mervo::TFltkFrontEnd::DisplayAvailable();
}

std::string DirectoryOf(const std::string& path) {
  size_t cut = path.rfind('/');
  return cut == std::string::npos ? std::string("./") : path.substr(0, cut + 1);
}

constexpr const char* kHelp =
    R"(Usage: mervo-startup [--help | --version]

The start-up launcher of the Mervo billing program. Started without an
argument, it checks the computer clock against the time server, enrols this
installation on first use (terms and registration dialogs), asks the update
server which versions of the billing program and its modules are current,
downloads and installs what changed, and starts Mervo.exe with a launch token.
It shows a small status window, or talks on the console when no X display
answers.

It works on its own directory (the directory of the program file) and owns
these files there:
  startup.ini          the installed versions
  mervo.db             the terminal configuration that the billing program
                       reads, with SQLite's side files (mervo.db-journal,
                       -wal, -shm) and the mervo-*.db.bak copies that a new
                       enrolment keeps
  proxy.ini            the HTTP proxy settings, read when present
  diagnostic.log       what the last run did
  install.log          removed at every start
  patch/               downloaded archives
  root.cer             the trusted root certificate, shipped with the program
  release.serial       the highest signed release statement accepted
Archives never replace these files. Outside its directory it keeps the
installation identity in $XDG_DATA_HOME/mervo-startup/registry.ini, and its
lock files (one launcher at a time; MERVO*STARTUP*APP held by the billing
program) in $XDG_RUNTIME_DIR/mervo-startup/.

Environment:
  MERVO_UI          "console" uses the console even when a display answers
  DISPLAY           the X display for the windows
  XDG_DATA_HOME     where the registry store lies (default ~/.local/share)
  XDG_RUNTIME_DIR   where the lock files lie (default: a private directory
                    /tmp/mervo-startup-UID)

Options:
  --help      show this text and exit
  --version   show the version and exit
)";

// The two informational options answer without touching any state: no lock,
// no file, no display. Returns the exit status, or -1 to run the launcher;
// for a refused argument (status 2) refusal holds the line that says why.
int HandleArguments(int argc, char** argv, std::string& refusal) {
  if (argc <= 1) return -1;
  const std::string_view option = argv[1];
  if (argc == 2 && option == "--version") {
    std::cout << "mervo-startup " << mervo::config::kVersion << '\n';
    return 0;
  }
  if (argc == 2 && (option == "--help" || option == "-h")) {
    std::cout << kHelp;
    return 0;
  }
  if (argc > 2 && (option == "--version" || option == "--help" || option == "-h")) {
    refusal = "mervo-startup: unexpected argument '" + std::string(argv[2]) + "' (see --help)";
  } else {
    refusal = "mervo-startup: unknown argument '" + std::string(option) + "' (see --help)";
  }
  std::cerr << refusal << '\n';
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace mervo;
  std::string refusal;
  if (const int status = HandleArguments(argc, argv, refusal); status >= 0) {
    if (!refusal.empty()) {
      // A desktop start shows no standard error: the person sees the refusal
      // in a box (console: an "error:" line). Nothing else is touched.
      if (WantWindows()) {
        TFltkFrontEnd().MessageBox(TMsgKind::Error, refusal, TMsgButtons::Ok);
      } else {
        TConsoleFrontEnd(std::cin, std::cout, false)
            .MessageBox(TMsgKind::Error, refusal, TMsgButtons::Ok);
      }
    }
    return status;
  }
  // Before any window: bind the socket layer, and make OpenSSL the TLS
  // plug-in when it loads (the start-up sequence checks it again).
  try {
    StartSocketInterface();
  } catch (const std::exception& error) {
    std::cerr << error.what() << std::endl;
    return 1;
  }
  LoadOpenSsl();

  std::unique_ptr<IFrontEnd> ui;
  if (WantWindows()) {
    ui = std::make_unique<TFltkFrontEnd>();
  } else {
    // Answers piped in by a script are echoed, so the transcript reads as on a terminal.
    ui = std::make_unique<TConsoleFrontEnd>(std::cin, std::cout, !isatty(STDIN_FILENO));
  }

  TNamedMutex instance("MERVO*STARTUP");
  if (instance.AlreadyExists()) {
    ui->MessageBox(TMsgKind::Error, "Another Instance already running!", TMsgButtons::Ok);
    return 1;
  }
  if (!instance.Held()) {
    // The lock directory is missing, someone else's, or open to others.
    ui->MessageBox(TMsgKind::Error,
                   std::string("Cannot take the launcher's lock: ") + std::strerror(errno),
                   TMsgButtons::Ok);
    return 1;
  }

  TIniRegistryStore registry(DefaultRegistryPath());
  const std::string exeDir = DirectoryOf(ExecutablePath());
  // One diagnostic log for the run: the window and the update service write
  // to it through its hook.
  TDiagLog diagLog(exeDir + "diagnostic.log", SystemClock());
  TUpdateServer service(
      SystemClock(),
      [&ui](const std::string& text) { ui->MessageBox(TMsgKind::Error, text, TMsgButtons::Ok); },
      diagLog.Hook());

  TLauncherEnvironment env;
  env.exeDir = exeDir;
  env.log = diagLog.Hook();
  env.ui = ui.get();
  env.registry = &registry;
  env.service = &service;
  env.delta = &service;
  UseDefaults(env);
  {
    TForm1 form(env);
    form.Run();
  }
  instance.Release();
  StopSocketInterface();
  return 0;
}
