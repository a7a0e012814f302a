// The console front end: status, progress, message boxes and the two enrolment
// dialogs as lines on a text stream.
#include "ui/console/console_frontend.h"

#include <time.h>

#include <algorithm>

namespace mervo {

namespace {

bool IsYes(const std::string& answer) {
  std::string lower = answer;
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char ch) {
    return static_cast<char>(ch >= 'A' && ch <= 'Z' ? ch - 'A' + 'a' : ch);
  });
  return lower == "y" || lower == "yes";
}

}  // namespace

std::string FormatConsoleMessage(TMsgKind kind, const std::string& text) {
  std::string out = MessageKindName(kind);
  out += ": ";
  for (size_t i = 0; i < text.size(); ++i) {
    char ch = text[i];
    if (ch == '\r' || ch == '\n') {
      // CR LF is one break; so are a lone LF and a lone CR.
      if (ch == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out += "\n  ";
    } else {
      out.push_back(ch);
    }
  }
  out.push_back('\n');
  return out;
}

std::string TypeRegistrationKeys(const std::string& typed) {
  std::string text;
  for (char ch : typed) {
    char key = FilterRegistrationKey(ch);
    if (key == 0) continue;
    if (key == 8) {
      if (!text.empty()) text.pop_back();
    } else {
      text.push_back(key);
    }
  }
  return text;
}

TConsoleFrontEnd::TConsoleFrontEnd(std::istream& in, std::ostream& out, bool echoAnswers)
    : in_(in), out_(out), echoAnswers_(echoAnswers), tick_([] {
        timespec ts{};
        clock_gettime(CLOCK_MONOTONIC, &ts);
        return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
      }) {}

void TConsoleFrontEnd::SetCaption(const std::string& caption) {
  caption_ = caption;
}

void TConsoleFrontEnd::SetStatus(const std::string& text) {
  Line("status: " + text);
}

void TConsoleFrontEnd::SetProgressRange(int min, int max) {
  min_ = min;
  max_ = std::max(min, max);
  position_ = std::clamp(position_, min_, max_);
}

void TConsoleFrontEnd::SetDownloadProgress(std::int64_t received, std::int64_t total) {
  const std::int64_t now = tick_();
  const bool complete = total >= 0 && received >= total;
  if (complete ? downloadDone_ : downloadShown_ && now - lastDownloadLine_ < 1000) return;
  downloadShown_ = true;
  downloadDone_ = complete;
  lastDownloadLine_ = now;
  Line("download: " + std::to_string(received) + "/" +
       (total >= 0 ? std::to_string(total) : std::string("?")));
}

void TConsoleFrontEnd::SetProgress(int position) {
  // A new position ends the share of the download that ran before it.
  downloadShown_ = false;
  downloadDone_ = false;
  position_ = std::clamp(position, min_, max_);
  Line("progress: " + std::to_string(position_) + "/" + std::to_string(max_));
}

TMsgResult TConsoleFrontEnd::MessageBox(TMsgKind kind, const std::string& text,
                                        TMsgButtons buttons) {
  out_ << FormatConsoleMessage(kind, text);
  out_.flush();
  if (buttons == TMsgButtons::Ok) return TMsgResult::Ok;
  return AskYes("[y/N] ") ? TMsgResult::Yes : TMsgResult::No;
}

bool TConsoleFrontEnd::RunTermsDialog() {
  Line("SYARAT DAN KETENTUAN");
  return AskYes("Accept the terms and conditions? [y/N] ");
}

bool TConsoleFrontEnd::RunRegistrationDialog(const std::string& caption,
                                             const std::string& applicationId,
                                             TRegistrationInput& input) {
  Line(caption);
  Line("Application ID: " + applicationId);
  std::string typed;
  std::string mitraId;
  // "&REGISTER" with an empty Mitra ID keeps the dialog open.
  while (mitraId.empty()) {
    if (!Ask("Mitra ID: ", typed)) return false;
    mitraId = CleanMitraId(TypeRegistrationKeys(typed));
  }
  if (!Ask("User ID: ", typed)) return false;
  input.mitraId = mitraId;
  input.userId = TypeRegistrationKeys(typed);
  return true;
}

void TConsoleFrontEnd::Line(const std::string& text) {
  out_ << text << '\n';
  out_.flush();
}

bool TConsoleFrontEnd::Ask(const std::string& prompt, std::string& answer) {
  out_ << prompt;
  out_.flush();
  if (!std::getline(in_, answer)) {
    // End the prompt's line so that whatever follows starts on its own line.
    Line("");
    return false;
  }
  if (!answer.empty() && answer.back() == '\r') answer.pop_back();
  // A terminal has echoed the line and its line end already.
  if (echoAnswers_) Line(answer);
  return true;
}

bool TConsoleFrontEnd::AskYes(const std::string& prompt) {
  std::string answer;
  return Ask(prompt, answer) && IsYes(answer);
}

}  // namespace mervo
