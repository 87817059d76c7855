#include "compose/HeaderParser.h"

#include <algorithm>
#include <string_view>

#include "compose/FreeDate.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// Labels as the printing application prints them: 16 columns and a colon.
constexpr std::string_view kMessageDate = "Message Date    :";
constexpr std::string_view kLetterHead = "Letter Head     :";
constexpr std::string_view kReportPrinter = "Report Printer  :";
constexpr std::string_view kDigitalSigning = "Digital Signing :";
constexpr std::string_view kPractice = "Practice        :";
constexpr std::string_view kMessageTitle = "Message Title   :";
constexpr std::string_view kPaperCopy = "print paper copy:";  // matched in any letter case
constexpr std::string_view kRecipientName = "Recipient Name  :";
constexpr std::string_view kRecipientAddr1 = "Recipient Addr1 :";
constexpr std::string_view kRecipientAddr2 = "Recipient Addr2 :";
constexpr std::string_view kRecipientAddr3 = "Recipient Addr3 :";
constexpr std::string_view kRecipientEmail = "Recipient Email :";
constexpr std::string_view kMessageFormat = "Message Format  :";
constexpr std::string_view kRecipientPhone = "Recipient Phone :";
constexpr std::string_view kSender = "Sender          :";
constexpr std::string_view kSenderAddress = "Sender Address  :";
constexpr std::string_view kSenderAddressEnd = "Sender Email";
constexpr std::string_view kSenderEmail = "Sender Email    :";
constexpr std::string_view kPatientName = "Patient Name    :";
constexpr std::string_view kPatientPhone = "Patient Phone   :";
constexpr std::string_view kPatientAddress = "Patient Address :";
constexpr std::string_view kPatientDobSex = "Patient DOB/Sex :";
constexpr std::string_view kMessageText = "Message Text    :";

constexpr std::string_view kCrLf = "\r\n";

// The value of a one-line field: from the first occurrence of its label to
// the next CR, trimmed; empty when the label is not printed.
std::string FieldValue(const std::string& job, std::string_view label) { return Trim(TextBetween(job, label, "\r")); }

// A value printed over several lines becomes one line of single blanks.
std::string CleanMultiLine(const std::string& text) {
    std::string s = Trim(StripChars(text, "\r\n"));
    while (Contains(s, "  ")) s = ReplaceText(s, "  ", " ");
    return s;
}

enum class NameVariant { Recipient, Sender };

// "Dr Smith, John Provider: 123456AB" -> title "Dr ", surname "Smith", given
// names "John", provider number "123456AB". Without "Provider:" the whole value
// is kept as the surname. The two variants differ in how the title is
// recognised: a recipient's candidate may be any piece of the title list (so
// a single letter such as "M" counts), a sender's must be a whole word of it
// but for the last.
void SplitDoctorName(const std::string& value, NameVariant variant, TDoctorRecord& person) {
    static const std::string kTitles = "dr prof mr mr mrs miss ms professor";
    std::string name = Trim(value);
    person.Surname = name;
    if (!Contains(name, "Provider:")) return;

    person.ProviderNumber = Trim(TextAfter(name, "Provider:"));
    name = Trim(TextBefore(name, "Provider:"));
    person.Surname = name;

    const std::string candidate = StripChars(TextBefore(name.substr(0, 10), " "), ".");
    const std::string lower = LowerCase(candidate);
    const bool isTitle =
        variant == NameVariant::Recipient ? !lower.empty() && Contains(kTitles, lower) : Contains(kTitles, lower + " ");
    if (isTitle) {
        name = TextAfter(name, " ");
        person.Title = candidate + " ";
    } else {
        person.Title.clear();
    }

    if (Contains(name, ",")) {
        person.GivenNames = Trim(TextAfter(name, ","));
        person.Surname = Trim(TextBefore(name, ","));
    } else {
        person.Surname = name;
    }
}

bool IsBlank(std::string_view line) { return Trim(line).empty(); }

// What follows lowerLabel, found in any letter case, up to the line's CR,
// lower-cased; empty without the label. The job itself is not copied.
std::string LowerValueAfter(std::string_view job, std::string_view lowerLabel) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    const auto at = std::search(job.begin(), job.end(), lowerLabel.begin(), lowerLabel.end(),
                                [&](char a, char b) { return lower(a) == b; });
    if (at == job.end()) return {};
    const std::string_view rest = job.substr(static_cast<size_t>(at - job.begin()) + lowerLabel.size());
    return LowerCase(rest.substr(0, rest.find('\r')));
}

}  // namespace

