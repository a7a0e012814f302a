// The modal message box of the FLTK front end: the kind's icon, the text as
// given (no toolkit mark-up), and OK or Yes/No buttons.
#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <vector>

#include "ui/fltk/fltk_forms.h"

namespace mervo::fltkui {

namespace {

// Shows a modal box sized to its content: the text is measured in the form font, the window is
// built around the icon, the text and one or two buttons, and a local loop runs Fl::wait until the
// window is hidden. TMsgIcon paints the kind's symbol, and each TMsgButton writes its answer into
// the shared TBoxState and hides the window. The state starts with the dismissal answer, so a
// close without any button press returns that answer.
constexpr int kMargin = 12;
constexpr int kIconSize = 32;
constexpr int kButtonW = 75;
constexpr int kButtonH = 23;
constexpr int kButtonGap = 6;
constexpr int kMaxTextWidth = 520;

class TMsgIcon : public Fl_Widget {
 public:
  TMsgIcon(int x, int y, int size, TMsgKind kind) : Fl_Widget(x, y, size, size), kind_(kind) {}

 protected:
  void draw() override {
    const int X = x(), Y = y(), W = w(), H = h();
    switch (kind_) {
      case TMsgKind::Error:
        fl_color(fl_rgb_color(0xD3, 0x2F, 0x2F));
        fl_pie(X, Y, W, H, 0, 360);
        fl_color(FL_WHITE);
        fl_line_style(FL_SOLID | FL_CAP_ROUND, 4);
        fl_line(X + 10, Y + 10, X + W - 11, Y + H - 11);
        fl_line(X + W - 11, Y + 10, X + 10, Y + H - 11);
        fl_line_style(0);
        break;
      case TMsgKind::Warning:
        fl_color(fl_rgb_color(0xF2, 0xC0, 0x1E));
        fl_polygon(X + W / 2, Y + 1, X + W - 1, Y + H - 3, X, Y + H - 3);
        fl_color(FL_BLACK);
        fl_font(FL_HELVETICA_BOLD, 20);
        fl_draw("!", X, Y + 8, W, H - 10, FL_ALIGN_CENTER, nullptr, 0);
        break;
      case TMsgKind::Information:
        fl_color(fl_rgb_color(0x1E, 0x6F, 0xD0));
        fl_pie(X, Y, W, H, 0, 360);
        fl_color(FL_WHITE);
        fl_font(FL_TIMES_BOLD, 24);
        fl_draw("i", X, Y, W, H, FL_ALIGN_CENTER, nullptr, 0);
        break;
    }
  }

 private:
  TMsgKind kind_;
};

// Lives on ShowMessageBox's stack, like the window; buttons keep a pointer to it, which stays
// valid because both outlive the wait loop.
struct TBoxState {
  Fl_Window* window;
  TMsgResult result;
};

// Enter presses the focused button, or the default one when no button has
// the focus; "&" in the label gives the Alt shortcut.
class TMsgButton : public Fl_Button {
 public:
  TMsgButton(int x, int y, const char* label, bool isDefault, TBoxState* state, TMsgResult result)
      : Fl_Button(x, y, kButtonW, kButtonH, label),
        isDefault_(isDefault),
        state_(state),
        result_(result) {
    labelsize(kFormFontSize);
    callback([](Fl_Widget* w, void*) { static_cast<TMsgButton*>(w)->Press(); });
  }

  // FL_KEYBOARD goes to the focused button; FL_SHORTCUT reaches the buttons when no focused widget
  // used the key, and only the default button takes Enter then.
  int handle(int event) override {
    const bool enter = Fl::event_key() == FL_Enter || Fl::event_key() == FL_KP_Enter;
    if (enter &&
        ((event == FL_KEYBOARD && Fl::focus() == this) || (event == FL_SHORTCUT && isDefault_))) {
      Press();
      return 1;
    }
    return Fl_Button::handle(event);
  }

