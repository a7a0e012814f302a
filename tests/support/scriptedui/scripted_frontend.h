// A front end for tests of the launcher's steps: it records every caption,
// status text, progress change, message box and dialog in the order shown, and
// answers Yes/No boxes and the two dialogs from a script the test queues up
// beforehand. Single-threaded, like the launcher.
#pragma once

#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "launcher/frontend.h"

namespace mervo {

// One thing the launcher did to the front end, in the order it happened.
enum class TUiEventKind {
  Caption,  // text = the caption
  MainWindowShown,
  Status,         // text = the status text
  ProgressRange,  // min, max
  Progress,       // position
  Pump,
  MessageBox,          // msgKind, buttons, text, answer
  TermsDialog,         // accepted
  RegistrationDialog,  // text = caption, applicationId, accepted, input
  MainWindowClosed,
};

struct TUiEvent {
  TUiEventKind kind = TUiEventKind::Pump;
  std::string text;
  int min = 0;
  int max = 0;
  int position = 0;
  TMsgKind msgKind = TMsgKind::Error;
  TMsgButtons buttons = TMsgButtons::Ok;
  TMsgResult answer = TMsgResult::Ok;
  bool accepted = false;
  std::string applicationId;
  TRegistrationInput input;
};

// A message box as it was shown.
struct TShownMessage {
  TMsgKind kind;
  std::string text;
  TMsgButtons buttons;
  TMsgResult answer;
};

class TScriptedFrontEnd : public IFrontEnd {
 public:
  // --- the script: answers are used in the order queued ---
  // Answer for the next Yes/No box (Ok boxes need no answer and use none).
  void AnswerMessage(TMsgResult answer);
  // The terms dialog: "&SETUJU" (true) or "&BATAL" (false).
  void AnswerTerms(bool accept);
  // The registration dialog confirmed with this input, handed back as given.
  void AnswerRegistration(const std::string& mitraId, const std::string& userId);
  // The registration dialog closed without "&REGISTER".
  void CancelRegistration();
  // Called at every PumpOnce with the number of pumps so far (1 for the
  // first); a test uses it to press the close button in the middle of a step.
  void OnPump(std::function<void(int)> hook) { onPump_ = std::move(hook); }
  // Called by WaitForEvents, whose answer it gives; without it WaitForEvents
  // answers false (nothing more can come).
  void OnWait(std::function<bool()> hook) { onWait_ = std::move(hook); }
  // The person presses the main window's close button.
  void RequestClose() { closeRequested_ = true; }

  // --- what was shown ---
  const std::vector<TUiEvent>& Events() const { return events_; }
  std::vector<std::string> Statuses() const;
  std::vector<TShownMessage> Messages() const;
  // The events as text lines, pumps left out, for whole-run comparisons:
  //   "caption: T", "main window shown", "status: T", "range: MIN..MAX",
  //   "progress: POS", "error: T" / "warning: T" / "information: T" (Yes/No
  //   boxes add " [yes]" or " [no]"), "terms: accepted" / "terms: cancelled",
  //   "registration: CAPTION / APPID -> MITRA / USER" or "... -> cancelled",
  //   "main window closed". Line breaks inside texts appear as "|".
  std::vector<std::string> Transcript() const;
  int PumpCount() const { return pumps_; }
  // Every SetDownloadProgress as "RECEIVED/TOTAL" ("?" for -1), in order.
  const std::vector<std::string>& DownloadProgress() const { return downloads_; }
  const std::string& Caption() const { return caption_; }
  bool MainWindowClosed() const { return closed_; }
  // Faults of the script itself: a dialog or Yes/No box that found no answer
  // (or an answer of another kind) queued for it, and answers never used. A
  // test that scripts answers should expect both to be empty.
  const std::vector<std::string>& ScriptErrors() const { return scriptErrors_; }
  size_t UnusedAnswers() const { return script_.size(); }

  // --- IFrontEnd ---
  void SetCaption(const std::string& caption) override;
  void ShowMainWindow() override;
  void SetStatus(const std::string& text) override;
  void SetProgressRange(int min, int max) override;
  void SetProgress(int position) override;
  // Recorded in DownloadProgress(), not in the transcript.
  void SetDownloadProgress(std::int64_t received, std::int64_t total) override;
  void PumpOnce() override;
  bool WaitForEvents() override;
  bool CloseRequested() override { return closeRequested_; }
  void CloseMainWindow() override;
  // A Yes/No box without a scripted answer answers No and records a script
  // error; the dialogs likewise answer cancel.
  TMsgResult MessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons) override;
  bool RunTermsDialog() override;
  bool RunRegistrationDialog(const std::string& caption, const std::string& applicationId,
                             TRegistrationInput& input) override;

 private:
  enum class TAnswerKind { Message, Terms, Registration };
  struct TAnswer {
    TAnswerKind kind = TAnswerKind::Message;
    TMsgResult message = TMsgResult::No;
    bool accept = false;
    TRegistrationInput input;
  };
  // The next queued answer when it is of the wanted kind; otherwise records a
  // script error naming what was shown and returns false.
  bool TakeAnswer(TAnswerKind kind, const std::string& shown, TAnswer& answer);

  std::deque<TAnswer> script_;
  std::vector<TUiEvent> events_;
  std::vector<std::string> scriptErrors_;
  std::vector<std::string> downloads_;
  std::function<void(int)> onPump_;
  std::function<bool()> onWait_;
  std::string caption_;
  int pumps_ = 0;
  bool closeRequested_ = false;
  bool closed_ = false;
};

}  // namespace mervo
