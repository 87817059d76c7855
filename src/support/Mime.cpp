#include "support/Mime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/Base64.h"

namespace qv {
namespace {

// Minutes west of UTC in force at the given local time. Asking for the
// moment itself (not "now") keeps a date and its zone consistent across a
// daylight-saving change. Worked out with timegm and localtime_r rather than
// mktime: mktime re-reads the zone on every call, which job threads signing
// at once would do together.
int UtcBiasAt(TDateTime moment) {
    const DateParts p = DecodeDateTime(moment);
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    const std::time_t asIfUtc = timegm(&tm);
    if (asIfUtc == static_cast<std::time_t>(-1)) return CurrentUtcBiasMinutes();
    // The offset at the wall-clock time read as UTC, then at the instant that
    // offset gives: the second look settles times near a change of offset.
    std::tm local{};
    if (!localtime_r(&asIfUtc, &local)) return CurrentUtcBiasMinutes();
    const std::time_t instant = asIfUtc - local.tm_gmtoff;
    if (!localtime_r(&instant, &local)) return CurrentUtcBiasMinutes();
    return static_cast<int>(-local.tm_gmtoff / 60);
}

std::string WithoutFolder(const std::string& path) {
    const size_t p = path.find_last_of("/\\");
    return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace

std::string Rfc822Date(TDateTime moment) {
    const int bias = UtcBiasAt(moment);
    const unsigned magnitude = static_cast<unsigned>(std::abs(bias));
    const unsigned hours = magnitude / 60, minutes = magnitude - 60 * hours;
    char zone[16];
    std::snprintf(zone, sizeof zone, "%c%.2u%.2u", bias < 0 ? '+' : '-', hours, minutes);
    return FormatDateTime("ddd, dd mmm yyyy hh:nn:ss ", moment) + zone;
}

std::string BuildMimeAttachment(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& fileName, const std::string& text, const std::string* stream) {
    const std::string data = Base64EncodeString(stream ? *stream : text);
    const std::string name = WithoutFolder(fileName);
    std::string out;
    out.reserve(300 + from.size() + to.size() + subject.size() + 2 * name.size() + data.size() + data.size() / 38);
    out += "From: " + from + "\r\n";
    out += "To: " + to + "\r\n";
    out += "Subject: " + subject + "\r\n";
    out += "Date: " + Rfc822Date(NowLocal()) + "\r\n";
    out += "Content-Type: application/octet-stream;\r\n";
    out += "   name=\"" + name + "\"\r\n";
    out += "Content-Transfer-Encoding: base64\r\n";
    out += "Content-Disposition: attachment;\r\n";
    out += "   filename=\"" + name + "\"\r\n";
    out += "\r\n";
    out += WrapLines(data, 76);
    return out;
}

}  // namespace qv
