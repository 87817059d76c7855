// PDF print jobs in the Windows build, which has no PDF reader: a PDF job is
// refused with a reason, any other job goes on as text.
#include <gtest/gtest.h>

#include "WinTestSupport.h"
#include "intake/PdfText.h"
#include "support/TextHelpers.h"

namespace {

using namespace qvtest;

TEST(PdfJobs, APdfJobIsRefusedWithItsReasonAndTextGoesOn) {
    ScratchFolder folder("qvwin-pdf \xc3\xa9");
    struct Case {
        const char* name;
        std::string bytes;
        bool goesOn;
    };
    const Case cases[] = {
        {"pdf.spl", "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n1 0 obj\n<<>>\nendobj\n", false},
        {"text.spl", "$$HEALTH MESSAGE$$\r\nFrom      : Dr A\r\n", true},
        {"short.spl", "%PD", true},
        {"empty.spl", "", true},
    };
    for (const Case& c : cases) {
        const std::string path = folder.Path() + c.name;
        WriteFile(path, c.bytes);
        std::string why;
        EXPECT_EQ(qv::SpoolPdfToText(path, &why), c.goesOn) << c.name;
        EXPECT_EQ(qv::ConvertSpoolPdf(path, qv::kPdfPageLimit, &why), c.goesOn) << c.name;
        if (!c.goesOn) {
            EXPECT_TRUE(qv::Contains(why, "Generic / Text Only")) << why;
        }
        EXPECT_EQ(ReadFile(path), c.bytes) << "the spool is left as it was";
    }
    std::string why;
    EXPECT_EQ(qv::PdfToText("%PDF-1.7", &why), std::nullopt);
    EXPECT_FALSE(why.empty());
}

}  // namespace
