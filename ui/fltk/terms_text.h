// The Indonesian terms and conditions shown in the terms dialog (from
// ui/terms_id.txt, compiled in).
#pragma once

#include <string_view>

namespace mervo {

// UTF-8 text with LF line ends; static storage, valid for the program's life.
std::string_view TermsText();

}  // namespace mervo
