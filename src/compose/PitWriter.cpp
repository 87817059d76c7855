#include "compose/PitWriter.h"

#include <algorithm>

#include "support/TextHelpers.h"

namespace qv {

namespace {

const std::string kLinePrefix = "301 ";
constexpr int kPrefixWidth = 4;
// A word this wide can never share a line; rulers are cut to it, others split.
constexpr int kLongWord = 60;
const std::string kHeadingStart = "~SUNDFG01~";
const std::string kHeadingEnd = "~EUNDFG99~";
const std::string kRunNumber = "0001";

std::string Dashes(int n) { return std::string(static_cast<size_t>(n), '-'); }

// Given names, one space and surname in the 34-column name field.
std::string NameColumn(const TDoctorRecord& person) { return Pad(34, person.GivenNames + " " + person.Surname); }

// Title (which already ends in a space) plus one more space, the name column
// and the provider number, as lines 121 and 123 show a doctor.
std::string TitledDoctor(const TDoctorRecord& person) {
    std::string out;
    if (!person.Title.empty()) out = person.Title + " ";
    return out + NameColumn(person) + person.ProviderNumber;
}

// A row of one repeated character, such as a line of dashes.
bool IsRuler(const std::string& word, int visible) {
    return !word.empty() && static_cast<int>(word.size()) == visible &&
           word.find_first_not_of(word[0]) == std::string::npos;
}

}  // namespace

std::string Pad(int n, std::string_view text) {
    if (n <= 0) return {};
    std::string out(text.substr(0, static_cast<size_t>(n)));
    out.resize(static_cast<size_t>(n), ' ');
    return out;
}

int VisibleLength(std::string_view word) {
    if (CountOf(word, "~") < 2) return static_cast<int>(word.size());
    int count = 0;
    size_t i = 0;
    while (i < word.size()) {
        if (word[i] != '~' || i + 1 == word.size()) {
            ++count;
            ++i;
            continue;
        }
        const char next = word[i + 1];
        if (next == 'S' || next == 'E') {
            size_t close = word.find('~', i + 1);
            if (close != std::string_view::npos) {
                i = close + 1;
                continue;
            }
            // A mark that never closes is shown as typed; counting it keeps the line within width.
            count += static_cast<int>(word.size() - i);
            break;
        }
        count += 2;
        i += 2;
    }
    return count;
}

void WrapMessageText(std::vector<std::string>& lines) { lines = WrappedMessageText(lines); }

std::vector<std::string> WrappedMessageText(const std::vector<std::string>& source) {
    // The text as one run, every line ended by CR, the first made the
    // heading; built straight from the lines, so a long message is held once.
    std::string rest;
    size_t size = 0;
    for (const auto& l : source) size += l.size() + 1;
    rest.reserve(size + 16);
    for (size_t i = 0; i < source.size(); ++i) {
        if (i == 0 && !Contains(source[0], kHeadingStart))
            rest += kHeadingStart + Trim(source[0]) + kHeadingEnd;
        else
            rest += source[i];
        rest += '\r';
    }
    // A line of the source never holds a line break, but one may come with the heading's parts.
    if (rest.find('\n') != std::string::npos) rest = StripChars(rest, "\n");
    std::vector<std::string> lines;

    std::string current = kLinePrefix;
    int used = kPrefixWidth;
    auto newLine = [&] {
        current = kLinePrefix;
        used = kPrefixWidth;
    };

    // Words are taken by position, the next CR and blank remembered, so that a
    // message of many MiB is wrapped in one pass.
    size_t pos = 0;
    size_t nextCr = rest.find('\r'), nextBlank = rest.find(' ');
    do {
        if (nextCr != std::string::npos && nextCr < pos) nextCr = rest.find('\r', pos);
        if (nextBlank != std::string::npos && nextBlank < pos) nextBlank = rest.find(' ', pos);
        const size_t cut = std::min(nextCr, nextBlank);
        std::string word;
        bool endsLine = false;
        if (cut == std::string::npos) {
            word = rest.substr(pos);
            pos = rest.size();
        } else {
            word = rest.substr(pos, cut - pos);
            endsLine = rest[cut] == '\r';
            pos = cut + 1;
        }
        const int w = VisibleLength(word);

        if (used + w <= kPitReportWidth) {
            if (endsLine) {
                lines.push_back(current + word);
                newLine();
            } else {
                current += word + " ";
                used += w + 1;
            }
        } else if (w < kLongWord) {
            lines.push_back(current);
            if (endsLine) {
                lines.push_back(kLinePrefix + word);
                newLine();
            } else {
                current = kLinePrefix + word + " ";
                used = w + kPrefixWidth + 1;
            }
        } else if (IsRuler(word, w)) {
            const std::string ruler = word.substr(0, kLongWord);
            if (used == kPrefixWidth) {
                current += ruler;
            } else {
                lines.push_back(current);
                current = kLinePrefix + ruler;
            }
            used = kPitReportWidth;
        } else {
            // The first part plus its hyphen ends the line at column 60.
            const size_t head = static_cast<size_t>(std::max(0, kLongWord - 1 - used));
            lines.push_back(current + word.substr(0, head) + "-");
            current = kLinePrefix + word.substr(head);
            if (endsLine) {
                lines.push_back(current);
                newLine();
            } else {
                // Without the space the next word would run into the rest of this one.
                current += " ";
                used = static_cast<int>(current.size());
            }
        }
    } while (pos < rest.size());

    // Normally the pending line is an empty "301 "; anything more (a ruler that
    // was the last word) is message text and must not be lost.
    if (Trim(current) != Trim(kLinePrefix)) lines.push_back(current);
    return lines;
}

void BuildPitAt(TPitFile& pit, TDateTime now) {
    const std::string date = FormatDateTime("dd/mm/yyyy", now);
    const std::string time = FormatDateTime("hh:nn:ss", now);
    const TDoctorRecord& referrer = pit.Referrer();
    std::vector<std::string>& out = pit.PitLines;
    out.clear();

    out.push_back(Pad(68, "001 " + pit.Practice) + "05");
    out.push_back("002");
    out.push_back("003 Report Run Number :" + kRunNumber + " Created:    " + date + "      at    " + time);
    out.push_back("004 Surgery: T       Reports:");
    out.push_back(pit.AckLine ? "009 " + Dashes(56) + "-- ACK ---" : "009 " + Dashes(66));
    out.push_back("010 " + NameColumn(referrer) + Pad(10, referrer.Code) + referrer.ProviderNumber);
    out.push_back("019 " + Dashes(66));
    out.push_back("020 Your Ref.   Patient Name                   Lab Ref.       Test");
    out.push_back("021 " + Pad(12, pit.YourReference) + Pad(31, pit.PatientSurname + "," + pit.PatientGivenNames) +
                  Pad(15, pit.LabReference) + pit.MessageTitle);
    out.push_back("029 " + Dashes(66));

    out.push_back("100 Start Patient  :      " + pit.PatientSurname + "," + pit.PatientGivenNames);
    out.push_back("101                       " + Trim(ReplaceText(StripChars(pit.PatientAddress, "\n"), "\r", " ")));
    out.push_back("104                       Birthdate: " + Pad(15, pit.PatientDobText) + "Age: Y" +
                  Pad(5, pit.PatientAge) + "Sex: " + pit.PatientSex);
    out.push_back("109");
    out.push_back("110 Your Reference :      " + pit.YourReference);
    out.push_back("111 Lab Reference  :      " + pit.LabReference);
    out.push_back("112 Medicare Number:      " + pit.MedicareNumber);
    out.push_back("115 Phone Enquiries:      " + pit.EnquiryPhone);
    out.push_back("119");
    out.push_back("121 Referred By    :      " + TitledDoctor(referrer));
    out.push_back("122 Copy To        :      " + Trim(pit.CopyTo));
    out.push_back("123 Addressee      :      " + TitledDoctor(pit.Recipient));
    out.push_back("129");

    out.push_back("200 Start of Result:      ");
    out.push_back("201        Specimen:      " + pit.Specimen);
    out.push_back("203       Requested:      " + Trim(pit.RequestedText));
    out.push_back("204       Collected:      " + Trim(pit.CollectedText));
    out.push_back("205    Name of Test:      " + pit.MessageTitle);
    out.push_back("206        Reported:      " + date + " " + time);
    out.push_back("207    Confidential:      ");
    out.push_back("208   Test Category:      ");
    out.push_back("210   Normal Result:      ");
    out.push_back("299");

    out.push_back("301 " + Dashes(66));
    // The record's message text stays as the caller left it.
    std::vector<std::string> wrapped = WrappedMessageText(pit.MessageText);
    out.insert(out.end(), std::make_move_iterator(wrapped.begin()), std::make_move_iterator(wrapped.end()));
    if (pit.SignatureLine) out.push_back("301 <#SIGNATURE DETAILS>");

    out.push_back("309");
    out.push_back("390 End of Report  :");
    out.push_back("399 " + Dashes(66));
    out.push_back("999 END OF LISTING - Run Number:" + kRunNumber + "  " + date + "  " + time);
}

void TPitFile::BuildPit() { BuildPitAt(*this, NowLocal()); }

}  // namespace qv
