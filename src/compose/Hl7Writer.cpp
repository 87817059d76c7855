#include "compose/Hl7Writer.h"

#include <cctype>

#include "compose/FreeDate.h"
#include "support/TextHelpers.h"

namespace qv {

namespace {

// Written in FHS-2, BHS-2 and MSH-2: the receivers we deliver to expect a
// hyphen as the repetition character.
const std::string kEncodingChars = "^-\\&";
const std::string kTimeStampMs = "yyyymmddhhnnsszzz";
const std::string kTimeStamp = "yyyymmddhhnnss";

// Every character of the set becomes the replacement (or is dropped when the
// replacement is empty).
std::string MapChars(const std::string& text, const std::string& set, const std::string& replacement) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (set.find(c) == std::string::npos)
            out += c;
        else
            out += replacement;
    }
    return out;
}

bool IsDigit(char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; }


// Report lines travel in OBX-5; the header lines (001-029) and the listing end (999) do not.
bool IsReportLine(std::string_view line) {
    if (line.size() < 3 || !IsDigit(line[0]) || !IsDigit(line[1]) || !IsDigit(line[2])) return false;
    const int number = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
    return number >= 100 && number <= 390;
}

}  // namespace

// The hyphen, our repetition character, is left alone: it is everywhere in
// names and numbers, and the receivers read it as it is printed.
std::string Hl7Escape(const std::string& value) {
    if (value.find_first_of("\\|^&") == std::string::npos) return value;
    std::string out;
    out.reserve(value.size() + 8);
    for (char c : value) {
        switch (c) {
            case '\\': out += "\\E\\"; break;
            case '|': out += "\\F\\"; break;
            case '^': out += "\\S\\"; break;
            case '&': out += "\\T\\"; break;
            default: out += c;
        }
    }
    return out;
}

std::string XcnName(const std::string& family, const std::string& given, const std::string& third) {
    std::string givenPart = Hl7Escape(MapChars(given, "^.,~\\|", " "));
    // Only the first space separates: the second given name becomes the middle-name component.
    const size_t space = givenPart.find(' ');
    if (space != std::string::npos) givenPart[space] = '^';
    if (givenPart.find('^') == std::string::npos) givenPart += '^';
    return Hl7Escape(MapChars(family, "\\^|~", " ")) + "^" + givenPart + "^^" + Hl7Escape(MapChars(third, "^|~", ""));
}

std::string ProviderXcn(const TDoctorRecord& person) {
    return Hl7Escape(person.ProviderNumber) + "^" + XcnName(person.Surname, person.GivenNames, person.Title);
}

std::string PhoneXtn(const std::string& number) {
    std::string text = number;
    while (Contains(text, "  ")) text = ReplaceText(text, "  ", " ");

    // Read from the end: the last eight digits are the local number, the three
    // before them the area code, up to four more the country code. Separators
    // and brackets move the counter on to the start of the next part.
    std::string country, area, local;
    int d = 0;
    bool givenUp = false;
    for (auto it = text.rbegin(); it != text.rend() && !givenUp; ++it) {
        const char c = *it;
        if (IsDigit(c)) {
            ++d;
            if (d <= 8)
                local.insert(local.begin(), c);
            else if (d <= 11)
                area.insert(area.begin(), c);
            else if (d <= 15)
                country.insert(country.begin(), c);
            else
                givenUp = true;
        } else if (c == ' ' || c == ',' || c == '-') {
            if (d == 0)
                givenUp = true;
            else if (d >= 6 && d <= 8)
                d = 8;
            else if (d >= 9 && d <= 11)
                d = 10;
        } else if (c == ')') {
            if (d < 9) d = 8;
        } else if (c == '(') {
            if (d < 12) d = 10;
        }
    }
    if (givenUp) return "^^^^^^" + Hl7Escape(StripChars(number, " .,-()|~^"));
    return "^^^^" + country + "^" + area + "^" + local;
}

std::string AddressXad(const std::string& address) {
    auto piece = [&](int n) { return Hl7Escape(PieceOf(address, '\r', n)); };
    return piece(2) + "^" + piece(1) + "^" + piece(3) + "^" + piece(4) + "^" + piece(5) + "^" + piece(6) + "^";
}

std::string PatientIds(const TPitFile& pit) {
    std::string ids;
    if (!pit.YourReference.empty()) ids = Hl7Escape(pit.YourReference) + "^^^^SR";
    if (!pit.MedicareNumber.empty()) {
        if (!ids.empty()) ids += "~";
        ids += Hl7Escape(pit.MedicareNumber) + "^^^^MC";
    }
    return ids;
}

std::string ServiceIdentifier(const std::string& messageTitle) {
    const std::string upper = UpperCase(messageTitle);
    for (const char* keyword : {"REFERAL", "REFERRAL", "LETTER", "SUMMARY", "CORRESPONDENCE"})
        if (Contains(upper, keyword)) return "^LETTER^^^^";
    return "^" + Hl7Escape(messageTitle) + "^^^^";
}

