// The program's IPP printer: ipptool's conformance files against the real
// program, a private cupsd printing through the IPP Everywhere queue the
// program makes for it, and clients that send what they should not.
#include <cups/cups.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <thread>

#include "support/CupsSandbox.h"
#include "support/Program.h"
#include "support/TextHelpers.h"

namespace qv::e2e {
namespace {

constexpr const char* kIpptool = "/usr/bin/ipptool";
constexpr const char* kIppResource = "/ipp/print";

std::string PrinterUri(int port) { return "ipp://127.0.0.1:" + std::to_string(port) + kIppResource; }

std::string AllOutput(Program& p) {
    std::string all;
    for (const auto& l : p.Output()) all += l + "\n";
    return all;
}

// A program with its IPP printer on a port of its own.
std::map<std::string, std::string> WithIpp(int ippPort, std::map<std::string, std::string> more = {}) {
    more["IPP Port"] = std::to_string(ippPort);
    return more;
}

struct HttpCloser {
    void operator()(http_t* h) const { httpClose(h); }
};
using Http = std::unique_ptr<http_t, HttpCloser>;

Http Connect(int port) {
    return Http(httpConnect2("127.0.0.1", port, nullptr, AF_INET, HTTP_ENCRYPTION_NEVER, 1, 5000, nullptr));
}

ipp_t* NewRequest(ipp_op_t op, int port) {
    ipp_t* request = ippNewRequest(op);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, PrinterUri(port).c_str());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, "e2e");
    return request;
}

struct PrintResult {
    ipp_status_t status = IPP_STATUS_ERROR_INTERNAL;
    int jobId = 0;
};

PrintResult PrintJob(int port, const std::string& file, const std::string& format) {
    PrintResult result;
    Http http = Connect(port);
    if (!http) return result;
    ipp_t* request = NewRequest(IPP_OP_PRINT_JOB, port);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, format.c_str());
    ipp_t* response = cupsDoFileRequest(http.get(), request, kIppResource, file.c_str());
    result.status = cupsLastError();
    if (response) {
        result.jobId = ippGetInteger(ippFindAttribute(response, "job-id", IPP_TAG_INTEGER), 0);
        ippDelete(response);
    }
    return result;
}

struct JobState {
    int state = 0;
    std::string message;
};

// Polls the job until it has ended (completed, canceled or aborted) or the time is up.
JobState WaitForJobEnd(int port, int jobId, int timeoutMs = 60000) {
    JobState job;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < until) {
        Http http = Connect(port);
        if (http) {
            ipp_t* request = NewRequest(IPP_OP_GET_JOB_ATTRIBUTES, port);
            ippAddInteger(request, IPP_TAG_OPERATION, IPP_TAG_INTEGER, "job-id", jobId);
            ipp_t* response = cupsDoRequest(http.get(), request, kIppResource);
            if (response) {
                job.state = ippGetInteger(ippFindAttribute(response, "job-state", IPP_TAG_ENUM), 0);
                const char* m = ippGetString(ippFindAttribute(response, "job-state-message", IPP_TAG_TEXT), 0, nullptr);
                job.message = m ? m : "";
                ippDelete(response);
                if (job.state >= IPP_JSTATE_CANCELED) return job;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return job;
}

bool PrinterAnswers(int port) {
    Http http = Connect(port);
    if (!http) return false;
    ipp_t* response = cupsDoRequest(http.get(), NewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES, port), kIppResource);
    const bool ok = response && cupsLastError() == IPP_STATUS_OK;
    ippDelete(response);
    return ok;
}

std::string WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
}

