// The scripted front end: records what the launcher shows, answers from a queue.
#include "tests/support/scriptedui/scripted_frontend.h"

namespace mervo {

namespace {

// CR LF (or a lone CR or LF) as "|", so a box stays on one transcript line.
std::string OneLine(const std::string& text) {
  // A CR directly followed by LF counts as one break, so "a\r\nb" becomes "a|b", while "a\n\rb"
  // becomes "a||b" because LF then CR are two separate breaks.
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' || text[i] == '\n') {
      // Skipping the LF here is what turns a CR LF pair into a single "|".
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back('|');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

// All other fields keep TUiEvent's member defaults; each caller fills in only the fields its kind
// uses.
TUiEvent MakeEvent(TUiEventKind kind) {
  TUiEvent e;
  e.kind = kind;
  return e;
}

}  // namespace

// Answers go to the back of script_ and TakeAnswer takes them from the front, so they are used
// first in, first out.
void TScriptedFrontEnd::AnswerMessage(TMsgResult answer) {
  TAnswer a;
  a.kind = TAnswerKind::Message;
  a.message = answer;
  script_.push_back(a);
}

void TScriptedFrontEnd::AnswerTerms(bool accept) {
  TAnswer a;
  a.kind = TAnswerKind::Terms;
  a.accept = accept;
  script_.push_back(a);
}

// accept is true, so RunRegistrationDialog treats this answer as confirmed and copies input back
// to the launcher.
void TScriptedFrontEnd::AnswerRegistration(const std::string& mitraId, const std::string& userId) {
  TAnswer a;
  a.kind = TAnswerKind::Registration;
  a.accept = true;
  a.input = {mitraId, userId};
  script_.push_back(a);
}

// This is the same kind as AnswerRegistration, so it takes the dialog's queue slot, but accept is
// false and the caller's input is left untouched.
void TScriptedFrontEnd::CancelRegistration() {
  TAnswer a;
  a.kind = TAnswerKind::Registration;
  a.accept = false;
  script_.push_back(a);
}

// Filters events_ in the order recorded, so repeated identical statuses all appear.
std::vector<std::string> TScriptedFrontEnd::Statuses() const {
  std::vector<std::string> out;
  for (const TUiEvent& e : events_) {
    if (e.kind == TUiEventKind::Status) out.push_back(e.text);
  }
  return out;
}

std::vector<TShownMessage> TScriptedFrontEnd::Messages() const {
  std::vector<TShownMessage> out;
  for (const TUiEvent& e : events_) {
    if (e.kind == TUiEventKind::MessageBox) out.push_back({e.msgKind, e.text, e.buttons, e.answer});
  }
  return out;
}

// The lines are rebuilt from events_ on each call. Pump events yield no line, and
// SetDownloadProgress never adds to events_, so neither appears here.
std::vector<std::string> TScriptedFrontEnd::Transcript() const {
  std::vector<std::string> out;
  for (const TUiEvent& e : events_) {
    switch (e.kind) {
      case TUiEventKind::Caption:
        out.push_back("caption: " + e.text);
        break;
      case TUiEventKind::MainWindowShown:
        out.push_back("main window shown");
        break;
      case TUiEventKind::Status:
        out.push_back("status: " + e.text);
        break;
      case TUiEventKind::ProgressRange:
        out.push_back("range: " + std::to_string(e.min) + ".." + std::to_string(e.max));
        break;
      case TUiEventKind::Progress:
        out.push_back("progress: " + std::to_string(e.position));
        break;
      case TUiEventKind::Pump:
        break;
      case TUiEventKind::MessageBox: {
        // Only Yes/No boxes get the answer suffix; an Ok box always records Ok, so a suffix would
        // add nothing.
        std::string line = std::string(MessageKindName(e.msgKind)) + ": " + OneLine(e.text);
        if (e.buttons == TMsgButtons::YesNo) {
          line += e.answer == TMsgResult::Yes ? " [yes]" : " [no]";
        }
        out.push_back(line);
        break;
      }
      case TUiEventKind::TermsDialog:
        out.push_back(e.accepted ? "terms: accepted" : "terms: cancelled");
        break;
      case TUiEventKind::RegistrationDialog:
        // For example, caption "Sign up", application id "A1", accepted with "M7" and "U9" gives
        // "registration: Sign up / A1 -> M7 / U9".
        out.push_back("registration: " + e.text + " / " + e.applicationId + " -> " +
                      (e.accepted ? e.input.mitraId + " / " + e.input.userId : "cancelled"));
        break;
      case TUiEventKind::MainWindowClosed:
        out.push_back("main window closed");
        break;
    }
  }
  return out;
}

// caption_ holds only the latest caption, while events_ keeps every one.
void TScriptedFrontEnd::SetCaption(const std::string& caption) {
  caption_ = caption;
  TUiEvent e = MakeEvent(TUiEventKind::Caption);
  e.text = caption;
  events_.push_back(e);
}

void TScriptedFrontEnd::ShowMainWindow() {
  events_.push_back(MakeEvent(TUiEventKind::MainWindowShown));
}

void TScriptedFrontEnd::SetStatus(const std::string& text) {
  TUiEvent e = MakeEvent(TUiEventKind::Status);
  e.text = text;
  events_.push_back(e);
}

void TScriptedFrontEnd::SetProgressRange(int min, int max) {
  TUiEvent e = MakeEvent(TUiEventKind::ProgressRange);
  e.min = min;
  e.max = max;
  events_.push_back(e);
}

void TScriptedFrontEnd::SetProgress(int position) {
  TUiEvent e = MakeEvent(TUiEventKind::Progress);
  e.position = position;
  events_.push_back(e);
}

// Any negative total prints as "?", not only -1: (1024, -1) gives "1024/?" and (10, 20) gives
// "10/20".
void TScriptedFrontEnd::SetDownloadProgress(std::int64_t received, std::int64_t total) {
  downloads_.push_back(std::to_string(received) + "/" +
                       (total >= 0 ? std::to_string(total) : std::string("?")));
}

// pumps_ is incremented before the hook runs, so the first call passes 1. The hook runs after the
// Pump event is recorded, so any event it causes comes after it.
void TScriptedFrontEnd::PumpOnce() {
  ++pumps_;
  events_.push_back(MakeEvent(TUiEventKind::Pump));
  if (onPump_) onPump_(pumps_);
}

// Without a hook this answers false.
bool TScriptedFrontEnd::WaitForEvents() {
  return onWait_ ? onWait_() : false;
}

void TScriptedFrontEnd::CloseMainWindow() {
  closed_ = true;
  events_.push_back(MakeEvent(TUiEventKind::MainWindowClosed));
}

// An Ok box consumes no scripted answer and always returns Ok.
TMsgResult TScriptedFrontEnd::MessageBox(TMsgKind kind, const std::string& text,
                                         TMsgButtons buttons) {
  TUiEvent e = MakeEvent(TUiEventKind::MessageBox);
  e.msgKind = kind;
  e.text = text;
  e.buttons = buttons;
  e.answer = TMsgResult::Ok;
  if (buttons == TMsgButtons::YesNo) {
    TAnswer a;
    // A missing or mismatched answer yields No; TakeAnswer has already recorded the script error.
    e.answer = TakeAnswer(TAnswerKind::Message, "Yes/No box \"" + OneLine(text) + "\"", a)
                   ? a.message
                   : TMsgResult::No;
    // Ok is not a Yes/No reply, so a scripted Ok is logged and turned into No; the queued answer
    // is still used up.
    if (e.answer == TMsgResult::Ok) {
      scriptErrors_.push_back("Yes/No box \"" + OneLine(text) + "\" scripted with Ok");
      e.answer = TMsgResult::No;
    }
  }
  events_.push_back(e);
  return e.answer;
}

bool TScriptedFrontEnd::RunTermsDialog() {
  TAnswer a;
  TUiEvent e = MakeEvent(TUiEventKind::TermsDialog);
  // The answer is taken from the queue even when it declines, so a cancel uses up its slot.
  e.accepted = TakeAnswer(TAnswerKind::Terms, "terms dialog", a) && a.accept;
  events_.push_back(e);
  return e.accepted;
}

bool TScriptedFrontEnd::RunRegistrationDialog(const std::string& caption,
                                              const std::string& applicationId,
                                              TRegistrationInput& input) {
  TAnswer a;
  TUiEvent e = MakeEvent(TUiEventKind::RegistrationDialog);
  e.text = caption;
  e.applicationId = applicationId;
  e.accepted = TakeAnswer(TAnswerKind::Registration, "registration dialog", a) && a.accept;
  // input is written only on acceptance; on cancel or a script error the caller's input keeps its
  // previous contents.
  if (e.accepted) {
    e.input = a.input;
    input = a.input;
  }
  events_.push_back(e);
  return e.accepted;
}

// On a mismatch the front answer stays queued. It then waits for a later box or dialog of its own
// kind, or is counted by UnusedAnswers if none comes.
bool TScriptedFrontEnd::TakeAnswer(TAnswerKind kind, const std::string& shown, TAnswer& answer) {
  if (script_.empty()) {
    scriptErrors_.push_back(shown + " shown with no answer left in the script");
    return false;
  }
  if (script_.front().kind != kind) {
    scriptErrors_.push_back(shown + " shown where the script expected another one");
    return false;
  }
  answer = script_.front();
  script_.pop_front();
  return true;
}

}  // namespace mervo
