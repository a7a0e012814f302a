// Whether an X display answers, asked without FLTK (which would end the
// program when it cannot open one). Apart from the rest because Xlib's
// macros (Status, None, Bool) would collide with our names.
#include <X11/Xlib.h>

#include "ui/fltk/fltk_frontend.h"

namespace mervo {

bool TFltkFrontEnd::DisplayAvailable() {
  Display* display = XOpenDisplay(nullptr);
  if (display == nullptr) return false;
  XCloseDisplay(display);
  return true;
}

}  // namespace mervo