TEST(IppE2E, ConformanceFilesPass) {
    if (access(kIpptool, X_OK) != 0) GTEST_SKIP() << "ipptool (cups-ipp-utils) is not installed";
    const int ippPort = FreePort();
    Program p(WithIpp(ippPort));
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.WaitForLog("IPP printer Quorvel at " + PrinterUri(ippPort))) << AllOutput(p);
    // The print tests of the files print this document; it is no health
    // message, so no message comes of them.
    const std::string document = WriteFile(p.root() + "/letter.txt", "Dear colleague,\nthis is no health message.\n");
    // The files expect printer-up-time above 0, counted in whole seconds from the start.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    // ipp-everywhere.test prints PWG raster samples that are not installed
    // (it skips those tests); its required-attributes part runs.
    for (const std::string file : {"ipp-1.1.test", "ipp-2.0.test", "ipp-everywhere.test"}) {
        SCOPED_TRACE(file);
        const std::string log = p.root() + "/" + file + ".log";
        const std::string command = std::string(kIpptool) + " -t -f '" + document + "' " + PrinterUri(ippPort) + " " +
                                    file + " > '" + log + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(log);
        EXPECT_FALSE(Contains(ReadFile(log), "[FAIL]")) << ReadFile(log);
    }
    EXPECT_TRUE(FilesIn(p.out()).empty());
    EXPECT_TRUE(PrinterAnswers(ippPort));
}

// gzip- and deflate-compressed documents are unpacked and handled like any other.
TEST(IppE2E, CompressedDocumentsBecomePitFiles) {
    if (access(kIpptool, X_OK) != 0) GTEST_SKIP() << "ipptool (cups-ipp-utils) is not installed";
    const int ippPort = FreePort();
    Program p(WithIpp(ippPort));
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.WaitForLog("IPP printer Quorvel at " + PrinterUri(ippPort))) << AllOutput(p);
    const std::string referral = std::string(QV_TEST_DATA) + "/jobs/referral.txt";
    size_t n = 0;
    for (const std::string file : {"print-job-gzip.test", "print-job-deflate.test"}) {
        SCOPED_TRACE(file);
        const std::string log = p.root() + "/" + file + ".log";
        const std::string command = std::string(kIpptool) + " -t -f '" + referral + "' -d filetype=text/plain " +
                                    PrinterUri(ippPort) + " " + file + " > '" + log + "' 2>&1";
        EXPECT_EQ(std::system(command.c_str()), 0) << ReadFile(log);
        EXPECT_TRUE(WaitForFiles(p.out(), ++n, 30000)) << AllOutput(p);
    }
    for (const auto& [name, bytes] : Contents(p.out()))
        EXPECT_TRUE(Contains(bytes, "100 Start Patient  :      Citizen,Jane Anne")) << name;
}

TEST(IppE2E, EverywhereQueueCarriesTextAndPdfToPitFiles) {
    CupsSandbox cups;
    const std::string why = cups.Start();
    if (!why.empty()) GTEST_SKIP() << "cupsd cannot run here: " << why;
    const int ippPort = FreePort();
    Program p(WithIpp(ippPort, {{"PortName", "QuorvelIpp"}, {"Short Date Order", "DMY"}, {"IPP Queue", "1"}}));
    ASSERT_TRUE(p.Start(90000));
    ASSERT_TRUE(p.WaitForLog("Printer QuorvelIpp created as an IPP Everywhere printer on " + PrinterUri(ippPort), 60000))
        << AllOutput(p);
    std::string out;
    ASSERT_EQ(cups.Run("lpstat -v QuorvelIpp", &out), 0) << out;
    EXPECT_TRUE(Contains(out, PrinterUri(ippPort))) << out;

    // A PDF as applications print it, and text sent unfiltered (CUPS's own
    // text-to-PDF step for such a queue embeds a font whose text cannot be
    // read back); each becomes the same PIT report.
    const std::vector<std::string> commands = {
        "lp -d QuorvelIpp '" + std::string(QV_TEST_DATA) + "/jobs/referral.pdf'",
        "lp -d QuorvelIpp -o raw '" + std::string(QV_TEST_DATA) + "/jobs/referral.txt'"};
    for (size_t i = 0; i < commands.size(); ++i) {
        SCOPED_TRACE(commands[i]);
        ASSERT_EQ(cups.Run(commands[i], &out), 0) << out;
        ASSERT_TRUE(WaitForFiles(p.out(), i + 1, 90000)) << "nothing arrived; scheduler folder " << cups.Dir() << "\n"
                                                         << AllOutput(p);
    }
    for (const auto& [name, bytes] : Contents(p.out())) {
        EXPECT_TRUE(StartsWith(name, "john.smith@harbourside.example.org_")) << name;
        EXPECT_TRUE(EndsWith(name, ".pit")) << name;
        EXPECT_TRUE(Contains(bytes, "100 Start Patient  :      Citizen,Jane Anne")) << bytes;
    }
    EXPECT_EQ(p.CountLog("Printed document could not be handled by QVP."), 0u);
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));
}

