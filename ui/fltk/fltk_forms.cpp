// The launcher's FLTK windows: Form1, FEULA, formSetup and their event handlers.
#include "ui/fltk/fltk_forms.h"

#include <FL/Fl.H>
#include <FL/fl_draw.H>

#include <algorithm>
#include <climits>

#include "ui/fltk/terms_text.h"

namespace mervo::fltkui {

namespace {

// Pixels per mouse-wheel notch and per arrow key in the terms dialog: about
// three lines of the terms text.
constexpr int kScrollStep = 48;

const char kAgreeText[] =
    "Dengan memilih tombol Setuju di bawah, berarti anda sudah memahami dan mematuhi semua "
    "syarat dan ketentuan yang tercantum ";

// The panel of Form1: a raised outer bevel with a lowered inner one.
class TPanelBox : public Fl_Box {
 public:
  TPanelBox(int x, int y, int w, int h) : Fl_Box(x, y, w, h) {}

 protected:
  void draw() override {
    fl_draw_box(FL_THIN_UP_BOX, x(), y(), w(), h(), color());
    fl_draw_box(FL_THIN_DOWN_FRAME, x() + 1, y() + 1, w() - 2, h() - 2, color());
  }
};

// A label at its designed place. The registration dialog's labels keep their
// right edge (align right): a face wider than the original grows them to the
// left, not into the edit beside them.
Fl_Box* MakeLabel(int x, int y, int w, int h, const char* text, Fl_Align side = FL_ALIGN_LEFT) {
  Fl_Box* label = new Fl_Box(x, y, w, h, text);
  label->box(FL_NO_BOX);
  label->align(side | FL_ALIGN_INSIDE);
  label->labelsize(kFormFontSize);
  return label;
}

// A window's close button and Escape both reach the window's callback; these
// dialogs have no cancel key, so Escape alone is ignored.
bool IsEscapeKey() {
  return Fl::event() == FL_SHORTCUT && Fl::event_key() == FL_Escape;
}

}  // namespace

// --- TPlainText ---

TPlainText::TPlainText(int x, int y, int w, int h, Fl_Align align) : Fl_Box(x, y, w, h) {
  box(FL_NO_BOX);
  this->align(align);
  labelsize(kFormFontSize);
}

void TPlainText::Text(const std::string& text) {
  if (text == text_) return;
  text_ = text;
  // Without a box of its own the old text is only erased by the parent.
  if (box() == FL_NO_BOX && parent() != nullptr) {
    parent()->redraw();
  } else {
    redraw();
  }
}

void TPlainText::draw() {
  draw_box();
  fl_font(labelfont(), labelsize());
  fl_color(active_r() ? labelcolor() : fl_inactive(labelcolor()));
  fl_push_clip(x(), y(), w(), h());
  fl_draw(text_.c_str(), x() + Fl::box_dx(box()), y() + Fl::box_dy(box()), w() - Fl::box_dw(box()),
          h() - Fl::box_dh(box()), align(), nullptr, 0);
  fl_pop_clip();
}

// --- TFilteredEdit ---

TFilteredEdit::TFilteredEdit(int x, int y, int w, int h) : Fl_Input(x, y, w, h) {
  textsize(kFormFontSize);
}

int TFilteredEdit::handle(int event) {
  if (event != FL_KEYBOARD || !OnKeyPress) return Fl_Input::handle(event);
  const int key = Fl::event_key();
  const bool command = (Fl::event_state() & (FL_CTRL | FL_ALT | FL_META)) != 0;
  if (command || key == FL_Tab || key == FL_Delete || Fl::event_length() == 0) {
    return Fl_Input::handle(event);
  }
  // A typed character. More than one byte is a character outside ASCII.
  char ch = 0;
  if (key == FL_BackSpace) {
    ch = 8;
  } else if (Fl::event_length() == 1) {
    ch = Fl::event_text()[0];
  }
  OnKeyPress(ch);
  if (ch == 0) return 1;  // discarded
  if (ch == 8) return Fl_Input::handle(event);
  replace(position(), mark(), &ch, 1);
  return 1;
}

// --- TForm1 ---

TForm1::TForm1() : Fl_Double_Window(488, 105, "Mervo Startup V") {
  conPanel = new TPanelBox(0, 0, 488, 105);
  conPanelText = new TPlainText(2, 2, 484, 101, FL_ALIGN_CENTER);
  Label1 = MakeLabel(12, 6, 464, 13,
                     "Pastikan Jam Komputer anda sudah menunjukkan Tanggal-Jam sebenarnya.");
  Label2 =
      MakeLabel(12, 22, 464, 13, "Pastikan juga Free Space HardDisk Komputer anda minimal 1GB.");
  ProgressBar1 = new Fl_Progress(14, 74, 457, 17);
  ProgressBar1->box(FL_THIN_DOWN_BOX);
  ProgressBar1->color(FL_BACKGROUND2_COLOR);
  ProgressBar1->selection_color(fl_rgb_color(0x06, 0xB0, 0x25));
  ProgressBar1->minimum(0);
  ProgressBar1->maximum(100);
  ProgressBar1->value(0);
  end();
  // Fixed size: without a resizable child FLTK keeps the window at its size.
  resizable(nullptr);
  callback([](Fl_Widget* w, void*) {
    if (IsEscapeKey()) return;
    static_cast<TForm1*>(w)->closeRequested = true;
  });
}

void TForm1::ShowCentred() {
  CentreOnScreen(*this);
  show();
}

// --- TScrollArea ---

TScrollArea::TScrollArea(int x, int y, int w, int h) : Fl_Scroll(x, y, w, h) {
  type(Fl_Scroll::VERTICAL);
  box(FL_FLAT_BOX);
}

int TScrollArea::ContentHeight() const {
  int bottom = y();
  for (int i = 0; i < children(); ++i) {
    const Fl_Widget* c = child(i);
    if (c == &scrollbar || c == &hscrollbar) continue;
    bottom = std::max(bottom, c->y() + c->h());
  }
  return bottom - y() + yposition();
}

void TScrollArea::ScrollTo(int top) {
  const int last = std::max(0, ContentHeight() - VisibleHeight());
  scroll_to(xposition(), std::clamp(top, 0, last));
}

void TScrollArea::ScrollBy(int dy) {
  ScrollTo(yposition() + dy);
}

void TScrollArea::EnsureFocusVisible() {
  Fl_Widget* focus = Fl::focus();
  if (focus == nullptr || focus == this || !contains(focus) || scrollbar.contains(focus)) return;
  const int top = focus->y() - y();
  const int bottom = top + focus->h();
  if (focus->h() <= h()) {
    if (top < 0) {
      ScrollBy(top);
    } else if (bottom > h()) {
      ScrollBy(bottom - h());
    }
  } else if (bottom <= 0) {
    ScrollBy(bottom - h());  // a control taller than the view: bring its nearest edge in
  } else if (top >= h()) {
    ScrollBy(top);
  }
}

int TScrollArea::handle(int event) {
  if (event == FL_MOUSEWHEEL) {
    if (Fl::event_dy() == 0) return 0;
    ScrollBy(Fl::event_dy() * kScrollStep);
    return 1;
  }
  const int handled = Fl_Scroll::handle(event);
  // Tab moves the focus inside Fl_Group's keyboard handling; follow it.
  if (event == FL_KEYBOARD) EnsureFocusVisible();
  return handled;
}

// --- TMemoView ---

TMemoView::TMemoView(int x, int y, int w, int h, TScrollArea* area)
    : Fl_Text_Display(x, y, w, h), area_(area) {
  Fl_Text_Display::buffer(&textBuffer);
  box(FL_FLAT_BOX);
  color(FL_BACKGROUND2_COLOR);
  textfont(FL_COURIER);
  textsize(kMemoFontSize);
  wrap_mode(Fl_Text_Display::WRAP_AT_BOUNDS, 0);
  textBuffer.text(std::string(TermsText()).c_str());
}

int TMemoView::handle(int event) {
  if (event == FL_KEYBOARD && area_ != nullptr) {
    const bool command = (Fl::event_state() & (FL_CTRL | FL_ALT | FL_META)) != 0;
    switch (Fl::event_key()) {
      case FL_Up:
        area_->ScrollBy(-kScrollStep);
        return 1;
      case FL_Down:
        area_->ScrollBy(kScrollStep);
        return 1;
      case FL_Page_Up:
        area_->ScrollBy(-(area_->VisibleHeight() - kScrollStep));
        return 1;
      case FL_Page_Down:
        area_->ScrollBy(area_->VisibleHeight() - kScrollStep);
        return 1;
      case FL_Home:
        area_->ScrollTo(0);
        return 1;
      case FL_End:
        area_->ScrollTo(INT_MAX);
        return 1;
      default:
        break;
    }
    // The memo takes plain typed characters (and ignores them, being read-only),
    // so a letter reaches a button's "&" shortcut only with Alt.
    if (!command && Fl::event_length() > 0 && Fl::event_key() != FL_Tab &&
        Fl::event_key() != FL_Escape && Fl::event_key() != FL_Enter &&
        Fl::event_key() != FL_KP_Enter) {
      return 1;
    }
  }
  if (event == FL_MOUSEWHEEL) return 0;  // the dialog scrolls, not the memo
  return Fl_Text_Display::handle(event);
}

// --- TFEULA ---

TFEULA::TFEULA() : Fl_Double_Window(825, 565, "SYARAT DAN KETENTUAN") {
  color(FL_BACKGROUND2_COLOR);
  scroll = new TScrollArea(0, 0, 825, 565);
  scroll->color(FL_BACKGROUND2_COLOR);
  // Created in tab order: Memo1, btOK, btCancel, Panel1, cbAgree.
  Memo1 = new TMemoView(0, 0, 800, 2372, scroll);
  btOK = new Fl_Button(319, 2409, 75, 25, "&SETUJU");
  btOK->labelsize(kFormFontSize);
  btCancel = new Fl_Button(407, 2409, 75, 25, "&BATAL");
  btCancel->labelsize(kFormFontSize);
  // The bottom margin: the content ends 24 pixels below the buttons (2458).
  Panel1 = new Fl_Box(0, 2434, 800, 24);
  Panel1->box(FL_NO_BOX);
  cbAgree = new Fl_Check_Button(10, 2382, 781, 17, kAgreeText);
  cbAgree->labelsize(kFormFontSize);
  cbAgree->color(FL_BACKGROUND2_COLOR);
  scroll->end();
  end();
  resizable(nullptr);

  btOK->deactivate();
  cbAgree->callback([](Fl_Widget*, void* self) { static_cast<TFEULA*>(self)->cbAgreeClick(); },
                    this);
  btOK->callback([](Fl_Widget*, void* self) { static_cast<TFEULA*>(self)->btOKClick(); }, this);
  btCancel->callback([](Fl_Widget*, void* self) { static_cast<TFEULA*>(self)->btCancelClick(); },
                     this);
  // The dialog has no close button of its own; a window manager that closes
  // it anyway gets the answer of "&BATAL".
  callback([](Fl_Widget* w, void*) {
    if (IsEscapeKey()) return;
    static_cast<TFEULA*>(w)->btCancelClick();
  });
}

TModalResult TFEULA::ShowModal() {
  modalResult = TModalResult::mrNone;
  FormShow();
  CentreOnScreen(*this);
  set_modal();
  show();
  Memo1->take_focus();
  while (shown()) Fl::wait();
  if (modalResult == TModalResult::mrNone) modalResult = TModalResult::mrCancel;
  return modalResult;
}

void TFEULA::FormShow() {
  scroll->ScrollTo(0);
}

void TFEULA::cbAgreeClick() {
  if (cbAgree->value()) {
    btOK->activate();
  } else {
    btOK->deactivate();
  }
}

void TFEULA::btOKClick() {
  modalResult = TModalResult::mrOk;
  hide();
}

void TFEULA::btCancelClick() {
  modalResult = TModalResult::mrCancel;
  hide();
}

// --- TformSetup ---

TformSetup::TformSetup() : Fl_Double_Window(374, 136, "Mervo Registration") {
  Label1 = MakeLabel(36, 16, 37, 13, "Mitra ID", FL_ALIGN_RIGHT);
  edMitraID = new TFilteredEdit(80, 12, 113, 21);
  Label3 = MakeLabel(36, 44, 36, 13, "User ID", FL_ALIGN_RIGHT);
  edUserID = new TFilteredEdit(80, 40, 149, 21);
  Label2 = MakeLabel(8, 72, 66, 13, "Application ID", FL_ALIGN_RIGHT);
  edAppID = new Fl_Output(80, 68, 285, 21);
  edAppID->textsize(kFormFontSize);
  edAppID->color(FL_BACKGROUND_COLOR);  // the menu-bar colour: it cannot be edited
  btRegister = new Fl_Button(129, 102, 117, 25, "&REGISTER");
  btRegister->labelsize(kFormFontSize);
  end();
  resizable(nullptr);

  for (TFilteredEdit* edit : {edMitraID, edUserID}) {
    edit->OnKeyPress = [this](char& key) { edMitraIDKeyPress(key); };
    edit->when(FL_WHEN_CHANGED);
    edit->callback(
        [](Fl_Widget*, void* self) { static_cast<TformSetup*>(self)->edMitraIDChange(); }, this);
  }
  btRegister->callback(
      [](Fl_Widget*, void* self) { static_cast<TformSetup*>(self)->btRegisterClick(); }, this);
  callback([](Fl_Widget* w, void*) {
    if (IsEscapeKey()) return;
    auto* form = static_cast<TformSetup*>(w);
    form->modalResult = TModalResult::mrCancel;
    form->hide();
  });
}

TModalResult TformSetup::ShowModal() {
  modalResult = TModalResult::mrNone;
  FormShow();
  CentreOnScreen(*this);
  set_modal();
  show();
  edMitraID->take_focus();
  while (shown()) Fl::wait();
  if (modalResult == TModalResult::mrNone) modalResult = TModalResult::mrCancel;
  return modalResult;
}

void TformSetup::FormShow() {
  edMitraID->value("");
  edAppID->value(ApplicationId.c_str());
}

void TformSetup::btRegisterClick() {
  if (edMitraID->size() == 0) {
    edMitraID->take_focus();
    return;
  }
  modalResult = TModalResult::mrOk;
  hide();
}

void TformSetup::edMitraIDKeyPress(char& key) {
  key = FilterRegistrationKey(key);
}

void TformSetup::edMitraIDChange() {
  // Whichever edit changed, the Mitra ID is the one cleaned: text that reached
  // it without the key filter (pasted) keeps only digits and capitals.
  const std::string text = edMitraID->value();
  const std::string clean = CleanMitraId(text);
  if (clean == text) return;
  const size_t caret = std::min(static_cast<size_t>(edMitraID->position()), text.size());
  const int kept = static_cast<int>(CleanMitraId(text.substr(0, caret)).size());
  edMitraID->value(clean.c_str());
  edMitraID->position(kept);
}

// --- placement ---

void CentreOnScreen(Fl_Window& window) {
  int sx = 0, sy = 0, sw = 0, sh = 0;
  Fl::screen_work_area(sx, sy, sw, sh, 0);
  window.position(sx + (sw - window.w()) / 2, sy + (sh - window.h()) / 2);
}

}  // namespace mervo::fltkui
