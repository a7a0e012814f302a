// The configuration document of the update server turned into an application
// record: the frame check, the main application and the modules. No network
// here; TUpdateServer::ParseConfig fetches the document and calls this.
#pragma once

#include <memory>
#include <string_view>

#include "codec/datetime.h"
#include "codec/xml/xml.h"
#include "server/records.h"

namespace mervo {

// A release date "dd/mm/yyyy": characters 1-2 are the day, 4-5 the month, 7-10
// the year; characters 3 and 6 and anything after the tenth are not examined.
// Midnight of that day. Throws EConvertError when a part is not a decimal
// integer (hexadecimal forms such as "$0C" or "0x7E" included) or
// the parts form no valid date (a text too short for its parts included).
TDateTime ParseDayDate(std::string_view text);

// The most module records a configuration may list; a release has a few
// dozen. A document with more is no configuration (it would take memory
// without bound).
inline constexpr int kMaxModuleRecords = 2000;

// Reads a loaded configuration document. nullptr when the frame is not a
// configuration: no document element, a document element that was never
// closed (the reply broke off or was malformed inside it; an error after its
// end tag does not matter), a root other than "response" (exact
// case), a root without child nodes, no "status" child or a status other than
// 0, more than kMaxModuleRecords "appmodule" elements. Otherwise a new record owned by the caller:
//  - the first "appmain" gives version, date, size and hash; when one of
//    them is missing the record comes back empty at once (no modules either);
//    a missing or childless "appmain" leaves the main values empty;
//  - each "appmodule" in document order gives one module (id, name, version,
//    date, size, hash); the first incomplete one ends the list;
//  - a "manifest" child of either fills its Manifest, left empty when the
//    element is missing or unusable (never an error).
// Element names are matched exactly; texts are read as UTF-8. Throws
// EConvertError for a status that is not a 32-bit decimal integer, a size
// that is not a decimal integer within kMaxStatedSize (download_limits.h), or
// a date that ParseDayDate refuses; no record is returned then.
std::unique_ptr<TAppRec> ReadConfigDocument(IXMLDocument& document);

}  // namespace mervo
