#pragma once
// A finished health message as composition hands it to delivery: typed
// fields, never one encoded text that the next step has to split again.
#include <string>

namespace qv {

// The line that makes a printed job a health message.
inline constexpr const char* kHealthMessageKeyword = "Quorvel Electronic Health Message V1.5";

// The line that opens a signed message's text.
inline constexpr const char* kSignedMarker = "[[[------ SIGNED MESSAGE ------]]]";

enum class MessageFormat { PIT, HL7, RTF };

// ".pit", ".hl7" or ".rtf": the extension of a delivered file comes from the
// format alone, never from anything a job or a peer wrote.
inline const char* ExtensionOf(MessageFormat format) {
    switch (format) {
        case MessageFormat::PIT: return ".pit";
        case MessageFormat::HL7: return ".hl7";
        case MessageFormat::RTF: return ".rtf";
    }
    return ".pit";
}

struct ComposedMessage {
    std::string recipient;  // the address the message is for
    MessageFormat format = MessageFormat::PIT;
    // The file's bytes exactly as delivered: PIT or HL7 text with CR LF line
    // ends, or the letter's RTF bytes.
    std::string document;
    // The signed companion (a MIME message, CR LF lines); empty when unsigned.
    std::string signedCompanion;
    // A paper copy was asked for (and printed by composition).
    bool paperCopy = false;

    std::string Extension() const { return ExtensionOf(format); }
};

// What composing one job came to.
enum class ComposeStatus {
    NotHealthMessage,  // no keyword line: the job is something else
    Stopped,           // a health message that a check, the user or a failed fill stopped; already reported
    Composed,          // message holds the finished message
};

struct ComposeResult {
    ComposeStatus status = ComposeStatus::NotHealthMessage;
    ComposedMessage message;
};

}  // namespace qv
