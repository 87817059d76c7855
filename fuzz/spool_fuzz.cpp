// A spool file read back and merged: same length as received, and the merge
// never grows a line or loses a line.
#include <unistd.h>

#include "FuzzSupport.h"
#include "intake/Spool.h"
#include "support/FileHelpers.h"
#include "support/TextHelpers.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string path = "/tmp/qv-spool-fuzz-" + std::to_string(getpid()) + ".prn";
    const std::string raw = AsString(data, size);
    FILE* f = std::fopen(path.c_str(), "wb");
    QV_FUZZ_CHECK(f != nullptr);
    QV_FUZZ_CHECK(std::fwrite(raw.data(), 1, raw.size(), f) == raw.size());
    std::fclose(f);
    const std::string text = qv::ReadSpoolText(path);
    QV_FUZZ_CHECK(text.size() == raw.size());
    const std::vector<std::string> lines = qv::SplitLines(text);
    const std::string merged = qv::MergeOverprint(lines);
    QV_FUZZ_CHECK(qv::SplitLines(merged).size() == lines.size() ||
                  (!lines.empty() && lines.back().empty()));
    QV_FUZZ_CHECK(merged.size() <= text.size() + 2 * lines.size() + 2);
    return 0;
}
