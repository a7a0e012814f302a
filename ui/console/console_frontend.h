// The console front end: talks to a person or a script through a text stream
// when no display is available. Its output is a line-oriented contract that
// scripts rely on:
//   status: TEXT                  each status text
//   progress: POS/MAX             each progress position
//   download: RECEIVED/TOTAL      bytes of the running download, at most once
//                                 a second and once when it is complete
//                                 (TOTAL "?" when not known)
//   error: TEXT / warning: TEXT / information: TEXT
//                                 each message box; a line break inside TEXT
//                                 continues on a new line indented by two spaces
//   [y/N]                         prompt of a Yes/No box; one answer line is read
// The terms dialog prints its caption and "Accept the terms and conditions?
// [y/N]"; the registration dialog prints its caption, "Application ID: ID" and
// the prompts "Mitra ID: " and "User ID: ".
#pragma once

#include <cstdint>
#include <functional>
#include <istream>
#include <ostream>
#include <string>

#include "launcher/frontend.h"

namespace mervo {

class TConsoleFrontEnd : public IFrontEnd {
 public:
  // Reads answers from in and writes to out; both must outlive the front end.
  // With echoAnswers, every answer line read is written back after its prompt,
  // so that a transcript of piped input reads like a terminal session (a
  // terminal echoes typed lines itself; the program passes !isatty(stdin)).
  // Every line is flushed at once, so a person or a script sees progress live.
  TConsoleFrontEnd(std::istream& in, std::ostream& out, bool echoAnswers = false);

  void SetCaption(const std::string& caption) override;
  void ShowMainWindow() override {}
  void SetStatus(const std::string& text) override;
  // The position shown is kept inside the range, as a progress bar shows it.
  void SetProgressRange(int min, int max) override;
  void SetProgress(int position) override;
  void SetDownloadProgress(std::int64_t received, std::int64_t total) override;
  // The millisecond tick that paces the download lines (a test's fake).
  void SetTick(std::function<std::int64_t()> tick) { tick_ = std::move(tick); }

  void PumpOnce() override {}
  // Nothing can arrive on the console while the launcher waits: false.
  bool WaitForEvents() override { return false; }
  bool CloseRequested() override { return false; }
  void CloseMainWindow() override {}

  // Yes/No boxes read one line: "y" or "yes" in any case is Yes; anything
  // else, or the end of input, is No.
  TMsgResult MessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons) override;
  // One line: "y"/"yes" accepts; anything else or the end of input declines.
  bool RunTermsDialog() override;
  // Mitra ID and User ID, one line each, filtered as typed characters are; an
  // empty Mitra ID asks again; the end of input closes the dialog without OK
  // (input is then left untouched).
  bool RunRegistrationDialog(const std::string& caption, const std::string& applicationId,
                             TRegistrationInput& input) override;

  const std::string& Caption() const { return caption_; }

 private:
  void Line(const std::string& text);
  // Writes prompt (no line end) and reads one answer line; false at the end of
  // input. A trailing CR (a script written on Windows) is dropped.
  bool Ask(const std::string& prompt, std::string& answer);
  bool AskYes(const std::string& prompt);

  std::istream& in_;
  std::ostream& out_;
  bool echoAnswers_;
  std::string caption_;
  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
  std::function<std::int64_t()> tick_;
  std::int64_t lastDownloadLine_ = 0;
  bool downloadShown_ = false;  // a line of the running download was printed
  bool downloadDone_ = false;   // its complete figure was printed
};

// The text of a message box as the console prints it: "KIND: " and the text,
// each line break (CR LF, LF or a lone CR) continuing on a new line indented
// by two spaces; ends with a line end.
std::string FormatConsoleMessage(TMsgKind kind, const std::string& text);

// What a line of typed characters leaves in a registration edit: each
// character goes through FilterRegistrationKey; a backspace removes the
// character before it, as it would while typing.
std::string TypeRegistrationKeys(const std::string& typed);

}  // namespace mervo
