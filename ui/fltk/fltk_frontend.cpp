// The FLTK front end: IFrontEnd over the windows of fltk_forms.h.
#include "ui/fltk/fltk_frontend.h"

#include <FL/Fl.H>
#include <FL/Fl_Window.H>

#include <algorithm>

#include "ui/fltk/fltk_forms.h"

namespace mervo {

TFltkFrontEnd::TFltkFrontEnd() {
  // A light window face, as the forms were designed on; the menu-bar colour of
  // the read-only application ID is this colour too.
  Fl::background(0xF0, 0xF0, 0xF0);
  Fl::scheme("gtk+");
  // The X window class (WM_CLASS) by which desktops group our windows.
  Fl_Window::default_xclass("mervo-startup");
  form1_ = std::make_unique<fltkui::TForm1>();
  formSetup_ = std::make_unique<fltkui::TformSetup>();
  feula_ = std::make_unique<fltkui::TFEULA>();
}

TFltkFrontEnd::~TFltkFrontEnd() = default;

void TFltkFrontEnd::SetCaption(const std::string& caption) {
  form1_->copy_label(caption.c_str());
}

void TFltkFrontEnd::ShowMainWindow() {
  form1_->ShowCentred();
  // The start-up sequence blocks right after this (the time server may take
  // seconds to answer): wait until the window is on screen and drawn, or the
  // person sees nothing until the first step has ended.
  form1_->wait_for_expose();
  Fl::flush();
}

void TFltkFrontEnd::SetStatus(const std::string& text) {
  form1_->conPanelText->Text(text);
}

void TFltkFrontEnd::SetProgressRange(int min, int max) {
  min_ = min;
  max_ = std::max(min, max);
  form1_->ProgressBar1->minimum(static_cast<float>(min_));
  form1_->ProgressBar1->maximum(static_cast<float>(max_));
  SetProgress(position_);
}

void TFltkFrontEnd::SetProgress(int position) {
  position_ = std::clamp(position, min_, max_);
  form1_->ProgressBar1->value(static_cast<float>(position_));
}

void TFltkFrontEnd::SetDownloadProgress(std::int64_t received, std::int64_t total) {
  if (total <= 0) return;  // no share to show
  double share = std::clamp(static_cast<double>(received) / static_cast<double>(total), 0.0, 1.0);
  double value = std::min(static_cast<double>(position_) + share, static_cast<double>(max_));
  form1_->ProgressBar1->value(static_cast<float>(value));
}

void TFltkFrontEnd::PumpOnce() {
  Fl::check();
}

bool TFltkFrontEnd::WaitForEvents() {
  if (Fl::first_window() == nullptr) return false;
  Fl::wait();
  return true;
}

bool TFltkFrontEnd::CloseRequested() {
  return form1_->closeRequested;
}

void TFltkFrontEnd::CloseMainWindow() {
  feula_->hide();
  formSetup_->hide();
  form1_->hide();
  Fl::flush();
}

TMsgResult TFltkFrontEnd::MessageBox(TMsgKind kind, const std::string& text, TMsgButtons buttons) {
  return fltkui::ShowMessageBox(kind, text, buttons);
}

bool TFltkFrontEnd::RunTermsDialog() {
  return feula_->ShowModal() == fltkui::TModalResult::mrOk;
}

bool TFltkFrontEnd::RunRegistrationDialog(const std::string& caption,
                                          const std::string& applicationId,
                                          TRegistrationInput& input) {
  formSetup_->copy_label(caption.c_str());
  formSetup_->ApplicationId = applicationId;
  if (formSetup_->ShowModal() != fltkui::TModalResult::mrOk) return false;
  input.mitraId = formSetup_->edMitraID->value();
  input.userId = formSetup_->edUserID->value();
  return true;
}

}  // namespace mervo
