// Writes an HL7 batch built from field values full of HL7 delimiters, and the
// PIT report it carries, for check_hl7.py to read back with python3-hl7.
//   write_sample_hl7 OUT.hl7 OUT.pit
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>

#include "compose/PitFile.h"
#include "support/DateTime.h"
#include "support/TextHelpers.h"

namespace {

// Writes the bytes unchanged in binary mode and replaces any earlier file. Success is read from
// the stream state after the flush, so a failed open and a failed write both return false.
bool WriteBytes(const char* path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
    return static_cast<bool>(out.flush());
}

// Adds an encoded date to an encoded time of day, with seconds and milliseconds at zero.
// DateAt(2008, 12, 5, 10, 30) gives 5 Dec 2008 plus 10:30, matching the "05/12/2008 10:30" texts
// set beside it.
qv::TDateTime DateAt(int y, int m, int d, int hh, int nn) {
    qv::TDateTime date = 0, time = 0;
    qv::TryEncodeDate(y, m, d, date);
    qv::TryEncodeTime(hh, nn, 0, 0, time);
    return date + time;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::cerr << "usage: write_sample_hl7 OUT.hl7 OUT.pit\n";
        return 2;
    }
    qv::TPitFile pit;
    // Delimiters in every kind of field: none may move a later field.
    pit.Practice = "Smith & Jones | Partners ^ Co \\ Ltd";
    pit.Recipient.Title = "Prof ";
    pit.Recipient.GivenNames = "Mary|Anne^Jo";
    pit.Recipient.Surname = "Jones~Smith\\Brown";
    pit.Recipient.ProviderNumber = "7654|321^X";
    pit.Recipient.Email = "mary.jones@example.org";
    pit.Sender().Title = "Dr ";
    pit.Sender().GivenNames = "J.P.";
    pit.Sender().Surname = "O'Neil & Sons";
    pit.Sender().ProviderNumber = "123456AB";
    // The referrer takes the sender's values, so it carries the sender's '&' and '.' characters
    // too.
    pit.Referrer() = pit.Sender();
    pit.PatientSurname = "Citizen|Smith^Jr";
    // A tab sits among the delimiters here, so the reader also sees a control character inside a
    // name.
    pit.PatientGivenNames = "Ann~Marie\\Lou\tise";
    pit.PatientDobText = "12 MAR 1950";
    pit.PatientSex = "F";
    pit.PatientAddress = "12 High St Springfield 3000";
    pit.PatientPhone = "(03) 123 456";
    pit.MedicareNumber = "2123456701";
    pit.MessageTitle = "Echo | report ^ & more";
    pit.LabReference = "LAB|42^7";
    pit.YourReference = "REF&1";
    pit.CopyTo = "Dr Who | Dr No";
    pit.PatientSex = "F";
    pit.MessageDateText = pit.RequestedText = pit.CollectedText = "05/12/2008 10:30";
    pit.MessageDate = pit.RequestedDate = pit.CollectedDate = DateAt(2008, 12, 5, 10, 30);
    // The body mixes raw delimiters, backslash runs that look like HL7 escapes, an empty line and
    // a 70-dash rule. The reader can then check that each line comes back unchanged.
    pit.MessageText = {
        "Echo report",        "Findings: a|b ^c ~d \\e &f\tg", "Path C:\\temp\\x & y, \\F\\ is not an escape here", "",
        std::string(70, '-'), "End ~SUNDFG01~ not a heading",
    };

    pit.BuildPit();
    pit.BuildHl7();

    // Both files get CR LF line ends. The || stops at the first failure, so the PIT file is not
    // tried after a failed HL7 write, and perror reports errno from whichever write failed.
    if (!WriteBytes(argv[1], qv::JoinLinesCrLf(pit.Hl7Lines)) ||
        !WriteBytes(argv[2], qv::JoinLinesCrLf(pit.PitLines))) {
        std::perror("write_sample_hl7");
        return 1;
    }
    return 0;
}
