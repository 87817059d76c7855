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

// "Name: value" and CR LF. A value of plain ASCII is written as it is. One
// with 8-bit bytes (the program's Windows-1252 text) is written as RFC 2047
// encoded words ("=?windows-1252?Q?...?="), folded so that no line passes 76
// characters; in From, To and Cc only the display name before "<address>"
// is encoded (an address may not be), and its quotes are dropped.
std::string MimeHeaderLine(const std::string& name, const std::string& value);

// Header lines (From, To, Subject, Date, Content-Type with the name,
// Content-Transfer-Encoding, Content-Disposition with the file name, an empty
// line), each ending in CR LF (From, To and Subject as MimeHeaderLine writes
// them), then the Base64 of the data wrapped at 76
// characters. The data is *stream when stream is given, otherwise text. The
// file name is used without its folder part ('/' or '\' separated).
std::string BuildMimeAttachment(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& fileName, const std::string& text, const std::string* stream);

}  // namespace qv
