#pragma once
// The date line and the one-attachment MIME block that signed messages carry.
#include <string>

#include "support/DateTime.h"

namespace qv {

// "ddd, dd mmm yyyy hh:nn:ss " with English names, then the zone as "+hhmm"
// when local time is ahead of UTC and "-hhmm" otherwise (so UTC itself reads
// "-0000"). The offset is that of the local zone at Moment, daylight saving
// included.
std::string Rfc822Date(TDateTime moment);

// Header lines (From, To, Subject, Date, Content-Type with the name,
// Content-Transfer-Encoding, Content-Disposition with the file name, an empty
// line), each ending in CR LF, then the Base64 of the data wrapped at 76
// characters. The data is *stream when stream is given, otherwise text. The
// file name is used without its folder part ('/' or '\' separated).
std::string BuildMimeAttachment(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& fileName, const std::string& text, const std::string* stream);

}  // namespace qv
