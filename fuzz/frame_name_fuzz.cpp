// A forwarded frame's name and extension, reduced for the output folder:
// nothing that could name another folder ever survives.
#include "FuzzSupport.h"
#include "intake/JobIntake.h"
#include "support/TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string frame = AsString(data, size);
    for (const std::string& part : {qv::TextBefore(frame, ":"), qv::TextAfter(frame, ":")}) {
        const std::string safe = qv::JobIntake::SafeFramePart(part);
        QV_FUZZ_CHECK(safe.find('/') == std::string::npos);
        QV_FUZZ_CHECK(safe.find('\\') == std::string::npos);
        QV_FUZZ_CHECK(safe != "." && safe != "..");
        for (char c : safe) QV_FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
    }
    return 0;
}
