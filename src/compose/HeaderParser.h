#pragma once
// Reading the printed health-message header into the message record, and the
// small texts composition derives from the record (validation box, signing
// notice, file stem, addressee line).
#include <string>
#include <vector>

#include "compose/PitFile.h"
#include "base/ComposedMessage.h"
#include "platform/UserPrompts.h"
#include "support/DateTime.h"

namespace qv {

// The line that marks a print job as a health message.

// Everything one job's header asks for.
struct ParsedHeader {
    TPitFile record;
    std::string letterheadName, reportPrinter;
    bool signWish = false, paperCopyWish = false;
    enum class Format { PIT, HL7, RTF } format = Format::PIT;
    // Log lines for the caller, which has the log: what was read differently
    // from how it was printed (an unreadable Message Date, dated now).
    std::vector<std::string> warnings;
};

// Reads the header of a job into out (which is reset first). The record comes
// out ready for composing: besides the header fields, the recipient's address
// already has its lines separated by CR ", " (every LF replaced by ", ", the
// form the letter filling expects) and the wanted format is chosen ("rtf"
// anywhere in the format value wins over "hl7", anything else is PIT).
// Neither step depends on validation, so they are done here once. The report
// printer is left as printed; falling back to the setting is the caller's.
// A job without "Message Date    :", with an empty one or with one that is
// not a date (say "ASAP") is dated now, as "dd/mm/yyyy hh:nn"; an unreadable
// date adds a line naming it to out.warnings.
// The job is taken by value: moved in, its buffer becomes the message text.
void ParseHealthHeader(std::string job, bool hesaTokensSetting, ParsedHeader& out);
// The same with the current time given, for a job that carries no date.
void ParseHealthHeader(std::string job, bool hesaTokensSetting, TDateTime now, ParsedHeader& out);

// The message text: everything after the first "Message Text    :" (the rest of
// that line included), one entry a line, without blank lines at either end.
// Its underscores are blanks: in printed text they are the driver's
// underlining (or ruled lines), not characters of the message. The header's
// values keep theirs. The lines are kept in the job's buffer.
LineList ExtractMessageText(std::string job);

// Checks that the record holds what a message cannot go without; when
// something critical is missing the user is told in a "Quorvel Printer Error"
// box. Returns the number of critical problems: 0 means the record may be
// composed. A missing patient address is only desirable and never stops a job.
int ValidateMessage(const TPitFile& record, UserPrompts& prompts);

// The sentence the paper copy carries about the electronic signature, made
// from the two-line signature details; empty without details.
std::string SignatureNotice(const std::string& signatureDetails);

// The file name (without extension) of a signed message: patient surname, date
// of birth and title, cut to 35 characters, then the time of composing, with
// the characters no file name may hold removed.
std::string MakeFileStem(const TPitFile& record, TDateTime now);

// The To: of a signed message: "Surname, Given Provider" <email>.
std::string MakeRecipientLine(const TPitFile& record);

// The signer's e-mail address: the text between the first "<" and the next ">".
std::string SignerIdentity(const std::string& details);

}  // namespace qv