// Documents the printer takes but that can never become a health message:
// each job is aborted with a reason the client can read, and nothing is delivered.
TEST(IppE2E, DocumentsWithoutAHealthMessageAbortWithAReason) {
    const int ippPort = FreePort();
    Program p(WithIpp(ippPort));
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.WaitForLog("IPP printer Quorvel at")) << AllOutput(p);
    const std::string jpeg("\xff\xd8\xff\xe0\x00\x10JFIF\x00\x01\x01\x00\x00\x01\x00\x01\x00\x00\xff\xd9", 22);
    struct Case {
        const char* name;
        std::string bytes;
        const char* format;
        const char* reason;  // in the job-state-message
    } cases[] = {
        {"letter.txt", "Dear colleague,\nthis is no health message.\n", "text/plain", "no health message"},
        {"image.jpg", jpeg, "image/jpeg", "is an image and carries no text"},
        {"broken.pdf", "%PDF-1.4\n1 0 obj << /Type /Catalog >> endobj\ntrailer << /Root 1 0 R >>\n%%EOF\n",
         "application/pdf", "no health message"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const PrintResult printed = PrintJob(ippPort, WriteFile(p.root() + "/" + c.name, c.bytes), c.format);
        ASSERT_EQ(printed.status, IPP_STATUS_OK) << cupsLastErrorString();
        const JobState job = WaitForJobEnd(ippPort, printed.jobId);
        EXPECT_EQ(job.state, IPP_JSTATE_ABORTED) << job.message;
        EXPECT_TRUE(Contains(job.message, c.reason)) << job.message;
    }
    EXPECT_TRUE(FilesIn(p.out()).empty());
    EXPECT_TRUE(WaitForNoJobsLeft(p.tmp()));

    // A health message after all that is delivered, and its job completes.
    const PrintResult printed = PrintJob(ippPort, std::string(QV_TEST_DATA) + "/jobs/referral.txt", "text/plain");
    ASSERT_EQ(printed.status, IPP_STATUS_OK) << cupsLastErrorString();
    const JobState job = WaitForJobEnd(ippPort, printed.jobId);
    EXPECT_EQ(job.state, IPP_JSTATE_COMPLETED) << job.message;
    EXPECT_TRUE(WaitForFiles(p.out(), 1));
}

// Requests the printer must refuse; it answers each with an error and keeps serving.
TEST(IppE2E, MalformedAndUnsupportedRequestsAreRefused) {
    const int ippPort = FreePort();
    Program p(WithIpp(ippPort));
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.WaitForLog("IPP printer Quorvel at")) << AllOutput(p);

    // Not IPP at all: bytes that are no IPP message under the IPP media type.
    const std::string garbage = "\x02\x00\x00\x0b\x00\x00\x00\x01\x05\xff\xff garbage that ends nowhere";
    const std::string raw = "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                            "Content-Length: " + std::to_string(garbage.size()) + "\r\n\r\n" + garbage;
    const std::string answer = SendJob(ippPort, raw, 5000);
    EXPECT_TRUE(StartsWith(answer, "HTTP/1.1 400") || Contains(answer, "application/ipp")) << answer;
    EXPECT_FALSE(StartsWith(answer, "HTTP/1.1 200") && !Contains(answer, "application/ipp")) << answer;
    EXPECT_TRUE(PrinterAnswers(ippPort));

    // A format the printer does not take: refused, or (PAPPL 1.3 checks the
    // format against a list it fills only for Get-Printer-Attributes) aborted.
    const PrintResult printed = PrintJob(ippPort, std::string(QV_TEST_DATA) + "/jobs/referral.txt", "application/x-unknown");
    if (printed.status == IPP_STATUS_OK) {
        EXPECT_EQ(WaitForJobEnd(ippPort, printed.jobId).state, IPP_JSTATE_ABORTED);
    } else {
        EXPECT_GE(printed.status, IPP_STATUS_ERROR_BAD_REQUEST) << cupsLastErrorString();
    }
    EXPECT_TRUE(PrinterAnswers(ippPort));
    EXPECT_TRUE(FilesIn(p.out()).empty());
}

