// qvptr-pdftext <spool file> <page limit>: replaces a spooled PDF job by its
// text. The program runs it for every PDF job and stops it when it takes too
// long, so a document that keeps poppler busy costs only this process.
// Exit status 0 when done; otherwise 1, with why on standard output.
#include <cstdio>
#include <string>

#include "intake/PdfText.h"
#include "support/TextHelpers.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::printf("usage: %s <spool file> <page limit>\n", argv[0]);
        return 1;
    }
    int pageLimit = qv::kPdfPageLimit;
    try {
        pageLimit = std::stoi(argv[2]);
    } catch (const std::exception&) {
        std::printf("the page limit \"%s\" is not a number\n", argv[2]);
        return 1;
    }
    std::string why;
    if (qv::ConvertSpoolPdf(argv[1], pageLimit, &why)) return 0;
    std::printf("%s\n", why.c_str());
    return 1;
}
