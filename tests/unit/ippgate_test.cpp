/*
 * Checks the pure helpers behind the IPP document gate and the printer's refusal rule. FramingOf
 * reads a request head into optional framing: chunked or not, a length, and whether the client
 * expects 100-continue. ChunkedBodyLength scans a chunked body using a resume position and payload
 * count that the caller keeps between calls. WithoutExpect rewrites a head without its Expect
 * line, and RefusalOf combined with KindOfFormat turns a format and size into a reason string.
 * Each table-driven test uses SCOPED_TRACE so that a failure names its row.
 */
#include "ipp/DocumentGate.h"

#include <gtest/gtest.h>

#include "ipp/IppPrinter.h"

namespace qv {
namespace {

// Header names and values are matched without regard to case, and blanks around the length are
// accepted. Any framing that two parsers could read differently yields no framing at all: both
// Transfer-Encoding and Content-Length, two lengths, a negative, hex or overflowing length, or a
// coding other than chunked.
TEST(DocumentGate, FramingOfTheHeader) {
    struct Case {
        const char* head;
        bool ok;
        bool chunked;
        size_t length;
        bool expectContinue;
    } cases[] = {
        {"POST /ipp/print HTTP/1.1\r\nContent-Length: 120\r\n\r\n", true, false, 120, false},
        {"POST /ipp/print HTTP/1.1\r\ncontent-length:  7 \r\nExpect: 100-continue\r\n\r\n", true, false, 7, true},
        {"POST /ipp/print HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", true, true, 0, false},
        {"POST /ipp/print HTTP/1.1\r\nTransfer-Encoding: Chunked\r\nEXPECT: 100-Continue\r\n\r\n", true, true, 0, true},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", true, false, 0, false},
        // Framing that could make the gate and PAPPL disagree on where a request ends.
        {"POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n", false, false, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n", false, false, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length: -1\r\n\r\n", false, false, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length: 0x10\r\n\r\n", false, false, 0, false},
        {"POST / HTTP/1.1\r\nContent-Length: 99999999999999999999\r\n\r\n", false, false, 0, false},
        {"POST / HTTP/1.1\r\nTransfer-Encoding: gzip\r\n\r\n", false, false, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.head);
        const auto framing = FramingOf(c.head);
        // ASSERT_EQ returns from the whole test on the first row whose acceptance is wrong, so the
        // framing fields are compared only for heads that were accepted.
        ASSERT_EQ(framing.has_value(), c.ok);
        if (!framing) continue;
        EXPECT_EQ(framing->chunked, c.chunked);
        EXPECT_EQ(framing->length, c.length);
        EXPECT_EQ(framing->expectContinue, c.expectContinue);
    }
}

// The result is the byte length of the whole body once its last chunk and trailer are in, 0 while
// more is needed, and nullopt when malformed; payload counts data bytes of finished chunks only.
// For example, "5\r\nhello\r\n0\r\n\r\n" gives 3+7+3+2 = 15 and payload 5.
TEST(DocumentGate, ChunkedBodyIsWholeOnlyWithItsLastChunk) {
    struct Case {
        const char* name;
        std::string body;
        bool ok;
        size_t whole;  // 0: not complete yet
        size_t payload;
    } cases[] = {
        {"one chunk and the end", "5\r\nhello\r\n0\r\n\r\n", true, 15, 5},
        {"two chunks, extension, trailer", "3;x=1\r\nabc\r\n2\r\nde\r\n0\r\nT: v\r\n\r\n", true, 30, 5},
        {"cut inside a chunk", "5\r\nhel", true, 0, 0},
        {"cut after a chunk", "5\r\nhello\r\n", true, 0, 5},
        {"cut before the trailer ends", "5\r\nhello\r\n0\r\n", true, 0, 5},
        {"nothing yet", "", true, 0, 0},
        {"size is no number", "zz\r\nhello\r\n0\r\n\r\n", false, 0, 0},
        {"chunk longer than said", "3\r\nhello\r\n0\r\n\r\n", false, 0, 0},
        {"endless size line", std::string(2000, 'a'), false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh scan starts with both the resume position and the payload count at zero.
        size_t resumeAt = 0, payload = 0;
        const auto whole = ChunkedBodyLength(c.body, resumeAt, payload);
        ASSERT_EQ(whole.has_value(), c.ok);
        if (!whole) continue;
        EXPECT_EQ(*whole, c.whole);
        EXPECT_EQ(payload, c.payload);
    }
}

// The same resumeAt and payload are reused over every prefix, so each call goes on from where the
// last one stopped. Every prefix up to 25 bytes still lacks the final line end and yields 0. The
// full 26-byte body then yields 26, with 5+6 = 11 payload bytes.
TEST(DocumentGate, ChunkedBodyScanGoesOnWhereItStopped) {
    const std::string body = "5\r\nhello\r\n6\r\n world\r\n0\r\n\r\n";
    size_t resumeAt = 0, payload = 0;
    for (size_t size = 0; size < body.size(); ++size) {
        const auto whole = ChunkedBodyLength(body.substr(0, size), resumeAt, payload);
        ASSERT_TRUE(whole.has_value()) << size;
        ASSERT_EQ(*whole, 0u) << size;
    }
    EXPECT_EQ(ChunkedBodyLength(body, resumeAt, payload), body.size());
    EXPECT_EQ(payload, 11u);
}

// Only the Expect line is dropped; the other lines keep their order, and a head without one comes
// back unchanged.
TEST(DocumentGate, ExpectLineIsTakenOut) {
    EXPECT_EQ(WithoutExpect("POST / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\n"),
              "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n");
    EXPECT_EQ(WithoutExpect("GET / HTTP/1.1\r\n\r\n"), "GET / HTTP/1.1\r\n\r\n");
}

// An empty reason means the document is handed over. Exactly kMaxIppDocumentBytes still passes and
// one byte more is refused. Image formats are refused, while the generic octet-stream type passes.
TEST(IppPrinter, DocumentsRefusedBeforeTheyAreHandedOver) {
    struct Case {
        const char* format;
        size_t bytes;
        const char* refusal;  // part of the reason; empty: handed over
    } cases[] = {
        {"text/plain", 100, ""},
        {"application/pdf", 100, ""},
        {"application/octet-stream", 100, ""},
        {"text/plain", kMaxIppDocumentBytes, ""},
        {"text/plain", kMaxIppDocumentBytes + 1, "more than the 256 MiB"},
        {"image/jpeg", 100, "is an image and carries no text"},
        {"image/pwg-raster", 100, "is an image and carries no text"},
        {"image/urf", 100, "(image/urf)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.format) + " " + std::to_string(c.bytes));
        const std::string refusal = RefusalOf(KindOfFormat(c.format), c.bytes, c.format);
        if (*c.refusal == 0) {
            EXPECT_EQ(refusal, "");
        } else {
            // Only a fragment of the reason is required to appear, so its wording can change
            // around it.
            EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
        }
    }
    // The URI uses the loopback address, the given port, and the /ipp/print path.
    EXPECT_EQ(IppPrinterUri(8631), "ipp://127.0.0.1:8631/ipp/print");
}

}  // namespace
}  // namespace qv
