#pragma once
// The message record of one health-message job: filled from the printed
// header, written out as PIT, HL7 or an RTF letter.
#include <array>
#include <string>
#include <vector>

#include "support/DateTime.h"
#include "support/LineList.h"

namespace qv {

struct TDoctorRecord {
    std::string Surname;
    std::string GivenNames;
    std::string ProviderNumber;
    std::string Address;
    std::string Phone;
    std::string Spare1;  // kept for the record layout; nothing fills it
    std::string Spare2;
    std::string Email;
    std::string Title;  // courtesy title with one trailing space, or empty
    std::string Code;   // printed in PIT line 010; nothing fills it
    bool Flag = false;

    void Clear();
};

class TPitFile {
public:
    TPitFile();

    std::string Practice;
    std::string EnquiryPhone;
    std::vector<std::string> PitLines;
    std::vector<std::string> Hl7Lines;
    std::array<TDoctorRecord, 10> Doctors;  // [0] referrer, [1] sender
    TDoctorRecord Recipient;
    std::string PatientSurname;
    std::string PatientGivenNames;
    std::string PatientMiddleName;
    std::string PatientDobText;
    TDateTime PatientDob = 0;
    std::string LabReference;
    std::string YourReference;
    std::string PatientSex;
    std::string PatientAge;
    std::string PatientAddress;
    std::string MedicareNumber;
    std::string PatientPhone;
    std::string MessageTitle;
    std::string RequestedText;
    TDateTime RequestedDate = 0;
    std::string CollectedText;
    TDateTime CollectedDate = 0;
    std::string MessageDateText;
    TDateTime MessageDate = 0;
    LineList MessageText;
    std::string CopyTo;
    std::string Specimen;
    bool AckLine = false;
    bool SignatureLine = false;
    std::string SignedText;

    TDoctorRecord& Referrer() { return Doctors[0]; }
    TDoctorRecord& Sender() { return Doctors[1]; }
    const TDoctorRecord& Referrer() const { return Doctors[0]; }
    const TDoctorRecord& Sender() const { return Doctors[1]; }

    // Empties the record; PatientAge becomes "00.0 ".
    void Clear();

    // PIT report of the record into PitLines; MessageText is left as found.
    void BuildPit();
    // HL7 2.3.1 batch of the record and PitLines into Hl7Lines.
    void BuildHl7();
};

}  // namespace qv
