// The scripted front end that the launcher's step tests stand on: answers come
// in script order, a missing or mismatched answer is a recorded fault, and the
// transcript shows what a person would have seen.
#include "tests/support/scriptedui/scripted_frontend.h"

#include <gtest/gtest.h>

namespace mervo {
namespace {

// Answers queued by AnswerTerms, AnswerRegistration and AnswerMessage are taken in order by the
// matching dialogs. Every call adds a transcript line; a message shows its CR LF as "|", and a
// Yes/No box shows its answer in brackets. An Ok box takes no queued answer, so the one message
// answer goes to the Yes/No box.
TEST(ScriptedFrontEnd, AnswersInOrderAndRecordsEverything) {
  TScriptedFrontEnd ui;
  ui.AnswerTerms(true);
  ui.AnswerRegistration("AB12", "KASIR");
  ui.AnswerMessage(TMsgResult::Yes);
  ui.SetCaption("Mervo Startup V1.6.6");
  ui.ShowMainWindow();
  ui.SetStatus("Konek ke timeserver ...");
  ui.PumpOnce();
  EXPECT_TRUE(ui.RunTermsDialog());
  TRegistrationInput input;
  EXPECT_TRUE(ui.RunRegistrationDialog("Mervo Registration V1.6.6", "APP", input));
  EXPECT_EQ(input.mitraId, "AB12");
  EXPECT_EQ(input.userId, "KASIR");
  EXPECT_EQ(ui.MessageBox(TMsgKind::Information, "line 1\r\nline 2", TMsgButtons::Ok),
            TMsgResult::Ok);
  EXPECT_EQ(ui.MessageBox(TMsgKind::Warning, "sync?", TMsgButtons::YesNo), TMsgResult::Yes);
  ui.SetProgressRange(0, 2);
  ui.SetProgress(1);
  ui.CloseMainWindow();
  EXPECT_EQ(ui.Transcript(), (std::vector<std::string>{
                                 "caption: Mervo Startup V1.6.6",
                                 "main window shown",
                                 "status: Konek ke timeserver ...",
                                 "terms: accepted",
                                 "registration: Mervo Registration V1.6.6 / APP -> AB12 / KASIR",
                                 "information: line 1|line 2",
                                 "warning: sync? [yes]",
                                 "range: 0..2",
                                 "progress: 1",
                                 "main window closed",
                             }));
  // Only PumpOnce counts as a pump. A script used exactly as queued leaves no errors and no unused
  // answers.
  EXPECT_EQ(ui.PumpCount(), 1);
  EXPECT_TRUE(ui.ScriptErrors().empty());
  EXPECT_EQ(ui.UnusedAnswers(), 0u);
  ASSERT_EQ(ui.Messages().size(), 2u);
  EXPECT_EQ(ui.Messages()[1].buttons, TMsgButtons::YesNo);
}

// The first queued answer is for the terms, so the registration dialog meets a mismatch. It
// records a fault, declines and leaves input untouched, while the terms answer stays queued for
// RunTermsDialog. The Yes/No box then finds nothing queued, records the second fault and declines
// with No.
TEST(ScriptedFrontEnd, MissingOrMismatchedAnswersAreFaultsThatDecline) {
  TScriptedFrontEnd ui;
  ui.AnswerTerms(true);
  TRegistrationInput input{"KEEP", "KEEP"};
  // The registration dialog comes first, but the script expected the terms.
  EXPECT_FALSE(ui.RunRegistrationDialog("C", "A", input));
  EXPECT_EQ(input.mitraId, "KEEP");
  EXPECT_TRUE(ui.RunTermsDialog());
  EXPECT_EQ(ui.MessageBox(TMsgKind::Warning, "q", TMsgButtons::YesNo), TMsgResult::No);
  EXPECT_EQ(ui.ScriptErrors().size(), 2u);
  ui.CancelRegistration();
  // The answer queued by CancelRegistration is never taken, so it counts as unused.
  EXPECT_EQ(ui.UnusedAnswers(), 1u);
}

// The OnPump callback receives the running pump number, starting at 1. A close requested in the
// second pump is visible only after that pump, and from then on WaitForEvents returns false.
TEST(ScriptedFrontEnd, CloseRequestDuringAPump) {
  TScriptedFrontEnd ui;
  ui.OnPump([&ui](int pump) {
    if (pump == 2) ui.RequestClose();
  });
  ui.PumpOnce();
  EXPECT_FALSE(ui.CloseRequested());
  ui.PumpOnce();
  EXPECT_TRUE(ui.CloseRequested());
  EXPECT_FALSE(ui.WaitForEvents());
}

}  // namespace
}  // namespace mervo
