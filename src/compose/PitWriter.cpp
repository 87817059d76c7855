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
constexpr std::string_view kSignaturePlaceholder = "<#SIGNATURE DETAILS>";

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

void WrapMessageText(std::vector<std::string>& lines) { lines = WrappedMessageText(LineList(lines)); }

std::vector<std::string> WrappedMessageText(const LineList& source) {
    std::vector<std::string> lines;
    EmitWrappedMessageText(source, [&](std::string_view l) { lines.emplace_back(l); });
    return lines;
}

void EmitWrappedMessageText(const LineList& source, const LineSink& emit) {
    std::string current = kLinePrefix;
    int used = kPrefixWidth;
    auto newLine = [&] {
        current = kLinePrefix;
        used = kPrefixWidth;
    };
    auto pushLine = [&](std::string_view line) { emit(line); };

    // One word of the text; endsLine when a line break follows it.
    auto take = [&](std::string_view word, bool endsLine) {
        const int w = VisibleLength(word);
        if (used + w <= kPitReportWidth) {
            if (endsLine) {
                current += word;
                pushLine(current);
                newLine();
            } else {
                current += word;
                current += ' ';
                used += w + 1;
            }
        } else if (w < kLongWord) {
            pushLine(current);
            current = kLinePrefix;
            current += word;
            if (endsLine) {
                pushLine(current);
                newLine();
            } else {
                current += ' ';
                used = w + kPrefixWidth + 1;
            }
        } else if (IsRuler(std::string(word), w)) {
            const std::string_view ruler = word.substr(0, kLongWord);
            if (used == kPrefixWidth) {
                current += ruler;
            } else {
                pushLine(current);
                current = kLinePrefix;
                current += ruler;
            }
            used = kPitReportWidth;
        } else {
            // The first part plus its hyphen ends the line at column 60.
            const size_t head = static_cast<size_t>(std::max(0, kLongWord - 1 - used));
            current += word.substr(0, head);
            current += '-';
            pushLine(current);
            current = kLinePrefix;
            current += word.substr(head);
            if (endsLine) {
                pushLine(current);
                newLine();
            } else {
                // Without the space the next word would run into the rest of this one.
                current += ' ';
                used = static_cast<int>(current.size());
            }
        }
    };

    // Line by line, straight from the source, so a long message is never held
    // again as one run; words end at blanks, the last word of a line ends it.
    // The first line becomes the heading. A line of the source never holds a
    // line break, but the heading's parts may bring one: an LF is dropped, a
    // CR ends a line.
    std::string heading;
    for (size_t i = 0; i < source.size(); ++i) {
        std::string_view line = source[i];
        if (i == 0 && !Contains(line, kHeadingStart)) {
            heading = kHeadingStart + Trim(line) + kHeadingEnd;
            line = heading;
        }
        std::string stripped;
        if (line.find('\n') != std::string_view::npos) {
            stripped = StripChars(line, "\n");
            line = stripped;
        }
        size_t pos = 0;
        for (;;) {
            const size_t cut = line.find_first_of(" \r", pos);
            if (cut == std::string_view::npos) {
                take(line.substr(pos), true);
                break;
            }
            take(line.substr(pos, cut - pos), line[cut] == '\r');
            pos = cut + 1;
        }
    }

    // Normally the pending line is an empty "301 "; anything more (a ruler that
    // was the last word) is message text and must not be lost.
    if (Trim(current) != Trim(kLinePrefix)) pushLine(current);
}

void EmitPitLines(const TPitFile& pit, TDateTime now, const LineSink& emit) {
    const std::string date = FormatDateTime("dd/mm/yyyy", now);
    const std::string time = FormatDateTime("hh:nn:ss", now);
    const TDoctorRecord& referrer = pit.Referrer();
    struct {
        const LineSink& emit;
        void push_back(const std::string& line) const { emit(line); }
    } out{emit};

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
    EmitWrappedMessageText(pit.MessageText, emit);
    if (pit.SignatureLine) out.push_back("301 <#SIGNATURE DETAILS>");

    out.push_back("309");
    out.push_back("390 End of Report  :");
    out.push_back("399 " + Dashes(66));
    out.push_back("999 END OF LISTING - Run Number:" + kRunNumber + "  " + date + "  " + time);
}

void BuildPitAt(TPitFile& pit, TDateTime now) {
    std::vector<std::string> lines;
    EmitPitLines(pit, now, [&](std::string_view l) { lines.emplace_back(l); });
    pit.PitLines = std::move(lines);
}

void EmitWithSignature(std::string_view line, const std::string& signatureDetails, const LineSink& emit) {
    if (line.find(kSignaturePlaceholder) == std::string_view::npos) {
        emit(line);
        return;
    }
    const std::vector<std::string> replaced =
        SplitLines(ReplaceText(std::string(line), kSignaturePlaceholder, signatureDetails));
    if (replaced.empty()) emit({});  // the line stays, empty
    for (const auto& l : replaced) emit(l);
}

std::string PitDocument(const TPitFile& pit, TDateTime now, const std::string& signatureDetails) {
    // Sized from the message text: each wrapped line adds its prefix and line end.
    std::string doc;
    const size_t estimate = 4096 + signatureDetails.size() + pit.MessageText.Bytes() + 8 * pit.MessageText.size();
    doc.reserve(estimate + estimate / 8);
    const LineSink append = [&](std::string_view l) {
        doc.append(l);
        doc += "\r\n";
    };
    EmitPitLines(pit, now, [&](std::string_view line) { EmitWithSignature(line, signatureDetails, append); });
    return doc;
}

void TPitFile::BuildPit() { BuildPitAt(*this, NowLocal()); }

}  // namespace qv