LineList ExtractMessageText(std::string job) {
    // The lines are kept in the job's own buffer: a long message is not copied.
    // The printer driver's underscores are blanks in the message text (not in the header values).
    const size_t at = job.find(kMessageText);
    if (at == std::string::npos) return {};
    const size_t from = at + kMessageText.size();
    for (size_t i = from; i < job.size(); ++i)
        if (job[i] == '_') job[i] = ' ';
    LineList lines = LineList::TakeLines(std::move(job), from);
    size_t last = lines.size();
    while (last > 0 && IsBlank(lines[last - 1])) --last;
    size_t first = 0;
    while (first < last && IsBlank(lines[first])) ++first;
    lines.KeepRange(first, last);
    return lines;
}

void ParseHealthHeader(std::string job, bool hesaTokensSetting, ParsedHeader& out) {
    ParseHealthHeader(std::move(job), hesaTokensSetting, NowLocal(), out);
}

void ParseHealthHeader(std::string job, bool hesaTokensSetting, TDateTime now, ParsedHeader& out) {
    out = ParsedHeader{};
    TPitFile& pit = out.record;
    pit.Clear();
    pit.AckLine = true;
    pit.SignatureLine = true;

    // The date is kept as printed (not trimmed) for the PIT and HL7 texts.
    std::string dateText = TextBetween(job, kMessageDate, kCrLf);
    // An undated job is dated now. The text keeps its fixed day-first form, so
    // its value is taken from the clock rather than read back in the user's
    // date order (which would swap day and month for month-first users).
    // A date that cannot be read ("ASAP") is no date either: read as 0 it
    // would go out as 30 December 1899.
    TDateTime printed = Trim(dateText).empty() ? 0 : ParseFreeDate(dateText);
    if (printed == 0 && !Trim(dateText).empty())
        out.warnings.push_back("The Message Date \"" + Trim(dateText) +
                               "\" is not a date; the message is dated now, " +
                               FormatDateTime("dd/mm/yyyy hh:nn", now) + ".");
    const bool undated = printed == 0;
    if (undated) dateText = FormatDateTime("dd/mm/yyyy hh:nn", now);
    pit.MessageDateText = dateText;
    pit.MessageDate = undated ? ParseFreeDate(FormatDateTime("yyyy/mm/dd", now)) : printed;
    if (undated) {
        // whole minutes, as the text shows
        const DateParts p = DecodeDateTime(now);
        TDateTime day = 0, tod = 0;
        if (TryEncodeDate(p.year, p.month, p.day, day) && TryEncodeTime(p.hour, p.minute, 0, 0, tod)) pit.MessageDate = day + tod;
    }
    pit.RequestedText = pit.CollectedText = pit.MessageDateText;
    pit.RequestedDate = pit.CollectedDate = pit.MessageDate;

    out.letterheadName = FieldValue(job, kLetterHead);
    out.reportPrinter = FieldValue(job, kReportPrinter);
    // Without tokens in use a printed signing wish cannot be met, so it is not made.
    out.signWish = hesaTokensSetting && Contains(UpperCase(FieldValue(job, kDigitalSigning)), "Y");

    pit.Practice = FieldValue(job, kPractice);
    pit.MessageTitle = FieldValue(job, kMessageTitle);

    // Applications print this label in all sorts of letter case.
    out.paperCopyWish = Contains(StripChars(LowerValueAfter(job, kPaperCopy), " "), "y");

    TDoctorRecord& recipient = pit.Recipient;
    SplitDoctorName(FieldValue(job, kRecipientName), NameVariant::Recipient, recipient);
    recipient.Address = ReplaceText(FieldValue(job, kRecipientAddr1), ",", " ") + std::string(kCrLf) +
                        ReplaceText(FieldValue(job, kRecipientAddr2), ",", " ") + std::string(kCrLf) +
                        FieldValue(job, kRecipientAddr3);
    recipient.Email = FieldValue(job, kRecipientEmail);
    recipient.Phone = FieldValue(job, kRecipientPhone);

    TDoctorRecord& sender = pit.Sender();
    SplitDoctorName(FieldValue(job, kSender), NameVariant::Sender, sender);
    sender.Address = CleanMultiLine(TextBetween(job, kSenderAddress, kSenderAddressEnd));
    sender.Email = FieldValue(job, kSenderEmail);
    pit.Referrer() = sender;

    const std::string patientName = FieldValue(job, kPatientName);
    pit.PatientSurname = Trim(TextBefore(patientName, ","));
    pit.PatientGivenNames = Trim(TextAfter(patientName, ","));
    pit.PatientPhone = FieldValue(job, kPatientPhone);
    pit.PatientAddress = CleanMultiLine(TextBetween(job, kPatientAddress, kPatientPhone));

    // "12/03/1950 Sex: F": the date before SEX, the first letter after it.
    const std::string dobSex = FieldValue(job, kPatientDobSex);
    const std::string upperDobSex = UpperCase(dobSex);
    pit.PatientDobText = Trim(TextBefore(upperDobSex, "SEX"));
    const size_t sexAt = upperDobSex.find("SEX");
    if (sexAt != std::string::npos) {
        const std::string sex = StripChars(dobSex.substr(sexAt + 3), ": ");
        if (!sex.empty()) pit.PatientSex = sex.substr(0, 1);
    }
    pit.PatientDob = ParseFreeDate(pit.PatientDobText);

    // Composing wants the address lines as "line CR , line"; the letter relies on it.
    recipient.Address = ReplaceText(recipient.Address, "\n", ", ");

    // Tested on the value as printed, lower-cased; "rtf" first, so a value
    // naming both formats gives a letter.
    const std::string format = LowerCase(TextBetween(job, kMessageFormat, "\r"));
    if (Contains(format, "rtf"))
        out.format = ParsedHeader::Format::RTF;
    else if (Contains(format, "hl7"))
        out.format = ParsedHeader::Format::HL7;
    else
        out.format = ParsedHeader::Format::PIT;

    // Last, as the message text takes the job's buffer over.
    pit.MessageText = ExtractMessageText(std::move(job));
}

