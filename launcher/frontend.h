// The one interface through which the launcher talks to a person: the status
// line, the progress bar, message boxes, the two enrolment dialogs, and the
// toolkit's event pump. The launcher's logic never calls a toolkit directly.
// All calls come from the launcher's one thread.
#pragma once

#include <cstdint>
#include <string>

namespace mervo {

enum class TMsgKind { Error, Warning, Information };
enum class TMsgButtons { Ok, YesNo };
enum class TMsgResult { Ok, Yes, No };

// What the registration dialog hands back when the user confirmed it.
struct TRegistrationInput {
  std::string mitraId;  // one or more of "0"-"9", "A"-"Z"
  std::string userId;   // typed keys are filtered, pasted text is not; may be empty
};

class IFrontEnd {
 public:
  virtual ~IFrontEnd() = default;

  // The main window: caption, shown once before the start-up sequence runs.
  virtual void SetCaption(const std::string& caption) = 0;
  virtual void ShowMainWindow() = 0;
  // The status line (the caption of conPanel).
  virtual void SetStatus(const std::string& text) = 0;
  virtual void SetProgressRange(int min, int max) = 0;
  virtual void SetProgress(int position) = 0;
  // Bytes of the running download received so far, of total (-1 = not
  // known). Called as bytes arrive, while the bar stands at the position of
  // the download's step: the bar shows step + received / total. The position
  // set next ends the download's share.
  virtual void SetDownloadProgress(std::int64_t received, std::int64_t total) = 0;

  // Processes the toolkit's pending events once, without waiting. Posted step
  // messages are never delivered from here; the launcher's loop does that.
  virtual void PumpOnce() = 0;
  // Waits for the next toolkit event and processes it. Returns false when no
  // further event can come (the console front end, or the display is gone).
  virtual bool WaitForEvents() = 0;
  // True once the person asked to close the main window (its close button).
  // The launcher defers the close until the running step has returned.
  virtual bool CloseRequested() = 0;
  // Hides the main window for good; called once when the launcher closes.
  virtual void CloseMainWindow() = 0;

  // A modal message box. Ok boxes answer TMsgResult::Ok; a Yes/No box answers
  // Yes or No (No when the box is dismissed otherwise). Lines in text are
  // separated by CR LF.
  virtual TMsgResult MessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons) = 0;

  // The terms dialog FEULA: true when the person pressed "&SETUJU", false for
  // "&BATAL" (or a dialog closed otherwise).
  virtual bool RunTermsDialog() = 0;

  // The registration dialog formSetup with the given caption and the read-only
  // application ID. True with the input when "&REGISTER" was pressed with a
  // non-empty Mitra ID; false when the dialog was closed without that.
  // userId keeps what the person typed before when the dialog is shown again.
  virtual bool RunRegistrationDialog(const std::string& caption, const std::string& applicationId,
                                     TRegistrationInput& input) = 0;
};

// "error", "warning" or "information": how a message box's kind is written
// on the console and in transcripts.
const char* MessageKindName(TMsgKind kind);

// The key filter of both registration edits: backspace (8), "0"-"9" and
// "A"-"Z" pass, "a"-"z" become upper case; every other character is discarded
// (returns 0).
char FilterRegistrationKey(char ch);

// The change filter of the Mitra ID edit: every character that is not "0"-"9"
// or "A"-"Z" is removed (pasted text loses lower-case letters too).
std::string CleanMitraId(const std::string& text);

}  // namespace mervo
