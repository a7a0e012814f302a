// The launcher's windows in FLTK: the main window Form1, the terms dialog
// FEULA, the registration dialog formSetup and the message box. Controls keep
// the names, positions and texts of the original forms; each event handler is
// a method named after its control and event. TFltkFrontEnd owns one of each
// window; tests may build them on their own. A window owns its controls (FLTK
// deletes a group's children with it); the control pointers do not own.
//
// Fonts: the forms were drawn for "MS Sans Serif" 8 points, which Linux does
// not have; kFormFontSize of FLTK's default sans face has the same line height
// (13 pixels) and close to the same text widths. The terms text uses FLTK's
// monospace face at 13 pixels for "Courier".
//
// All of it runs on the thread that runs FLTK's event loop. FLTK's headers
// bring in Xlib's macros (None, Bool, Status, ...): include this header after
// headers that use those words, such as GoogleTest's.
#pragma once

#include <FL/Fl_Box.H>
#include <FL/Fl_Button.H>
#include <FL/Fl_Check_Button.H>
#include <FL/Fl_Double_Window.H>
#include <FL/Fl_Input.H>
#include <FL/Fl_Output.H>
#include <FL/Fl_Progress.H>
#include <FL/Fl_Scroll.H>
#include <FL/Fl_Text_Buffer.H>
#include <FL/Fl_Text_Display.H>

#include <functional>
#include <string>

#include "launcher/frontend.h"

// The windows carry the names of the Windows forms; they live apart from the
// launcher's own TForm1 (the main window's logic) in a namespace of their own.
namespace mervo::fltkui {

constexpr int kFormFontSize = 10;
constexpr int kMemoFontSize = 13;

// A text drawn exactly as given: no "@" symbols and no "&" shortcut marks,
// which FLTK labels would interpret (status texts and server messages may hold
// either character).
class TPlainText : public Fl_Box {
 public:
  TPlainText(int x, int y, int w, int h, Fl_Align align);
  void Text(const std::string& text);
  const std::string& Text() const { return text_; }

 protected:
  void draw() override;

 private:
  std::string text_;
};

// A single-line edit whose typed characters pass through a key filter first
// (OnKeyPress may change the character or discard it by setting it to 0), as a
// key-press event does. Editing and navigation keys (arrows, Home, End,
// Delete, Tab) and control combinations (Ctrl+V, Ctrl+C, ...) are not typed
// characters and reach the edit unfiltered; text pasted by any means is the
// change handler's business.
class TFilteredEdit : public Fl_Input {
 public:
  TFilteredEdit(int x, int y, int w, int h);
  std::function<void(char&)> OnKeyPress;
  int handle(int event) override;
};

// Form1: the status window, client area 488 x 105, fixed size, centred.
class TForm1 : public Fl_Double_Window {
 public:
  TForm1();
  // Set by the window's close button; the window itself stays open until the
  // launcher closes it (it defers the close while a step runs).
  bool closeRequested = false;

  Fl_Box* conPanel;          // the lowered inner bevel of the panel
  TPlainText* conPanelText;  // conPanel's caption: the status line
  Fl_Progress* ProgressBar1;
  Fl_Box* Label1;
  Fl_Box* Label2;

  void ShowCentred();
};

// The vertically scrolling client area of FEULA: scrolls with the mouse wheel
// and brings a control that receives the keyboard focus into view.
class TScrollArea : public Fl_Scroll {
 public:
  TScrollArea(int x, int y, int w, int h);
  int handle(int event) override;
  // Scrolls by dy pixels (positive: towards the end), within the content.
  void ScrollBy(int dy);
  void ScrollTo(int top);
  int ContentHeight() const;
  int VisibleHeight() const { return h(); }
  void EnsureFocusVisible();
};

// Holds the memo's text buffer. A base class placed before Fl_Text_Display, so
// the buffer outlives the display, whose destructor still detaches from it.
struct TMemoBuffer {
  Fl_Text_Buffer textBuffer;
};

// Memo1: the read-only terms text. It never scrolls itself; the dialog does.
class TMemoView : private TMemoBuffer, public Fl_Text_Display {
 public:
  TMemoView(int x, int y, int w, int h, TScrollArea* area);
  int handle(int event) override;
  const Fl_Text_Buffer& Buffer() const { return textBuffer; }

 private:
  TScrollArea* area_;
};

// Named as the modal results of the original forms (X11 headers, which FLTK
// pulls in, define None as a macro).
enum class TModalResult { mrNone, mrOk, mrCancel };

// FEULA: the terms dialog, 825 x 565, content 2458 pixels tall in a vertically
// scrolling area.
class TFEULA : public Fl_Double_Window {
 public:
  TFEULA();

  TScrollArea* scroll;
  TMemoView* Memo1;
  Fl_Button* btOK;
  Fl_Button* btCancel;
  Fl_Box* Panel1;
  Fl_Check_Button* cbAgree;
  TModalResult modalResult = TModalResult::mrNone;

  // Shows the dialog modally and returns Ok ("&SETUJU") or Cancel ("&BATAL",
  // or the window closed by the window manager).
  TModalResult ShowModal();

  void FormShow();
  void cbAgreeClick();
  void btOKClick();
  void btCancelClick();
};

// formSetup: the registration dialog, client area 374 x 136.
class TformSetup : public Fl_Double_Window {
 public:
  TformSetup();

  Fl_Box* Label1;
  TFilteredEdit* edMitraID;
  Fl_Box* Label3;
  TFilteredEdit* edUserID;
  Fl_Box* Label2;
  Fl_Output* edAppID;
  Fl_Button* btRegister;
  // Set by the caller before the dialog is shown.
  std::string ApplicationId;
  TModalResult modalResult = TModalResult::mrNone;

  // Shows the dialog modally; Ok once "&REGISTER" was pressed with a Mitra ID,
  // Cancel when the window manager closed it.
  TModalResult ShowModal();

  void FormShow();
  void btRegisterClick();
  void edMitraIDKeyPress(char& key);
  void edMitraIDChange();
};

// A modal message box with the kind's icon; the window title names the kind
// ("Error", "Warning", "Information"). Enter presses the first button; Escape
// or the window manager's close answers Ok for an Ok box and No for Yes/No.
TMsgResult ShowMessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons);

// The window title of a message box of the given kind.
const char* MessageBoxTitle(TMsgKind kind);

// Places a window in the middle of the primary screen's work area.
void CentreOnScreen(Fl_Window& window);

}  // namespace mervo::fltkui
