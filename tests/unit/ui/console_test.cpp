// The console front end's output contract and its answers, as scripts see them.
#include <gtest/gtest.h>

#include <sstream>

#include "ui/console/console_frontend.h"

namespace mervo {
namespace {

// Drives the status and progress setters with no input and checks the exact text written. Each
// status or progress call prints one line, and a value past the range maximum prints as the
// maximum: 5 with range 0..3 shows "3/3". The caption, main-window and pump calls print nothing.
TEST(ConsoleFrontEnd, StatusAndProgressLines) {
  std::istringstream in;
  std::ostringstream out;
  TConsoleFrontEnd ui(in, out);
  ui.SetCaption("Mervo Startup V1.6.6");
  ui.ShowMainWindow();
  ui.SetStatus("Konek ke timeserver ...");
  ui.SetProgressRange(0, 3);
  ui.SetProgress(0);
  ui.SetProgress(2);
  ui.SetProgress(5);  // past the end: the bar shows full
  ui.PumpOnce();
  // An empty status still prints its line, with nothing after the colon.
  ui.SetStatus("");
  EXPECT_EQ(out.str(),
            "status: Konek ke timeserver ...\n"
            "progress: 0/3\n"
            "progress: 2/3\n"
            "progress: 3/3\n"
            "status: \n");
  EXPECT_EQ(ui.Caption(), "Mervo Startup V1.6.6");
  // The console front end never has events to wait for and never sees a close request, so both
  // queries answer false.
  EXPECT_FALSE(ui.WaitForEvents());
  EXPECT_FALSE(ui.CloseRequested());
}

// Traces the throttle with an injected clock. At 5000 the first figure, 100, prints at once. At
// 5400, 300 is held back because it is under a second since 5000. At 6000, 600 prints because a
// full second has passed. At 6100, 1000/1000 prints inside the second because it is complete, and
// the repeated complete figure prints nothing. SetProgress(2) resets the throttle, so 7 with an
// unknown total (-1) prints at once as "7/?".
TEST(ConsoleFrontEnd, DownloadLinesAtMostOnceASecondAndTheFinalFigure) {
  std::istringstream in;
  std::ostringstream out;
  TConsoleFrontEnd ui(in, out);
  std::int64_t now = 5000;
  // The tick function replaces the real clock; the test sets the time by changing now, where 400
  // plus 600 make the one second after which another line is allowed.
  ui.SetTick([&now] { return now; });
  ui.SetProgressRange(0, 2);
  ui.SetProgress(1);
  ui.SetDownloadProgress(100, 1000);  // the first figure at once
  now += 400;
  ui.SetDownloadProgress(300, 1000);  // within the second: not shown
  now += 600;
  ui.SetDownloadProgress(600, 1000);
  now += 100;
  ui.SetDownloadProgress(1000, 1000);  // complete: shown once
  ui.SetDownloadProgress(1000, 1000);
  ui.SetProgress(2);
  ui.SetDownloadProgress(7, -1);  // the next download starts afresh
  EXPECT_EQ(out.str(),
            "progress: 1/2\n"
            "download: 100/1000\n"
            "download: 600/1000\n"
            "download: 1000/1000\n"
            "progress: 2/2\n"
            "download: 7/?\n");
}

// Each box prints its kind, a colon and the first line, then every further line indented by two
// spaces. CR LF, a lone LF and a lone CR each break a line, and an empty text still gives the kind
// line.
TEST(ConsoleFrontEnd, MessageBoxesPrintKindAndIndentedLines) {
  struct Case {
    TMsgKind kind;
    std::string text;
    std::string expected;
  } cases[] = {
      {TMsgKind::Error, "Root certificate is tampered!", "error: Root certificate is tampered!\n"},
      {TMsgKind::Warning, "Please close the Mervo application first!",
       "warning: Please close the Mervo application first!\n"},
      {TMsgKind::Information,
       "Registrasi berhasil pada tanggal 01/02/2024 !\r\nUntuk Toko A\r\nTID : 7 [9]",
       "information: Registrasi berhasil pada tanggal 01/02/2024 !\n"
       "  Untuk Toko A\n"
       "  TID : 7 [9]\n"},
      {TMsgKind::Error, "[OPENSSL 1.1.1]\r\nSSL Lib", "error: [OPENSSL 1.1.1]\n  SSL Lib\n"},
      // A lone LF or CR breaks the line too; an empty line stays visible.
      {TMsgKind::Error, "a\nb\rc\r\n\r\nd", "error: a\n  b\n  c\n  \n  d\n"},
      {TMsgKind::Information, "", "information: \n"},
  };
  for (const Case& c : cases) {
    std::istringstream in("y\n");  // an Ok box must not consume input
    std::ostringstream out;
    TConsoleFrontEnd ui(in, out);
    // An Ok box answers Ok without reading anything, so the "y" line must still be waiting in the
    // stream afterwards.
    EXPECT_EQ(ui.MessageBox(c.kind, c.text, TMsgButtons::Ok), TMsgResult::Ok);
    EXPECT_EQ(out.str(), c.expected) << c.text;
    std::string rest;
    EXPECT_TRUE(std::getline(in, rest));
    EXPECT_EQ(rest, "y");
  }
}

// A Yes/No box prints "[y/N] " and reads exactly one line. Only "y" or "yes", in any mix of cases
// and with a trailing CR stripped, answers Yes. An empty line, end of input, a leading space, a
// partial or longer word, and anything else answer No. Only the first line counts: "no\nyes" gives
// No.
TEST(ConsoleFrontEnd, YesNoBoxReadsOneLine) {
  struct Case {
    std::string input;
    TMsgResult expected;
  } cases[] = {
      {"y\n", TMsgResult::Yes},      {"Y\n", TMsgResult::Yes},     {"yes\n", TMsgResult::Yes},
      {"YES\n", TMsgResult::Yes},    {"yEs\r\n", TMsgResult::Yes}, {"yes", TMsgResult::Yes},
      {"n\n", TMsgResult::No},       {"\n", TMsgResult::No},       {"", TMsgResult::No},
      {"ye\n", TMsgResult::No},      {"yess\n", TMsgResult::No},   {" y\n", TMsgResult::No},
      {"no\nyes\n", TMsgResult::No},
  };
  const std::string text =
      "Tanggal-Jam komputer anda tidak menunjuk pada tanggal-jam yang benar.\r\n"
      "Synchronize ke tanggal-jam internet sekarang ?";
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    TConsoleFrontEnd ui(in, out);
    EXPECT_EQ(ui.MessageBox(TMsgKind::Warning, text, TMsgButtons::YesNo), c.expected)
        << "input '" << c.input << "'";
    // When input ends before any line is read, the front end adds the newline that a typed answer
    // would otherwise have supplied, so the next output starts on a fresh line.
    const bool eof = c.input.empty();
    EXPECT_EQ(out.str(),
              "warning: Tanggal-Jam komputer anda tidak menunjuk pada tanggal-jam yang benar.\n"
              "  Synchronize ke tanggal-jam internet sekarang ?\n"
              "[y/N] " +
                  std::string(eof ? "\n" : ""))
        << "input '" << c.input << "'";
  }
}

// With echoAnswers the answer read is written after the prompt, with its line end normalised, so
// "yes\r\n" appears as "yes" followed by "\n". At end of input (Q2) only the newline is added and
// the answer is No.
TEST(ConsoleFrontEnd, EchoedAnswersCompleteThePromptLine) {
  std::istringstream in("yes\r\nn\n");
  std::ostringstream out;
  TConsoleFrontEnd ui(in, out, /*echoAnswers=*/true);
  EXPECT_EQ(ui.MessageBox(TMsgKind::Warning, "Q1", TMsgButtons::YesNo), TMsgResult::Yes);
  EXPECT_FALSE(ui.RunTermsDialog());
  EXPECT_EQ(ui.MessageBox(TMsgKind::Warning, "Q2", TMsgButtons::YesNo), TMsgResult::No);
  ui.SetStatus("next");
  EXPECT_EQ(out.str(),
            "warning: Q1\n[y/N] yes\n"
            "SYARAT DAN KETENTUAN\nAccept the terms and conditions? [y/N] n\n"
            "warning: Q2\n[y/N] \n"
            "status: next\n");
}

// The terms dialog prints a heading and a y/N question and accepts the same answers as the Yes/No
// box. Any other word declines, as does end of input, which also adds the closing newline.
TEST(ConsoleFrontEnd, TermsDialog) {
  struct Case {
    std::string input;
    bool accepted;
  } cases[] = {{"y\n", true}, {"YES\n", true}, {"n\n", false},
               {"\n", false}, {"", false},     {"setuju\n", false}};
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    TConsoleFrontEnd ui(in, out);
    EXPECT_EQ(ui.RunTermsDialog(), c.accepted) << "input '" << c.input << "'";
    EXPECT_EQ(out.str(), "SYARAT DAN KETENTUAN\nAccept the terms and conditions? [y/N] " +
                             std::string(c.input.empty() ? "\n" : ""));
  }
}

