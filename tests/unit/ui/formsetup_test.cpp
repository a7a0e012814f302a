// The registration dialog's own logic, driven without a display: key events
// and pastes delivered straight to the edits, the handlers called as the
// button would. What needs a display (the terms text, focus, modality,
// drawing) is tested under Xvfb in tests/gui.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ui/fltk/fltk_forms.h"

namespace mervo {
namespace {

using namespace fltkui;

// One key as X reports it: the key symbol, the text it types, the modifiers.
struct TKey {
  int keysym;
  std::string text;
  int state = 0;
};

TKey Char(char ch) {
  return {static_cast<unsigned char>(ch), std::string(1, ch)};
}

void Press(Fl_Widget& widget, const TKey& key) {
  // The toolkit keeps a pointer to the text while it handles the key.
  static std::string buffer;
  buffer = key.text;
  Fl::e_text = buffer.data();
  Fl::e_length = static_cast<int>(key.text.size());
  Fl::e_keysym = key.keysym;
  Fl::e_state = key.state;
  widget.handle(FL_KEYBOARD);
  Fl::e_state = 0;
}

void Type(Fl_Widget& widget, const std::string& text) {
  for (char ch : text) Press(widget, Char(ch));
}

void Paste(Fl_Widget& widget, const std::string& text) {
  static char buffer[64];
  snprintf(buffer, sizeof buffer, "%s", text.c_str());
  Fl::e_text = buffer;
  Fl::e_length = static_cast<int>(text.size());
  widget.handle(FL_PASTE);
}

TEST(FltkFormSetup, KeyFilterOnBothEdits) {
  struct Case {
    const char* name;
    std::vector<TKey> keys;
    std::string text;
  } cases[] = {
      {"two lower-case letters, a hyphen and a digit",
       {Char('a'), Char('b'), Char('-'), Char('1')},
       "AB1"},
      {"space, Enter and Escape are discarded",
       {Char('m'), {' ', " "}, {FL_Enter, "\r"}, {FL_Escape, "\x1b"}, Char('2')},
       "M2"},
      {"backspace removes the character before the caret",
       {Char('x'), Char('y'), {FL_BackSpace, "\b"}, Char('z')},
       "XZ"},
      {"a letter outside ASCII is discarded", {{0xe9, "\xC3\xA9"}, Char('k')}, "K"},
      {"keypad digits pass", {{FL_KP + '7', "7"}}, "7"},
  };
  for (const Case& c : cases) {
    TformSetup form;
    for (TFilteredEdit* edit : {form.edMitraID, form.edUserID}) {
      for (const TKey& key : c.keys) Press(*edit, key);
      EXPECT_EQ(std::string(edit->value()), c.text) << c.name;
    }
  }
}

TEST(FltkFormSetup, ChangeFilterAlwaysCleansTheMitraId) {
  TformSetup form;
  // Pasted into the Mitra ID: lower-case letters are not raised but removed.
  Paste(*form.edMitraID, "ab12");
  EXPECT_EQ(std::string(form.edMitraID->value()), "12");
  // Pasted into the User ID: only the key filter guards it, so the text stays.
  Paste(*form.edUserID, "ab-1");
  EXPECT_EQ(std::string(form.edUserID->value()), "ab-1");
  // Any change of the User ID cleans the Mitra ID, whatever reached it.
  form.edMitraID->value("Q-7x");
  Type(*form.edUserID, "u");
  EXPECT_EQ(std::string(form.edMitraID->value()), "Q7");
  EXPECT_EQ(std::string(form.edUserID->value()), "ab-1U");
}

TEST(FltkFormSetup, CleaningKeepsTheCaretAfterTheKeptText) {
  TformSetup form;
  Type(*form.edMitraID, "AB");
  form.edMitraID->position(1);  // between A and B
  Paste(*form.edMitraID, "x-9");
  EXPECT_EQ(std::string(form.edMitraID->value()), "A9B");
  EXPECT_EQ(form.edMitraID->position(), 2);
}

TEST(FltkFormSetup, FormShowAndRegister) {
  TformSetup form;
  Type(*form.edMitraID, "m1");
  Type(*form.edUserID, "kasir");
  form.ApplicationId = "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}";
  form.FormShow();
  EXPECT_STREQ(form.edMitraID->value(), "");
  EXPECT_STREQ(form.edUserID->value(), "KASIR");  // kept between showings
  EXPECT_EQ(std::string(form.edAppID->value()), form.ApplicationId);
  EXPECT_STREQ(form.btRegister->label(), "&REGISTER");
  Type(*form.edMitraID, "m2");
  form.btRegisterClick();
  EXPECT_EQ(form.modalResult, TModalResult::mrOk);
}

}  // namespace
}  // namespace mervo
