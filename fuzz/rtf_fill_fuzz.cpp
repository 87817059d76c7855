// Any letterhead bytes: load, fill a placeholder with awkward text, save;
// what we write must read back as RTF with the same visible text.
#include "FuzzSupport.h"
#include "compose/Rtf.h"
#include "support/TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 256 * 1024) return 0;
    qv::RtfDocument doc(std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string value = "{Smith} \\ <Jones> \xE9\xFC\r\nline two";
    if (auto at = doc.FindVisible("<<patient demographics:surname>>")) doc.ReplaceVisible(*at, 32, value);
    const std::string saved = doc.Serialize();
    qv::RtfDocument again(saved);
    QV_FUZZ_CHECK(again.WasRtf());
    QV_FUZZ_CHECK(again.VisibleText() == doc.VisibleText());
    QV_FUZZ_CHECK(again.Serialize() == saved);
    doc.Layout();
    return 0;
}
