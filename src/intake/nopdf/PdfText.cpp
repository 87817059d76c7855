// PDF print jobs where no PDF reader (poppler) is built: the Windows program,
// whose printer uses the "Generic / Text Only" driver and so receives plain
// text. A PDF job is refused with a reason rather than read as text.
#include "intake/PdfText.h"

#include <filesystem>
#include <fstream>

namespace qv {
namespace {

constexpr const char* kNoReader = "PDF print jobs cannot be read by this build of the program (it has no PDF reader); "
                                  "print to the Quorvel printer with the \"Generic / Text Only\" driver";

// Whether the spool file opens as a PDF document does; the path is UTF-8.
bool SpoolIsPdf(const std::string& spoolPath) {
    std::ifstream in(std::filesystem::path(reinterpret_cast<const char8_t*>(spoolPath.c_str())), std::ios::binary);
    char head[5] = {};
    in.read(head, sizeof head);
    return LooksLikePdf(std::string_view(head, static_cast<size_t>(in.gcount())));
}

}  // namespace

bool LooksLikePdf(std::string_view bytes) { return bytes.substr(0, 5) == "%PDF-"; }

std::optional<std::string> PdfToText(const std::string&, std::string* why, int) {
    if (why) *why = kNoReader;
    return std::nullopt;
}

bool ConvertSpoolPdf(const std::string& spoolPath, int, std::string* why) {
    if (!SpoolIsPdf(spoolPath)) return true;
    if (why) *why = kNoReader;
    return false;
}

bool SpoolPdfToText(const std::string& spoolPath, std::string* why, int, int) {
    if (!SpoolIsPdf(spoolPath)) return true;
    if (why) *why = kNoReader;
    return false;
}

std::string PdfReaderPath() { return {}; }

}  // namespace qv
