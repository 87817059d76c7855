#include "support/Mime.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "support/Base64.h"

namespace qv {
namespace {

// Minutes west of UTC in force at the given local time. Asking for the
// moment itself (not "now") keeps a date and its zone consistent across a
// daylight-saving change. Worked out from the re-entrant local-time lookup
// rather than mktime: mktime re-reads the zone on every call, which job
// threads signing at once would do together.
int UtcBiasAt(TDateTime moment) {
    const int64_t asIfUtc = UnixSecondsOfUtc(DecodeDateTime(moment));
    // The offset at the wall-clock time read as UTC, then at the instant that
    // offset gives: the second look settles times near a change of offset.
    DateParts local;
    int bias = 0;
    if (!LocalTimeOf(asIfUtc, local, bias)) return CurrentUtcBiasMinutes();
    if (!LocalTimeOf(asIfUtc + bias * 60LL, local, bias)) return CurrentUtcBiasMinutes();
    return bias;
}

// RFC 2047: an encoded word is at most 75 characters, a line holding one at most 76.
constexpr size_t kMaxEncodedWord = 75;
constexpr size_t kMaxEncodedLine = 76;
constexpr const char* kWordStart = "=?windows-1252?Q?";
constexpr const char* kWordEnd = "?=";

bool IsAscii(const std::string& text) {
    for (char c : text)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// Q encoding with the characters a display name may carry as they are, so the
// same words serve in Subject and in From and To.
std::string QEncoded(unsigned char c) {
    if (std::isalnum(c) && c < 0x80) return std::string(1, static_cast<char>(c));
    if (c == ' ') return "_";
    if (c == '!' || c == '*' || c == '+' || c == '-' || c == '/') return std::string(1, static_cast<char>(c));
    static const char kHex[] = "0123456789ABCDEF";
    return {'=', kHex[c >> 4], kHex[c & 15]};
}

// The text as encoded words, folded with CR LF and a blank between them; the
// first line already holds `used` characters.
std::string EncodedWords(const std::string& text, size_t used) {
    const size_t overhead = std::strlen(kWordStart) + std::strlen(kWordEnd);
    std::string out, word;
    size_t room = used + overhead + 3 <= kMaxEncodedLine ? std::min(kMaxEncodedWord, kMaxEncodedLine - used)
                                                          : kMaxEncodedWord;
    auto flush = [&] {
        if (!out.empty()) out += "\r\n ";
        out += kWordStart + word + kWordEnd;
        word.clear();
        room = std::min(kMaxEncodedWord, kMaxEncodedLine - 1);  // a folded line starts with the blank
    };
    for (char c : text) {
        const std::string q = QEncoded(static_cast<unsigned char>(c));
        if (overhead + word.size() + q.size() > room) flush();
        word += q;
    }
    if (!word.empty() || out.empty()) flush();
    return out;
}

bool IsAddressHeader(const std::string& name) {
    std::string lower;
    for (char c : name) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return lower == "from" || lower == "to" || lower == "cc";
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

std::string MimeHeaderLine(const std::string& name, const std::string& value) {
    if (IsAscii(value)) return name + ": " + value + "\r\n";
    std::string phrase = value, address;
    const size_t open = value.rfind('<');
    if (IsAddressHeader(name) && open != std::string::npos && !value.empty() && value.back() == '>') {
        address = value.substr(open);
        phrase = value.substr(0, open);
        while (!phrase.empty() && phrase.back() == ' ') phrase.pop_back();
        if (phrase.size() >= 2 && phrase.front() == '"' && phrase.back() == '"') phrase = phrase.substr(1, phrase.size() - 2);
        if (IsAscii(phrase)) return name + ": " + value + "\r\n";  // 8-bit in the address: not ours to encode
    }
    std::string line = name + ": " + EncodedWords(phrase, name.size() + 2);
    if (!address.empty()) {
        const size_t lineEnd = line.rfind('\n');
        const size_t lastLine = lineEnd == std::string::npos ? line.size() : line.size() - lineEnd - 1;
        line += (lastLine + 1 + address.size() <= kMaxEncodedLine ? " " : "\r\n ") + address;
    }
    return line + "\r\n";
}

std::string BuildMimeAttachment(const std::string& from, const std::string& to, const std::string& subject,
                                const std::string& fileName, const std::string& text, const std::string* stream) {
    const std::string data = Base64EncodeString(stream ? *stream : text);
    const std::string name = WithoutFolder(fileName);
    std::string out;
    out.reserve(300 + from.size() + to.size() + subject.size() + 2 * name.size() + data.size() + data.size() / 38);
    out += MimeHeaderLine("From", from);
    out += MimeHeaderLine("To", to);
    out += MimeHeaderLine("Subject", subject);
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
