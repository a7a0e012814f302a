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

#include "launcher/diaglog.h"
#include "launcher/form1.h"
#include "net/socket_api.h"
#include "net/tls_openssl.h"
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

}  // namespace

int main() {
  using namespace mervo;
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
  TUpdateServer service(
      SystemClock(),
      [&ui](const std::string& text) { ui->MessageBox(TMsgKind::Error, text, TMsgButtons::Ok); },
      DiagLogHook);

  TLauncherEnvironment env;
  env.exeDir = DirectoryOf(ExecutablePath());
  env.ui = ui.get();
  env.registry = &registry;
  env.service = &service;
  UseDefaults(env);
  {
    TForm1 form(env);
    form.Run();
  }
  instance.Release();
  StopSocketInterface();
  return 0;
}