 private:
  // Hiding the window ends the wait loop in ShowMessageBox, which then returns the result written
  // here.
  void Press() {
    state_->result = result_;
    state_->window->hide();
  }

  bool isDefault_;
  TBoxState* state_;
  TMsgResult result_;
};

// CR LF, lone CR and lone LF all become one line break.
std::string WithLineFeeds(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    // For example, "a\r\nb\rc" becomes "a\nb\nc".
    if (text[i] == '\r') {
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
      out.push_back('\n');
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

const char* MessageBoxTitle(TMsgKind kind) {
  switch (kind) {
    case TMsgKind::Error:
      return "Error";
    case TMsgKind::Warning:
      return "Warning";
    case TMsgKind::Information:
      return "Information";
  }
  // Reached only for a value outside the enum's three kinds.
  return "Error";
}

TMsgResult ShowMessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons) {
  // Font measurement below needs an open display, which may not exist yet if no window has been
  // shown.
  fl_open_display();
  const std::string shown = WithLineFeeds(text);
  fl_font(FL_HELVETICA, kFormFontSize);
  int tw = 0, th = 0;
  // A zero width measures without wrapping, so tw is the widest line.
  fl_measure(shown.c_str(), tw, th, 0);
  if (tw > kMaxTextWidth) {
    tw = kMaxTextWidth;  // a non-zero width makes the measure wrap long lines
    th = 0;
    fl_measure(shown.c_str(), tw, th, 0);
  }
  const int count = buttons == TMsgButtons::YesNo ? 2 : 1;
  const int buttonsW = count * kButtonW + (count - 1) * kButtonGap;
  const int bodyH = std::max(kIconSize, th);
  // With tw 100: 12+32+12+100+12 = 168, and one button needs 75+24 = 99, so the 220 minimum wins.
  const int width =
      std::max({kMargin + kIconSize + kMargin + tw + kMargin, buttonsW + 2 * kMargin, 220});
  const int height = kMargin + bodyH + kMargin + kButtonH + kMargin;

  TBoxState state{nullptr, buttons == TMsgButtons::YesNo ? TMsgResult::No : TMsgResult::Ok};
  Fl_Double_Window window(width, height, MessageBoxTitle(kind));
  state.window = &window;
  new TMsgIcon(kMargin, kMargin, kIconSize, kind);
  // Short text is centred on the icon: with th 13, y = 12 + (32-13)/2 = 21.
  TPlainText* body =
      new TPlainText(kMargin + kIconSize + kMargin, kMargin + (bodyH - th) / 2, tw, th,
                     FL_ALIGN_LEFT | FL_ALIGN_TOP | FL_ALIGN_INSIDE | FL_ALIGN_WRAP);
  body->Text(shown);
  const int by = height - kMargin - kButtonH;
  // With width 220 and one button, bx = (220-75)/2 = 72.
  int bx = (width - buttonsW) / 2;
  std::vector<TMsgButton*> created;
  if (buttons == TMsgButtons::YesNo) {
    created.push_back(new TMsgButton(bx, by, "&Yes", true, &state, TMsgResult::Yes));
    bx += kButtonW + kButtonGap;
    created.push_back(new TMsgButton(bx, by, "&No", false, &state, TMsgResult::No));
  } else {
    created.push_back(new TMsgButton(bx, by, "OK", true, &state, TMsgResult::Ok));
  }
  // Widgets made with new since the window's construction are its children and are deleted with it
  // on return.
  window.end();
  // Escape and the window manager's close dismiss the box with its default
  // dismissal answer (Ok, or No for a question).
  window.callback([](Fl_Widget* w, void*) { w->hide(); });
  CentreOnScreen(window);
  window.set_modal();
  window.show();
  // Focus on the first button (Yes or OK), so Enter answers it.
  created.front()->take_focus();
  while (window.shown()) Fl::wait();
  return state.result;
}

}  // namespace mervo::fltkui