int ValidateMessage(const TPitFile& record, UserPrompts& prompts) {
    std::string problems;
    int critical = 0;
    auto critically = [&](const std::string& line) {
        problems += line + std::string(kCrLf);
        ++critical;
    };
    if (record.PatientSurname.empty()) critically("CRITICAL Patient Surname");
    if (record.PatientDob == 0) critically("CRITICAL Patient DOB Invalid: \"" + record.PatientDobText + "\"");
    if (record.Recipient.Surname.empty()) critically("CRITICAL Recipient Surname");
    if (record.Recipient.Email.empty()) critically("CRITICAL Recipient E-mail Address");
    if (record.PatientAddress.empty()) problems += "DESIRABLE Patient Address" + std::string(kCrLf);

    if (critical > 0) {
        prompts.MessageBox("Quorvel Printer Error",
                           "There is critical information missing." + std::string(kCrLf) + problems +
                               std::string(kCrLf) + "Please Correct the problem before retrying.",
                           MsgIcon::Error, MsgButtons::Ok);
    }
    return critical;
}

std::string SignatureNotice(const std::string& signatureDetails) {
    // The details come as "301 " report lines; the notice wants them as one line.
    std::string s = ReplaceText(signatureDetails, "301 \r\n301 ", " ");
    s = Trim(ReplaceText(s, "301 \r\n", " "));
    s = ReplaceText(s, "\r\n301 ", " ");
    s = ReplaceText(s, "\r\n", " ");
    if (s.empty()) return {};
    return "Quorvel has prepared an electronic version of this document digitally signed by:" + std::string(kCrLf) +
           TextAfter(s, ":");
}

std::string MakeFileStem(const TPitFile& record, TDateTime now) {
    std::string stem = record.PatientSurname + "_" + FormatDateTime("dd-mmm-yyyy", record.PatientDob) + "_" +
                       record.MessageTitle.substr(0, 10);
    stem = stem.substr(0, 35);
    stem += "_" + FormatDateTime("yymmddhhnnss", now);
    return StripChars(stem, "?*/\\|:\"'");
}

std::string MakeRecipientLine(const TPitFile& record) {
    const TDoctorRecord& r = record.Recipient;
    return "\"" + r.Surname + ", " + r.GivenNames + " " + r.ProviderNumber + "\" <" + r.Email + ">";
}

std::string SignerIdentity(const std::string& details) { return TextBetween(details, "<", ">"); }

}  // namespace qv
