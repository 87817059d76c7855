#pragma once
// Field formatters of the HL7 2.3.1 writer, reachable for tests.
// TPitFile::BuildHl7 is the entry point the rest of the program uses.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "compose/PitFile.h"
#include "compose/PitWriter.h"
#include "support/DateTime.h"

namespace qv {

// A value for a field or component: "\", "|", "^" and "&" become \E\, \F\,
// \S\ and \T\, so a practice called "Smith & Jones | Partners" moves no
// later field; a value without them is returned as it is. Every value the
// writer puts into a segment goes through it (OBX-5 has EscapePitText).
std::string Hl7Escape(const std::string& value);
// XCN name: family^given^middle^^third, where the third part is the patient's
// middle name or a doctor's title.
std::string XcnName(const std::string& family, const std::string& given, const std::string& third);
// Provider number, "^" and the XCN name of a doctor or the recipient.
std::string ProviderXcn(const TDoctorRecord& person);
// XTN telephone: "^^^^" country "^" area "^" local, or "^^^^^^" and the bare
// number when it cannot be split that way.
std::string PhoneXtn(const std::string& number);
// XAD address from CR-separated lines.
std::string AddressXad(const std::string& address);
// PID-3: our reference (SR) and the Medicare number (MC), those present.
std::string PatientIds(const TPitFile& pit);
// OBR-4: letters and the like share one identifier; other titles name the test.
std::string ServiceIdentifier(const std::string& messageTitle);
// OBX-5: report lines 100 to 390 of the PIT text as escaped formatted text.
std::string EscapePitText(const std::vector<std::string>& pitLines);
// One line of it, when it is a report line: escaped, then the line break.
void AppendEscapedPitLine(std::string& out, std::string_view line);

// The HL7 batch as delivered, every segment ended by CR LF, read at now, with
// the report lines that reportLines gives (sizeHint: about their bytes).
std::string Hl7Document(const TPitFile& pit, TDateTime now, const std::function<void(const LineSink&)>& reportLines,
                        size_t sizeHint);

// BuildHl7 with the time reading given, so that the stamped fields can be checked.
void BuildHl7At(TPitFile& pit, TDateTime now);

}  // namespace qv
