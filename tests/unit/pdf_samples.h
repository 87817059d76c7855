#pragma once
// Generated PDF documents for the tests of PDF jobs: long print-outs and
// documents whose drawing never ends.
#include <cstdio>
#include <string>
#include <vector>

namespace qv::test {

// A PDF document of the given objects (numbered from 1; object 1 the
// catalog), with a correct cross-reference table.
inline std::string BuildPdf(const std::vector<std::string>& objects) {
    std::string pdf = "%PDF-1.4\n";
    std::vector<size_t> offsets;
    for (size_t i = 0; i < objects.size(); ++i) {
        offsets.push_back(pdf.size());
        pdf += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
    }
    const size_t xref = pdf.size();
    pdf += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
    for (size_t o : offsets) {
        char line[32];
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", o);
        pdf += line;
    }
    pdf += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
           std::to_string(xref) + "\n%%EOF\n";
    return pdf;
}

inline std::string Stream(const std::string& dict, const std::string& content) {
    return "<< " + dict + " /Length " + std::to_string(content.size()) + " >>\nstream\n" + content + "\nendstream";
}

// Pages of one line of text each ("Page 1", "Page 2", ...), as a long print-out would be.
inline std::string ManyPagesPdf(int pages) {
    std::vector<std::string> objects = {"<< /Type /Catalog /Pages 2 0 R >>", "",
                                        "<< /Type /Font /Subtype /Type1 /BaseFont /Courier >>"};
    std::string kids;
    for (int i = 1; i <= pages; ++i) {
        const size_t page = objects.size() + 1;
        kids += std::to_string(page) + " 0 R ";
        objects.push_back("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R >> "
                          ">> /Contents " +
                          std::to_string(page + 1) + " 0 R >>");
        objects.push_back(Stream("", "BT /F1 10 Tf 72 770 Td (Page " + std::to_string(i) + ") Tj ET"));
    }
    objects[1] = "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages) + " >>";
    return BuildPdf(objects);
}

// One page whose drawing never ends in practice: each form draws the next
// ten times, twelve deep, and only the last draws a line (10^12 of them);
// a few hundred bytes, like the forged documents that held the program.
inline std::string NeverEndingPdf() {
    constexpr int kDepth = 12;
    std::vector<std::string> objects = {
        "<< /Type /Catalog /Pages 2 0 R >>", "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
        "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /XObject << /X 5 0 R >> >> /Contents 4 "
        "0 R >>",
        Stream("", "/X Do")};
    std::string tenTimes;
    for (int i = 0; i < 10; ++i) tenTimes += "/X Do ";
    for (int level = 0; level < kDepth; ++level) {
        const size_t next = objects.size() + 2;
        objects.push_back(Stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10] /Resources << /XObject << /X " +
                                     std::to_string(next) + " 0 R >> >>",
                                 tenTimes));
    }
    objects.push_back(Stream("/Type /XObject /Subtype /Form /BBox [0 0 10 10]", "0 0 m 1 1 l S"));
    return BuildPdf(objects);
}

}  // namespace qv::test
