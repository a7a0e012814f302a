// Drives the FLTK front end for the GUI test: reads one command per line on
// stdin, runs it, and answers with one line on stdout. Between commands it
// keeps FLTK's event loop turning, so the windows stay live for xdotool.
//   main CAPTION                 set the caption and show Form1      -> ok
//   status TEXT | range MIN MAX | progress POS                       -> ok
//   terms                        run FEULA      -> terms: accepted|cancelled
//   register CAPTION|APPID       run formSetup  -> register: ok MITRA USER|cancelled
//   message KIND BUTTONS TEXT    KIND error|warning|information, BUTTONS ok|yesno,
//                                "\n" in TEXT is a CR LF  -> message: ok|yes|no
//   closed?                      -> close-requested: yes|no
//   close                        hide the main window       -> ok
//   quit                         end
#include <FL/Fl.H>
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <sstream>
#include <string>

#include "ui/fltk/fltk_frontend.h"

namespace {

using mervo::TFltkFrontEnd;
using mervo::TMsgButtons;
using mervo::TMsgKind;
using mervo::TMsgResult;

void Reply(const std::string& line) {
  std::cout << line << std::endl;  // flushed: the test waits for it
}

// Reads one line from stdin without the C++ stream's buffering, so that poll()
// keeps telling the truth about what is left. False at the end of input.
bool ReadLine(std::string& line) {
  line.clear();
  char ch = 0;
  while (true) {
    const ssize_t n = read(STDIN_FILENO, &ch, 1);
    if (n <= 0) return !line.empty();
    if (ch == '\n') return true;
    line.push_back(ch);
  }
}

bool InputWaiting() {
  pollfd pfd{STDIN_FILENO, POLLIN, 0};
  return poll(&pfd, 1, 0) > 0;
}

std::string Unescape(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 1 < text.size() && text[i + 1] == 'n') {
      out += "\r\n";
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// Runs one command; false for "quit".
bool Run(TFltkFrontEnd& ui, const std::string& line) {
  const size_t space = line.find(' ');
  const std::string command = line.substr(0, space);
  const std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
  if (command == "quit") return false;
  if (command == "main") {
    ui.SetCaption(rest);
    ui.ShowMainWindow();
    ui.PumpOnce();
    Reply("ok");
  } else if (command == "status") {
    ui.SetStatus(rest);
    ui.PumpOnce();
    Reply("ok");
  } else if (command == "range") {
    std::istringstream in(rest);
    int min = 0, max = 0;
    in >> min >> max;
    ui.SetProgressRange(min, max);
    ui.PumpOnce();
    Reply("ok");
  } else if (command == "progress") {
    ui.SetProgress(std::stoi(rest));
    ui.PumpOnce();
    Reply("ok");
  } else if (command == "terms") {
    Reply(ui.RunTermsDialog() ? "terms: accepted" : "terms: cancelled");
  } else if (command == "register") {
    const size_t bar = rest.find('|');
    mervo::TRegistrationInput input;
    if (ui.RunRegistrationDialog(rest.substr(0, bar), rest.substr(bar + 1), input)) {
      Reply("register: ok " + input.mitraId + " " + input.userId);
    } else {
      Reply("register: cancelled");
    }
  } else if (command == "message") {
    std::istringstream in(rest);
    std::string kind, buttons;
    in >> kind >> buttons;
    std::string text;
    std::getline(in >> std::ws, text);
    const TMsgKind k = kind == "warning"       ? TMsgKind::Warning
                       : kind == "information" ? TMsgKind::Information
                                               : TMsgKind::Error;
    const TMsgResult r =
        ui.MessageBox(k, Unescape(text), buttons == "yesno" ? TMsgButtons::YesNo : TMsgButtons::Ok);
    Reply(r == TMsgResult::Yes  ? "message: yes"
          : r == TMsgResult::No ? "message: no"
                                : "message: ok");
  } else if (command == "closed?") {
    Reply(ui.CloseRequested() ? "close-requested: yes" : "close-requested: no");
  } else if (command == "close") {
    ui.CloseMainWindow();
    Reply("ok");
  } else {
    Reply("unknown command: " + command);
  }
  return true;
}

}  // namespace

int main() {
  if (!TFltkFrontEnd::DisplayAvailable()) {
    std::fprintf(stderr, "gui_driver: no X display\n");
    return 2;
  }
  TFltkFrontEnd ui;
  std::string line;
  while (true) {
    Fl::wait(0.02);
    if (!InputWaiting()) continue;
    if (!ReadLine(line) || !Run(ui, line)) break;
  }
  ui.CloseMainWindow();
  return 0;
}
