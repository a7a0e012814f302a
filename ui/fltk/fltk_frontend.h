// The FLTK front end: the launcher's real windows on an X display. It owns the
// main window Form1 and the dialogs formSetup and FEULA (created in that order,
// not shown) for its whole life. Everything runs on the one thread that runs
// FLTK's event loop. FLTK ends the program when the display cannot be opened
// or is lost, so the program asks DisplayAvailable() before choosing it.
#pragma once

#include <memory>
#include <string>

#include "launcher/frontend.h"

namespace mervo {

namespace fltkui {
class TForm1;
class TFEULA;
class TformSetup;
}  // namespace fltkui

class TFltkFrontEnd : public IFrontEnd {
 public:
  // True when the X display named by DISPLAY answers.
  static bool DisplayAvailable();

  TFltkFrontEnd();
  ~TFltkFrontEnd() override;
  TFltkFrontEnd(const TFltkFrontEnd&) = delete;
  TFltkFrontEnd& operator=(const TFltkFrontEnd&) = delete;

  void SetCaption(const std::string& caption) override;
  void ShowMainWindow() override;
  void SetStatus(const std::string& text) override;
  // Positions outside the range show as the nearest end of the bar.
  void SetProgressRange(int min, int max) override;
  void SetProgress(int position) override;
  // The bar stands at the step's position plus the share received.
  void SetDownloadProgress(std::int64_t received, std::int64_t total) override;
  // Fl::check(): handles what is pending, repaints, does not wait.
  void PumpOnce() override;
  // Fl::wait(); false at once when no window is shown.
  bool WaitForEvents() override;
  // Set by the main window's close button; the window stays open until
  // CloseMainWindow.
  bool CloseRequested() override;
  void CloseMainWindow() override;
  TMsgResult MessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons) override;
  bool RunTermsDialog() override;
  bool RunRegistrationDialog(const std::string& caption, const std::string& applicationId,
                             TRegistrationInput& input) override;

  // The windows themselves, for tests and screenshots.
  fltkui::TForm1& Form1() { return *form1_; }
  fltkui::TformSetup& formSetup() { return *formSetup_; }
  fltkui::TFEULA& FEULA() { return *feula_; }

 private:
  std::unique_ptr<fltkui::TForm1> form1_;
  std::unique_ptr<fltkui::TformSetup> formSetup_;
  std::unique_ptr<fltkui::TFEULA> feula_;
  int min_ = 0;
  int max_ = 100;
  int position_ = 0;
};

}  // namespace mervo
