#include "support/Mime.h"

#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "support/Base64.h"

namespace qv {
namespace {

// Minutes west of UTC in force at the given local time. Asking for the
// moment itself (not "now") keeps a date and its zone consistent across a
// daylight-saving change.
int UtcBiasAt(TDateTime moment) {
    const DateParts p = DecodeDateTime(moment);
    std::tm tm{};
    tm.tm_year = p.year - 1900;
    tm.tm_mon = p.month - 1;
    tm.tm_mday = p.day;
    tm.tm_hour = p.hour;
    tm.tm_min = p.minute;
    tm.tm_sec = p.second;
    tm.tm_isdst = -1;  // let the zone rules decide
    if (std::mktime(&tm) == static_cast<std::time_t>(-1) && tm.tm_gmtoff == 0) return CurrentUtcBiasMinutes();
    return static_cast<int>(-tm.tm_gmtoff / 60);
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
