/*
 * Resets a doctor record and the whole message record to their empty state; the constructor runs
 * the same reset, so a newly made record and a cleared one start out alike.
 */
#include "compose/PitFile.h"

namespace qv {

void TDoctorRecord::Clear() {
    Surname.clear();
    GivenNames.clear();
    ProviderNumber.clear();
    Address.clear();
    Email.clear();
    Title.clear();
    Flag = false;
}

TPitFile::TPitFile() { Clear(); }

void TPitFile::Clear() {
    Practice.clear();
    EnquiryPhone.clear();
    PitLines.clear();
    Hl7Lines.clear();
    // Assigning a default record empties every field of each doctor, Phone, Code and the spares
    // included.
    for (auto& d : Doctors) d = TDoctorRecord{};
    Recipient = TDoctorRecord{};
    PatientSurname.clear();
    PatientGivenNames.clear();
    PatientMiddleName.clear();
    PatientDobText.clear();
    PatientDob = 0;
    LabReference.clear();
    YourReference.clear();
    PatientSex.clear();
    // Five characters, the width the PIT birthdate line pads the age to.
    PatientAge = "00.0 ";
    PatientAddress.clear();
    MedicareNumber.clear();
    PatientPhone.clear();
    MessageTitle.clear();
    RequestedText.clear();
    RequestedDate = 0;
    CollectedText.clear();
    CollectedDate = 0;
    MessageDateText.clear();
    MessageDate = 0;
    MessageText.clear();
    CopyTo.clear();
    Specimen.clear();
    AckLine = false;
    SignatureLine = false;
    SignedText.clear();
}

}  // namespace qv
