/*
 * Tests the Base64 helpers: encoding from a string or from a stream, decoding into a string or
 * into a FILE, and cutting text into CRLF-ended lines. Encoded output is checked against fixed
 * vectors and against OpenSSL's EVP_EncodeBlock as an independent encoder. Decoded output is
 * checked against a small group-by-group reference that states the decoder's lenient rules.
 * Padding decides each group's byte count, characters outside the alphabet add zero bits, and an
 * unpadded tail still yields bytes. Random inputs come from a seeded mt19937, so every run sees
 * the same data.
 */
#include "support/Base64.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <sstream>
#include <string>
#include <system_error>

namespace qv {
namespace {

// Seeding by value makes each call repeatable. Keeping the low 8 bits of each draw gives every
// byte value, including NUL and bytes above 0x7F.
std::string RandomBytes(size_t n, unsigned seed) {
    std::mt19937 rng(seed);
    std::string s(n, '\0');
    for (char& c : s) c = static_cast<char>(rng() & 0xFF);
    return s;
}

// OpenSSL's encoder as an independent reference.
std::string ReferenceEncode(const std::string& bytes) {
    // Four characters per started triple, plus one for the NUL that EVP_EncodeBlock writes after
    // its output; e.g. 5 bytes need (5+2)/3*4 = 8 characters and a 9-byte buffer.
    std::string out((bytes.size() + 2) / 3 * 4 + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
    // EVP_EncodeBlock returns the length without that NUL, so resizing drops it.
    out.resize(static_cast<size_t>(n));
    return out;
}

// Decodes through the stream overload into a fresh string, so tests compare only the decoded
// bytes.
std::string Decode(std::string_view text) {
    std::string out;
    Base64DecodeToStream(text, out);
    return out;
}

struct Vector {
    const char* plain;
    const char* encoded;
};

// RFC 4648, section 10.
const Vector kRfc4648[] = {
    {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

// Lets gtest print a failing vector as its plain text in the test name and messages.
void PrintTo(const Vector& v, std::ostream* os) { *os << '"' << v.plain << '"'; }

class Rfc4648Test : public ::testing::TestWithParam<Vector> {};

TEST_P(Rfc4648Test, EncodesString) { EXPECT_EQ(Base64EncodeString(GetParam().plain), GetParam().encoded); }

TEST_P(Rfc4648Test, EncodesStreamAndRewinds) {
    std::istringstream in(GetParam().plain);
    in.get();  // the encoder must start from the beginning, not from here
    EXPECT_EQ(Base64EncodeStream(in), GetParam().encoded);
    // After encoding, the stream must be back at offset 0 rather than at its end.
    EXPECT_EQ(in.tellg(), 0);
}

TEST_P(Rfc4648Test, DecodesToStream) {
    // The target starts non-empty, so matching the plain text alone shows that decoding replaces
    // the old content instead of appending to it.
    std::string stream = "left over from before";
    size_t size = Base64DecodeToStream(GetParam().encoded, stream);
    EXPECT_EQ(stream, GetParam().plain);
    // The returned count is the number of decoded bytes, which equals the final size of the
    // target.
    EXPECT_EQ(size, stream.size());
}

INSTANTIATE_TEST_SUITE_P(Vectors, Rfc4648Test, ::testing::ValuesIn(kRfc4648));

TEST(Base64Encode, LengthIsFourPerStartedTriple) {
    // Lengths 0 to 40 meet each remainder mod 3 many times; e.g. n = 7 must give (7+2)/3*4 = 12
    // characters.
    for (size_t n = 0; n <= 40; ++n) {
        std::string bytes = RandomBytes(n, static_cast<unsigned>(n));
        std::string text = Base64EncodeString(bytes);
        EXPECT_EQ(text.size(), (n + 2) / 3 * 4) << n;
        EXPECT_EQ(text, ReferenceEncode(bytes)) << n;
    }
}

TEST(Base64Encode, PaddingFollowsTheLastGroupsByteCount) {
    std::string one = Base64EncodeString("\xff");
    ASSERT_EQ(one.size(), 4u);
    // One byte fills two characters. The second carries the byte's low two bits, so it is data and
    // only the last two characters are '='.
    EXPECT_EQ(one.substr(2), "==");
    EXPECT_NE(one[1], '=');

    // Two bytes, the first one NUL, give three data characters and a single '='.
    std::string two = Base64EncodeString(std::string("\x00\x80", 2));
    ASSERT_EQ(two.size(), 4u);
    EXPECT_EQ(two[3], '=');
    EXPECT_NE(two[2], '=');
}

TEST(Base64Encode, StreamWithEmbeddedNulsAndHighBytes) {
    // 100003 leaves a remainder of 1 mod 3, so the stream path also ends on a one-byte group. The
    // first byte is forced to NUL.
    std::string bytes = RandomBytes(100003, 7);
    bytes[0] = '\0';
    std::istringstream in(bytes);
    EXPECT_EQ(Base64EncodeStream(in), ReferenceEncode(bytes));
    EXPECT_EQ(static_cast<char>(in.get()), bytes[0]);  // left at position 0, readable
}

// A '=' in the third place means one byte. A '=' only in the fourth place means two. No '=' means
// three. Once the third place is '=', the fourth character is not consulted.
TEST(Base64Decode, PaddingDecidesTheByteCount) {
    struct Case {
        const char* text;
        std::string bytes;
    };
    const Case cases[] = {
        {"QUJD", "ABC"},
        {"QUI=", "AB"},
        {"QQ==", "A"},
        {"QQ=x", "A"},       // the third "=" alone decides
        {"QUJDQUI=", "ABCAB"},
        {"QQ==QUI=", "AAB"}, // padded groups inside the text still count as groups
    };
    for (const Case& c : cases) EXPECT_EQ(Decode(c.text), c.bytes) << c.text;
}

TEST(Base64Decode, ForeignCharactersCountAsZeroBits) {
    // Q=16, A=0, F=5, B=1: 0x400141 as three bytes.
    const std::string expected("\x40\x01\x41", 3);
    // Each text puts a different non-alphabet byte in the second place: '*', a space, a UTF-8 lead
    // byte and a newline. All of them must decode as if it were 'A', whose value is 0.
    for (const char* text : {"QAFB", "Q*FB", "Q FB", "Q\xc3" "FB", "Q\nFB"})
        EXPECT_EQ(Decode(text), expected) << text;
}

TEST(Base64Decode, LineEndsShiftLaterGroups) {
    const std::string bytes = "line one and more";
    std::string text = Base64EncodeString(bytes);
    // CRLF after 8 characters keeps the first two groups whole, so their 6 bytes survive. The two
    // extra characters shift every later group boundary by two.
    std::string broken = text.substr(0, 8) + "\r\n" + text.substr(8);
    std::string decoded = Decode(broken);
    EXPECT_EQ(decoded.substr(0, 6), bytes.substr(0, 6));
    // Line ends are not skipped: they take up group positions, so everything after them decodes
    // differently.
    EXPECT_NE(decoded, bytes);
}

// The group rule written out plainly, one group at a time, with the decoding
// table as described: 0..63 for the alphabet, everything else adds no bits.
std::string ReferenceDecodeWholeGroups(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    auto value = [](char c) -> unsigned {
        size_t p = alphabet.find(c);
        // Any character outside the alphabet, including '=', contributes value 0.
        return p == std::string::npos ? 0 : static_cast<unsigned>(p);
    };
    std::string out;
    // Only whole groups are read and a trailing 1 to 3 characters are ignored. The test below only
    // builds texts whose lengths are multiples of 4.
    for (size_t p = 0; p + 4 <= text.size(); p += 4) {
        unsigned v = value(text[p]) << 18 | value(text[p + 1]) << 12 | value(text[p + 2]) << 6 | value(text[p + 3]);
        const char bytes[3] = {static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
        // The byte count is 1 if the third character is '=', else 2 if the fourth is '=', else 3;
        // e.g. "QUI=" gives v = 16<<18 | 20<<12 | 8<<6 = 0x414200, which appends 0x41 and 0x42.
        out.append(bytes, text[p + 2] == '=' ? 1 : text[p + 3] == '=' ? 2 : 3);
    }
    return out;
}

TEST(Base64Decode, MatchesTheGroupRuleOnMixedTexts) {
    // Padding anywhere it is defined (third or fourth place of any group),
    // foreign characters and line ends, at many lengths so that every path
    // of the decoder meets every kind of group.
    const std::string pool = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/ *\r\n\x80\xff";
    std::mt19937 rng(2024);
    for (int round = 0; round < 2000; ++round) {
        // 0 to 39 groups, so the empty text and texts of up to 156 characters are tried.
        const size_t groups = rng() % 40;
        std::string text;
        for (size_t g = 0; g < groups; ++g) {
            for (int i = 0; i < 4; ++i) text += pool[rng() % pool.size()];
            // Three draws in eight pad the group just added: "==" at its end, '=' in the fourth
            // place, or '=' in the third place alone.
            switch (rng() % 8) {
                case 0: text[text.size() - 2] = '='; text.back() = '='; break;
                case 1: text.back() = '='; break;
                case 2: text[text.size() - 2] = '='; break;
                default: break;
            }
        }
        ASSERT_EQ(Decode(text), ReferenceDecodeWholeGroups(text)) << text;
    }
}

TEST(Base64Decode, UnpaddedRemainderFormsTheLastGroup) {
    // Unpadded tails: three leftover characters give 2 bytes, two give 1, and a single one gives
    // none.
    EXPECT_EQ(Decode("QUJDQUI"), "ABCAB");
    EXPECT_EQ(Decode("QUJDQQ"), "ABCA");
    EXPECT_EQ(Decode("QUJDQ"), "ABC");
    EXPECT_EQ(Decode(""), "");
}

TEST(Base64RoundTrip, EveryByteValue) {
    std::string all;
    for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
    // Cutting 0, 1 or 2 leading bytes gives lengths 256, 255 and 254, which leave remainders 1, 0
    // and 2 mod 3.
    for (size_t cut = 0; cut < 3; ++cut) {
        std::string bytes = all.substr(cut);
        EXPECT_EQ(Decode(Base64EncodeString(bytes)), bytes) << cut;
    }
}

TEST(Base64RoundTrip, LargeRandomPayload) {
    // 5 MiB plus 2 bytes leaves a remainder of 1 mod 3, so the large input also ends in a one-byte
    // group.
    const std::string bytes = RandomBytes((size_t{5} << 20) + 2, 42);
    const std::string text = Base64EncodeString(bytes);
    EXPECT_EQ(text, ReferenceEncode(bytes));
    EXPECT_EQ(Decode(text), bytes);
}

// Owns a unique file under /tmp and deletes it on destruction. The descriptor is wrapped in a FILE
// only when file() is first called.
class TempFile {
public:
    TempFile() {
        char name[] = "/tmp/qv_base64_XXXXXX";
        fd_ = mkstemp(name);
        path_ = name;
    }
    ~TempFile() {
        // fclose also closes the descriptor that fdopen took over, so close runs only when no FILE
        // was made.
        if (file_) std::fclose(file_);
        else if (fd_ >= 0) close(fd_);
        unlink(path_.c_str());
    }
    int fd() const { return fd_; }
    std::FILE* file() {
        // Wrapped once in write mode, so later calls return the same FILE.
        if (!file_ && fd_ >= 0) file_ = fdopen(fd_, "wb");
        return file_;
    }
    // Reads back through a new descriptor opened by path, so bytes still sitting in the FILE's
    // buffer are not seen.
    std::string Content() const {
        std::string out;
        int fd = open(path_.c_str(), O_RDONLY);
        char buf[65536];
        ssize_t n;
        while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
        close(fd);
        return out;
    }

private:
    int fd_ = -1;
    std::FILE* file_ = nullptr;
    std::string path_;
};

TEST(Base64DecodeToFile, WritesTheDecodedBytes) {
    // Larger than one internal slice, so slicing must keep the groups intact.
    const std::string bytes = RandomBytes((size_t{4} << 20) + 12345, 3);
    TempFile file;
    ASSERT_NE(file.file(), nullptr);
    Base64DecodeToFile(Base64EncodeString(bytes), file.file());
    EXPECT_EQ(file.Content(), bytes);
}

TEST(Base64DecodeToFile, SmallPaddedText) {
    TempFile file;
    ASSERT_NE(file.file(), nullptr);
    Base64DecodeToFile("Zm9vYmE=", file.file());
    EXPECT_EQ(file.Content(), "fooba");
}

TEST(Base64DecodeToFile, WriteFailureThrows) {
    // A stream opened for reading only, so any write to it fails at once.
    std::FILE* readOnly = std::fopen("/dev/null", "rb");
    ASSERT_NE(readOnly, nullptr);
    EXPECT_THROW(Base64DecodeToFile("Zm9v", readOnly), std::system_error);
    std::fclose(readOnly);
    // A device that takes nothing fails only when the buffer is flushed.
    std::FILE* full = std::fopen("/dev/full", "wb");
    ASSERT_NE(full, nullptr);
    // Both failure kinds must come out of the call as std::system_error.
    EXPECT_THROW(Base64DecodeToFile("Zm9v", full), std::system_error);
    std::fclose(full);
}

// Each case gives the text length, the width asked for and the width the output must actually use.
// The table expects 100 and 81 to become 84, while 80, 76 and 1 are kept.
TEST(WrapLines, CutsFullLinesWithCrLf) {
    struct Case {
        size_t length;
        int width;
        size_t lineWidth;  // the width actually used
    };
    const Case cases[] = {
        {76, 76, 76}, {77, 76, 76}, {75, 76, 76}, {0, 76, 76}, {200, 100, 84}, {168, 81, 84}, {160, 80, 80}, {7, 1, 1},
    };
    for (const Case& c : cases) {
        std::string text;
        // Repeating a to z makes a dropped or shifted character show when the lines are joined
        // again.
        for (size_t i = 0; i < c.length; ++i) text += static_cast<char>('a' + i % 26);
        const std::string out = WrapLines(text, c.width);
        // Every full line ends in CRLF and the rest has none; e.g. 200 characters at width 84 give
        // 2 full lines and 32 left over, so 2*86 + 32 = 204 bytes.
        const size_t full = c.length / c.lineWidth, rest = c.length % c.lineWidth;
        ASSERT_EQ(out.size(), full * (c.lineWidth + 2) + rest) << c.length << "/" << c.width;
        std::string rebuilt;
        for (size_t line = 0; line < full; ++line) {
            const size_t at = line * (c.lineWidth + 2);
            EXPECT_EQ(out.substr(at + c.lineWidth, 2), "\r\n") << c.length << "/" << c.width << " line " << line;
            rebuilt += out.substr(at, c.lineWidth);
        }
        rebuilt += out.substr(full * (c.lineWidth + 2));
        EXPECT_EQ(rebuilt, text);
    }
}

TEST(WrapLines, SeventySixEndsWithLineEndSeventySevenDoesNot) {
    const std::string s76(76, 'x');
    // A text exactly one line long still gets its CRLF, and a 77th character starts a line with
    // none.
    EXPECT_EQ(WrapLines(s76, 76), s76 + "\r\n");
    EXPECT_EQ(WrapLines(s76 + "y", 76), s76 + "\r\ny");
}

}  // namespace
}  // namespace qv
