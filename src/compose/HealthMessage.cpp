#include "compose/HealthMessage.h"

#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "compose/Hl7Writer.h"
#include "compose/LetterService.h"
#include "compose/PitWriter.h"
#include "platform/PrintSystem.h"
#include "platform/UserPrompts.h"
#include "signing/SigningSession.h"
#include "support/Base64.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

enum class SignOutcome { Signed, Unsigned, UnsignedWithPaper, Cancel };

}  // namespace

HealthMessageComposer::HealthMessageComposer(SettingsModel& settings, ActivityLog& log, UserPrompts& prompts,
                                             SigningSession& signing, LetterService& letters, PrintSystem& printers,
                                             std::function<void()> restoreWindow)
    : settings_(settings),
      log_(log),
      prompts_(prompts),
      signing_(signing),
      letters_(letters),
      printers_(printers),
      restoreWindow_(std::move(restoreWindow)) {}

ComposeResult HealthMessageComposer::HandleHealthMessage(std::string job) {
    if (!Contains(job, kHealthMessageKeyword)) return {};
    ComposeResult result = CreateResult(std::move(job));
    if (result.status != ComposeStatus::Composed) log_.AddLogLine("No data returned from CreateResult");
    return result;
}

ComposeResult HealthMessageComposer::CreateResult(std::string job) {
    const ComposeResult stopped{ComposeStatus::Stopped, {}};
    const Settings settings = settings_.Snapshot();
    ParsedHeader header;
    // The job's buffer becomes the message text: a long message is held once.
    ParseHealthHeader(std::move(job), settings.HeSATokens, header);
    for (const auto& w : header.warnings) log_.AddLogLine(w);
    TPitFile& record = header.record;
    record.AckLine = true;
    record.SignatureLine = true;

    if (ValidateMessage(record, prompts_) > 0) return stopped;
    if (header.reportPrinter.empty()) header.reportPrinter = settings.ReportPrinter;
    bool paperCopy = header.paperCopyWish;

    // When the report is dated; it is written out only as the delivered
    // document, straight from the message text.
    TDateTime builtAt = NowLocal();
    record.SignedText.clear();

    std::string details, signer, recipientLine, fileStem;
    auto requestSignature = [&]() -> SignOutcome {
        details = signing_.BuildSignatureBlock();
        if (details == kErrorCancel) return SignOutcome::Cancel;
        if (details == kErrorPrint) {
            details.clear();
            paperCopy = true;
            return SignOutcome::UnsignedWithPaper;
        }
        if (details.empty()) return SignOutcome::Unsigned;
        signer = SignerIdentity(details);
        recipientLine = MakeRecipientLine(record);
        fileStem = MakeFileStem(record, NowLocal());
        return SignOutcome::Signed;
    };

    if (header.signWish && requestSignature() == SignOutcome::Cancel) return stopped;
    if (!details.empty()) log_.AddLogLine("Certificate Details:" + details);

    ComposedMessage message;
    message.recipient = record.Recipient.Email;
    message.format = header.format == ParsedHeader::Format::HL7   ? MessageFormat::HL7
                     : header.format == ParsedHeader::Format::RTF ? MessageFormat::RTF
                                                                  : MessageFormat::PIT;
    // The document as it is delivered: PIT or HL7 text, or the letter's bytes.
    auto formatStep = [&]() -> bool {
        switch (header.format) {
            case ParsedHeader::Format::PIT:
                // Built again after a failed signature: the old buffer goes
                // first, so a long message is not held twice meanwhile.
                std::string().swap(message.document);
                message.document = PitDocument(record, builtAt, details);
                return true;
            case ParsedHeader::Format::HL7: {
                std::string().swap(message.document);
                const size_t hint = details.size() + record.MessageText.Bytes() + 8 * record.MessageText.size();
                message.document = Hl7Document(
                    record, NowLocal(),
                    [&](const LineSink& emit) {
                        EmitPitLines(record, builtAt,
                                     [&](std::string_view line) { EmitWithSignature(line, details, emit); });
                    },
                    hint);
                return true;
            }
            case ParsedHeader::Format::RTF:
                record.SignedText = SignatureNotice(details);
                std::string().swap(message.document);
                // A letterhead that cannot be loaded throws: the job yields nothing and the caller reports it.
                return letters_.FillLetter(record, true, &message.document, header.letterheadName);
        }
        return false;
    };
    const std::string extension = message.Extension();
    auto sign = [&]() {
        const std::string subject = record.PatientSurname + " " + record.MessageTitle;
        if (header.format == ParsedHeader::Format::RTF)
            return signing_.SignMessage(signer, recipientLine, subject, fileStem + extension, {}, &message.document);
        return signing_.SignMessage(signer, recipientLine, subject, fileStem + extension, message.document, nullptr);
    };

    if (!formatStep()) return stopped;
    std::string signedText;
    if (!details.empty()) {
        signedText = sign();
        int attempts = 1;
        // A failed signature is tried again with a fresh log-on, a few times;
        // then the user decides, as when no token can be used at all. A letter
        // is not tried again, but it must not go out claiming a signature it
        // does not carry, so the user decides at once.
        const bool retries = header.format != ParsedHeader::Format::RTF;
        while (signedText.empty()) {
            SignOutcome outcome;
            if (!retries || attempts >= kMaxSigningAttempts) {
                log_.AddLogLine("The message could not be signed after " + std::to_string(attempts) +
                                (attempts == 1 ? " attempt." : " attempts."));
                MsgAnswer a = SigningBox(prompts_, "QVP is not able to Sign this message.",
                                         "  The signing token did not sign the message.",
                                         "Would you like to send the message without signing?", MsgButtons::YesNoCancel);
                outcome = a == MsgAnswer::Cancel ? SignOutcome::Cancel
                          : a == MsgAnswer::No   ? SignOutcome::UnsignedWithPaper
                                                 : SignOutcome::Unsigned;
                if (outcome == SignOutcome::UnsignedWithPaper) paperCopy = true;
                details.clear();
                builtAt = NowLocal();
            } else {
                signing_.ClearTokenInfo();
                builtAt = NowLocal();
                outcome = requestSignature();
            }
            if (outcome == SignOutcome::Cancel) return stopped;
            // Unsigned now: the document must not claim a signature it does not carry.
            if (!formatStep()) return stopped;
            if (outcome != SignOutcome::Signed) break;
            signedText = sign();
            ++attempts;
        }
    }
    // The signed text opens with its frame line; the companion file does not carry it.
    const std::string marker = std::string(kSignedMarker) + "\r\n";
    if (!signedText.empty())
        message.signedCompanion =
            JoinLinesCrLf(SplitLines(StartsWith(signedText, marker) ? signedText.substr(marker.size()) : signedText));

    record.SignedText = SignatureNotice(details);
    SelectReportPrinter(header.reportPrinter);
    try {
        letters_.PrintPaperCopy(record, paperCopy, header.letterheadName);
    } catch (const std::exception& e) {
        log_.AddLogLine("The letterhead \"" + header.letterheadName + "\" could not be filled successfully.");
        log_.AddLogLine(e.what());
        if (restoreWindow_) restoreWindow_();
        return stopped;
    }
    message.paperCopy = paperCopy;
    return {ComposeStatus::Composed, std::move(message)};
}

void HealthMessageComposer::SelectReportPrinter(const std::string& name) {
    const std::string wanted = LowerCase(name);
    if (!name.empty()) {
        for (const auto& p : printers_.InstalledPrinters()) {
            if (LowerCase(p) == wanted) {
                printers_.SetCurrentPrinter(p);
                return;
            }
        }
        prompts_.ShowMessage("Report Printer \"" + name + "\" does not exist.");
    } else {
        prompts_.ShowMessage("Default Report Printer \"\" does not exist.\r\n\r\nUsing windows default.");
    }
}

}  // namespace qv