void AppendEscapedPitLine(std::string& out, std::string_view line) {
    if (!IsReportLine(line)) return;
    // One pass: each of these characters has its own sequence, and none of the
    // sequences holds a character escaped after it. A CR LF inside a line is a
    // line break like the one after it; any other CR or LF would split the
    // segment, so it goes.
    for (size_t i = 0; i < line.size(); ++i) {
        const char c = line[i];
        switch (c) {
            case '\\': out += "\\E\\"; break;
            case '~': out += "\\R\\"; break;
            case '|': out += "\\F\\"; break;
            case '&': out += "\\T\\"; break;
            case '\t': out += "\\sk5\\"; break;
            case '^': out += "\\S\\"; break;
            case '\r':
                if (i + 1 < line.size() && line[i + 1] == '\n') {
                    out += "\\.br\\";
                    ++i;
                }
                break;
            case '\n': break;
            default: out += c;
        }
    }
    out += "\\.br\\";
}

std::string EscapePitText(const std::vector<std::string>& pitLines) {
    std::string text = "\\.nf\\";
    for (const auto& line : pitLines) AppendEscapedPitLine(text, line);
    return text + "\\.fi\\";
}

std::string Hl7Document(const TPitFile& pit, TDateTime now, const std::function<void(const LineSink&)>& reportLines,
                        size_t sizeHint) {
    const std::string n = FormatDateTime(kTimeStampMs, now);
    const std::string r = FormatDateTime(kTimeStamp, pit.RequestedDate);
    const std::string q = FormatDateTime(kTimeStamp, pit.CollectedDate);
    // The order number: yymmddhhnn of the same reading.
    const std::string k = n.substr(2, 10);
    // No sending or receiving application and no message type: the receivers go by the file.
    const std::string sendingApp, receivingApp, messageType;

    std::string dob;
    // A date of birth that cannot be read leaves the field empty rather than saying 30 December 1899.
    if (const TDateTime born = pit.PatientDobText.empty() ? 0 : ParseFreeDate(pit.PatientDobText); born != 0)
        dob = FormatDateTime(kTimeStampMs, born);

    const std::string practice = Hl7Escape(pit.Practice);
    const std::string fhs = "FHS|" + kEncodingChars + "|" + sendingApp + "|" + practice + "|" + receivingApp +
                            "|UNK|" + n + "||" + Hl7Escape(pit.Recipient.Email) + "_" + n + "." + "||||";
    const std::string bhs = "BHS" + fhs.substr(3);
    const std::string msh = "MSH|" + kEncodingChars + "|" + sendingApp + "|" + practice + "|" + receivingApp +
                            "|UNK|" + n + "||" + messageType + "|" + n.substr(0, 8) + "." + n.substr(8) +
                            "|P|2.3.1|1||NE|AL|AU|||";
    const std::string pid = "PID|1||" + PatientIds(pit) + "||" +
                            XcnName(pit.PatientSurname, pit.PatientGivenNames, pit.PatientMiddleName) + "||" + dob +
                            "|" + Hl7Escape(pit.PatientSex) + "|||" + AddressXad(pit.PatientAddress) + "||" +
                            PhoneXtn(pit.PatientPhone) + "|||||||";
    const std::string pv1 = "PV1|1|O|||||" + ProviderXcn(pit.Referrer()) + "|" + ProviderXcn(pit.Referrer()) + "|" +
                            ProviderXcn(pit.Recipient) + "|";
    const std::string orc = "ORC|NW|" + k + "^" + "UNK" + "|3|" + k + "^" + "UNK" + "|IP||||" + r + "|10|11|" +
                            ProviderXcn(pit.Sender()) + "|||" + r + "|||";
    // OBR-5 (priority) stays empty, so that the request time is OBR-6 and the
    // collection time OBR-7, OBR-8 and OBR-14, where HL7 keeps them.
    const std::string obr = "OBR|1|" + k + "^^^|" + Hl7Escape(pit.LabReference) + "|" +
                            ServiceIdentifier(pit.MessageTitle) + "||" + r + "|" + q + "|" + q + "|O||||" +
                            ProviderXcn(pit.Referrer()) + "|" + q + "||||||||" + n + "||||||" + Hl7Escape(pit.CopyTo) + "|";
    // The batch is built in one text, the report escaped straight into OBX-5,
    // so a long report is held once.
    std::string doc;
    doc.reserve(fhs.size() + bhs.size() + msh.size() + pid.size() + pv1.size() + orc.size() + obr.size() + 64 +
                sizeHint + sizeHint / 8);
    for (const std::string* segment : {&fhs, &bhs, &msh, &pid, &pv1, &orc, &obr}) {
        doc += *segment;
        doc += "\r\n";
    }
    doc += "OBX|1|FT|^^PIT||\\.nf\\";
    reportLines([&](std::string_view line) { AppendEscapedPitLine(doc, line); });
    doc += "\\.fi\\||||||||F\r\nBTS|1||\r\nFTS|1|\r\n";
    return doc;
}

void BuildHl7At(TPitFile& pit, TDateTime now) {
    const std::string doc = Hl7Document(
        pit, now, [&](const LineSink& emit) { for (const auto& l : pit.PitLines) emit(l); }, 0);
    pit.Hl7Lines.clear();
    ForEachLine(doc, [&](std::string_view segment) { pit.Hl7Lines.emplace_back(segment); });
}

void TPitFile::BuildHl7() { BuildHl7At(*this, NowLocal()); }

}  // namespace qv