// The dialog prints the caption and the application ID, then reads the Mitra ID and the User ID
// one line each through the registration key filter. The filter raises letters, keeps digits,
// drops every other character and non-ASCII byte, and lets a backspace delete the character before
// it. A Mitra ID that filters to empty asks again: "--" does, so "m9" is read next. An empty User
// ID is accepted. Any end of input cancels the dialog.
TEST(ConsoleFrontEnd, RegistrationDialog) {
  const std::string appId = "{6F9619FF-8B86-D011-B42D-00CF4FC964FF}";
  const std::string head = "Mervo Registration V1.6.6\nApplication ID: " + appId + "\n";
  struct Case {
    const char* name;
    std::string input;
    bool confirmed;
    std::string mitraId;
    std::string userId;
    std::string output;
  } cases[] = {
      {"plain", "M123\nKASIR1\n", true, "M123", "KASIR1", "Mitra ID: User ID: "},
      {"lower case and punctuation filtered", "ab-1\ncd 9.x\n", true, "AB1", "CD9X",
       "Mitra ID: User ID: "},
      {"backspace removes the character typed before", "AX\bB\n\b\bU\n", true, "AB", "U",
       "Mitra ID: User ID: "},
      {"empty user ID accepted", "7\n\n", true, "7", "", "Mitra ID: User ID: "},
      {"empty Mitra ID asks again", "\n--\nm9\nu\n", true, "M9", "U",
       "Mitra ID: Mitra ID: Mitra ID: User ID: "},
      {"CR LF line ends", "m1\r\nu1\r\n", true, "M1", "U1", "Mitra ID: User ID: "},
      {"end of input at the Mitra ID", "", false, "", "", "Mitra ID: \n"},
      {"end of input after empty Mitra IDs", "\n\n", false, "", "",
       "Mitra ID: Mitra ID: Mitra ID: \n"},
      {"end of input at the User ID", "M1\n", false, "", "", "Mitra ID: User ID: \n"},
      {"letters outside ASCII are dropped",
       "\xC3\xA9"
       "a\n\n",
       true, "A", "", "Mitra ID: User ID: "},
  };
  for (const Case& c : cases) {
    std::istringstream in(c.input);
    std::ostringstream out;
    TConsoleFrontEnd ui(in, out);
    // The starting values show whether the dialog wrote to input: only a confirmed dialog replaces
    // them.
    TRegistrationInput input{"OLD", "OLDUSER"};
    EXPECT_EQ(ui.RunRegistrationDialog("Mervo Registration V1.6.6", appId, input), c.confirmed)
        << c.name;
    EXPECT_EQ(out.str(), head + c.output) << c.name;
    if (c.confirmed) {
      EXPECT_EQ(input.mitraId, c.mitraId) << c.name;
      EXPECT_EQ(input.userId, c.userId) << c.name;
    } else {
      // Closed without OK: the caller's values are untouched.
      EXPECT_EQ(input.mitraId, "OLD") << c.name;
      EXPECT_EQ(input.userId, "OLDUSER") << c.name;
    }
  }
}

