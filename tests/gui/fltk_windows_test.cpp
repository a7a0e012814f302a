// The FLTK windows' logic that needs a display (FLTK measures the terms text
// with real fonts): the terms dialog's scrolling and its "&SETUJU" button, and
// the front end's progress bar and status line. Run under Xvfb.
#include <FL/Fl.H>
#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "ui/fltk/fltk_forms.h"
#include "ui/fltk/fltk_frontend.h"
#include "ui/fltk/terms_text.h"

namespace mervo {
namespace {

using namespace fltkui;

TEST(FltkFEULA, SetujuFollowsTheCheckBox) {
  TFEULA dialog;
  EXPECT_FALSE(dialog.btOK->active());
  for (int round = 0; round < 2; ++round) {
    dialog.cbAgree->value(1);
    dialog.cbAgreeClick();
    EXPECT_TRUE(dialog.btOK->active());
    dialog.cbAgree->value(0);
    dialog.cbAgreeClick();
    EXPECT_FALSE(dialog.btOK->active());
  }
  dialog.btOKClick();
  EXPECT_EQ(dialog.modalResult, TModalResult::mrOk);
  dialog.btCancelClick();
  EXPECT_EQ(dialog.modalResult, TModalResult::mrCancel);
}

TEST(FltkFEULA, ScrollsOverTheWholeContentAndShowsAtTheTop) {
  TFEULA dialog;
  EXPECT_EQ(dialog.scroll->ContentHeight(), 2458);
  dialog.scroll->ScrollTo(INT_MAX);
  EXPECT_EQ(dialog.scroll->yposition(), 2458 - 565);
  // The check box and the buttons sit where the window's last 76 pixels are.
  EXPECT_EQ(dialog.cbAgree->y(), 2382 - (2458 - 565));
  EXPECT_EQ(dialog.btOK->y() + dialog.btOK->h(), 565 - 24);
  dialog.scroll->ScrollBy(-100);
  EXPECT_EQ(dialog.scroll->yposition(), 2458 - 565 - 100);
  dialog.FormShow();
  EXPECT_EQ(dialog.scroll->yposition(), 0);
  EXPECT_EQ(dialog.Memo1->y(), 0);
  dialog.scroll->ScrollBy(-10);
  EXPECT_EQ(dialog.scroll->yposition(), 0);
}

TEST(FltkFEULA, MemoHoldsTheTermsText) {
  TFEULA dialog;
  const std::string text(TermsText());
  ASSERT_GT(text.size(), 1000u);
  EXPECT_EQ(text.find("SYARAT DAN KETENTUAN"), 0u);
  char* shown = dialog.Memo1->buffer()->text();
  EXPECT_EQ(std::string(shown), text);
  free(shown);
}

TEST(FltkFrontEnd, ProgressStaysInsideItsRange) {
  TFltkFrontEnd ui;
  ui.SetProgressRange(0, 4);
  ui.SetProgress(2);
  EXPECT_EQ(ui.Form1().ProgressBar1->value(), 2.0f);
  ui.SetProgress(7);
  EXPECT_EQ(ui.Form1().ProgressBar1->value(), 4.0f);
  ui.SetProgress(-1);
  EXPECT_EQ(ui.Form1().ProgressBar1->value(), 0.0f);
  ui.SetProgress(3);
  ui.SetProgressRange(0, 1);  // a narrower range pulls the position in
  EXPECT_EQ(ui.Form1().ProgressBar1->value(), 1.0f);
  ui.SetStatus("Fail to install a&b@c.zip!");
  EXPECT_EQ(ui.Form1().conPanelText->Text(), "Fail to install a&b@c.zip!");
  EXPECT_FALSE(ui.CloseRequested());
}

TEST(FltkFEULA, FocusBringsAControlIntoView) {
  TFEULA dialog;
  dialog.FormShow();
  dialog.show();
  Fl::check();
  dialog.cbAgree->take_focus();
  dialog.scroll->EnsureFocusVisible();
  // The check box (17 pixels tall) now ends at the bottom of the view.
  EXPECT_EQ(dialog.cbAgree->y() + dialog.cbAgree->h(), 565);
  dialog.Memo1->take_focus();
  dialog.scroll->EnsureFocusVisible();  // a part of the memo is in view: no jump
  EXPECT_EQ(dialog.cbAgree->y() + dialog.cbAgree->h(), 565);
  dialog.hide();
}

TEST(FltkFormSetup, RegisterWithAnEmptyMitraIdKeepsTheDialogOpen) {
  TformSetup form;
  form.ApplicationId = "APP";
  form.FormShow();
  form.show();
  Fl::check();
  form.edUserID->take_focus();
  form.btRegisterClick();
  EXPECT_EQ(form.modalResult, TModalResult::mrNone);
  EXPECT_TRUE(form.shown());
  EXPECT_EQ(Fl::focus(), form.edMitraID);
  form.hide();
}

}  // namespace
}  // namespace mervo

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (!mervo::TFltkFrontEnd::DisplayAvailable()) {
    std::fprintf(stderr, "no X display: run this test under tests/gui/xvfb_run.sh\n");
    return 1;
  }
  return RUN_ALL_TESTS();
}
