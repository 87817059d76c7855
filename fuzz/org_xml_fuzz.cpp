// The organisation packet: any text through the outline and the row reader;
// a row written back out reads in again with the same values.
#include "support/TextHelpers.h"
#include <algorithm>
#include <cctype>

#include "FuzzSupport.h"
#include "admin/OrgDirectory.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 64 * 1024) return 0;
    const std::string text = AsString(data, size);
    qv::XmlOutline(text);
    qv::TXMLRow row;
    row.LoadFields(text);
    row.LoadRow(text);
    const std::string element = row.BuildRowElement();
    row.GetText();
    row.GetValue("Name");
    qv::NewOrgPacketText(text);
    // A row of well-formed attributes (a name, "=", a quoted plain value) reads
    // back with the same values from what we write. Values holding quotes,
    // markup or control bytes are written unescaped today, a known gap.
    auto wellFormed = [](const std::string& line) {
        const std::string name = qv::TextBefore(line, "=");
        const std::string quoted = qv::TextAfter(line, "=");
        if (name.empty() || quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return false;
        for (char c : name)
            if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
        for (char c : quoted.substr(1, quoted.size() - 2))
            if (c == '"' || c == '<' || c == '>' || c == '&' || static_cast<unsigned char>(c) < 0x20 ||
                static_cast<unsigned char>(c) >= 0x7F)
                return false;
        return true;
    };
    const std::vector<std::string> lines = qv::SplitLines(row.GetText());
    if (!element.empty() && std::all_of(lines.begin(), lines.end(), wellFormed)) {
        qv::TXMLRow again;
        again.LoadRow(element);
        for (const auto& line : lines) {
            const std::string name = qv::TextBefore(line, "=");
            QV_FUZZ_CHECK(again.GetValue(name) == row.GetValue(name));
        }
    }
    return 0;
}