// Starts a Print-Job of text, sends part of the document and goes away:
// with a reset (its process died) or a plain close.
void SendHalfAndLeave(int port, const std::string& document, bool chunked, bool reset) {
    Http http = Connect(port);
    ASSERT_TRUE(http);
    ipp_t* request = NewRequest(IPP_OP_PRINT_JOB, port);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr, "text/plain");
    const size_t length = chunked ? CUPS_LENGTH_VARIABLE : ippLength(request) + document.size();
    ASSERT_EQ(cupsSendRequest(http.get(), request, kIppResource, length), HTTP_STATUS_CONTINUE);
    ASSERT_EQ(cupsWriteRequestData(http.get(), document.data(), document.size() / 2), HTTP_STATUS_CONTINUE);
    ippDelete(request);
    httpFlushWrite(http.get());
    if (reset) {
        linger hard{1, 0};
        setsockopt(httpGetFd(http.get()), SOL_SOCKET, SO_LINGER, &hard, sizeof(hard));
    }
}

// A client that goes away before its document's end, whether it announced
// the length or sends chunks, with a reset or a plain close: nothing of the
// document is handled - its first half alone is a whole health message -
// and the printer keeps serving.
TEST(IppE2E, ClientThatLeavesMidDocumentDeliversNothing) {
    const int ippPort = FreePort();
    Program p(WithIpp(ippPort));
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.WaitForLog("IPP printer Quorvel at")) << AllOutput(p);
    const std::string referral = ReadFile(std::string(QV_TEST_DATA) + "/jobs/referral.txt");
    const std::string padded = referral + std::string(referral.size() * 2, '\n');
    struct Case {
        bool chunked;
        bool reset;
    } cases[] = {{false, true}, {false, false}, {true, true}, {true, false}};
    size_t left = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.chunked ? "chunked, " : "with a length, ") + (c.reset ? "reset" : "closed"));
        SendHalfAndLeave(ippPort, padded, c.chunked, c.reset);
        EXPECT_TRUE(p.WaitForLog("An IPP client left in the middle of a document", 10000, left)) << AllOutput(p);
        left = p.Output().size();
        EXPECT_TRUE(PrinterAnswers(ippPort));
    }
    EXPECT_EQ(p.CountLog("New job.."), 0u) << AllOutput(p);
    EXPECT_TRUE(FilesIn(p.out()).empty()) << AllOutput(p);

    // The same document sent whole is a health message.
    const PrintResult printed = PrintJob(ippPort, WriteFile(p.root() + "/padded.txt", padded), "text/plain");
    ASSERT_EQ(printed.status, IPP_STATUS_OK) << cupsLastErrorString();
    EXPECT_EQ(WaitForJobEnd(ippPort, printed.jobId).state, IPP_JSTATE_COMPLETED);
    EXPECT_TRUE(WaitForFiles(p.out(), 1));
}

// A document over the size limit is refused before any of it reaches the
// printer, and the printer keeps serving.
TEST(IppE2E, OversizedDocumentIsRefused) {
    const int ippPort = FreePort();
    Program p(WithIpp(ippPort));
    ASSERT_TRUE(p.Start());
    ASSERT_TRUE(p.WaitForLog("IPP printer Quorvel at")) << AllOutput(p);
    // Announced: refused on its header alone.
    const std::string head = "POST /ipp/print HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/ipp\r\n"
                             "Content-Length: 268435457\r\n\r\n";
    EXPECT_TRUE(StartsWith(SendJob(ippPort, head, 5000), "HTTP/1.1 413")) << "no 413";
    EXPECT_TRUE(p.WaitForLog("Refused an IPP request of 268435457 bytes"));
    EXPECT_TRUE(PrinterAnswers(ippPort));
    EXPECT_EQ(p.CountLog("New job.."), 0u);
}

}  // namespace
}  // namespace qv::e2e
