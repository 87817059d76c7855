// The printed header through the whole composer: any job text, with the
// keyword put in front so that parsing always runs. Questions are answered by
// the scripted prompts (first button), signing is off or answered empty.
#include "FuzzSupport.h"
#include "base/ActivityLog.h"
#include "base/Settings.h"
#include "compose/HealthMessage.h"
#include "compose/LetterService.h"
#include "platform/DateOrder.h"
#include "platform/PrintSystem.h"
#include "platform/doubles/ScriptedPrompts.h"
#include "signing/SigningSession.h"
#include "support/TextHelpers.h"

namespace {

class NoLetter : public qv::LetterService {
public:
    bool FillLetter(qv::TPitFile&, bool, std::string* stream, const std::string&) override {
        if (stream) *stream = "{\\rtf1 x}";
        return true;
    }
};

class SignsEverything : public qv::SigningSession {
public:
    std::string BuildSignatureBlock() override { return "Signed by  : A <a@b>, L ST\r\n301 Certificate: 1 Token: T issued by O"; }
    std::string SignMessage(const std::string&, const std::string&, const std::string&, const std::string&,
                            const std::string& text, const std::string*) override {
        return text.size() % 2 ? std::string() : "[[[------ SIGNED MESSAGE ------]]]\r\nx";
    }
    void ClearTokenInfo() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static qv::SettingsModel settings;
    static qv::ActivityLog log;
    static qv::ScriptedPrompts prompts;
    static SignsEverything signing;
    static NoLetter letters;
    static qv::NoPrintSystem printers;
    static qv::HealthMessageComposer composer(settings, log, prompts, signing, letters, printers, [] {});
    if (size > 64 * 1024) return 0;
    qv::SetShortDateOrderOverride(size % 3 == 0 ? "DMY" : size % 3 == 1 ? "MDY" : "YMD");
    const std::string job = "Quorvel Electronic Health Message V1.5\r\n" + AsString(data, size);
    const qv::ComposeResult result = composer.HandleHealthMessage(job);
    // The keyword is there, so it is a health message: composed or stopped, never "none".
    QV_FUZZ_CHECK(result.status != qv::ComposeStatus::NotHealthMessage);
    if (result.status == qv::ComposeStatus::Composed) {
        // A composed message has a document and the extension of its format, whatever the header said.
        const std::string ext = result.message.Extension();
        QV_FUZZ_CHECK(ext == ".pit" || ext == ".hl7" || ext == ".rtf");
        QV_FUZZ_CHECK(!result.message.document.empty());
    }
    prompts.Clear();
    return 0;
}