// A whole first-use conversation, as a script driving the launcher sees it.
TEST(ConsoleFrontEnd, ConversationTranscript) {
  // Echoed answers appear as typed ("ab12", "kasir"), while the values stored in input are the
  // filtered ones.
  std::istringstream in("y\nab12\nkasir\n");
  std::ostringstream out;
  TConsoleFrontEnd ui(in, out, /*echoAnswers=*/true);
  ui.SetStatus("Konek ke timeserver ...");
  ASSERT_TRUE(ui.RunTermsDialog());
  TRegistrationInput input;
  ASSERT_TRUE(ui.RunRegistrationDialog("Mervo Registration V1.6.6", "APP", input));
  ui.SetStatus("Mohon tunggu, registrasi dalam proses ...");
  ui.MessageBox(TMsgKind::Information, "Registrasi berhasil\r\nUntuk X", TMsgButtons::Ok);
  EXPECT_EQ(out.str(),
            "status: Konek ke timeserver ...\n"
            "SYARAT DAN KETENTUAN\n"
            "Accept the terms and conditions? [y/N] y\n"
            "Mervo Registration V1.6.6\n"
            "Application ID: APP\n"
            "Mitra ID: ab12\n"
            "User ID: kasir\n"
            "status: Mohon tunggu, registrasi dalam proses ...\n"
            "information: Registrasi berhasil\n"
            "  Untuk X\n");
  EXPECT_EQ(input.mitraId, "AB12");
  EXPECT_EQ(input.userId, "KASIR");
}

}  // namespace
}  // namespace mervo
