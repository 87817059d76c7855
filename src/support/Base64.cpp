#include "support/Base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <system_error>
#include <vector>

namespace qv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every 12-bit value as its two output characters: one look-up per half group.
struct PairTable {
    std::array<std::array<char, 2>, 4096> pair{};
    constexpr PairTable() {
        for (int v = 0; v < 4096; ++v) pair[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
    }
};
constexpr PairTable kPairs;

// Character values pre-shifted into their place in a group's 24 bits. "A",
// "=" and every foreign character add no bits, exactly as the decoding table
// of 99s and 64 for "=" behaves.
struct DecodeTables {
    std::array<uint32_t, 256> t0{}, t1{}, t2{}, t3{};
    constexpr DecodeTables() {
        for (uint32_t v = 0; v < 64; ++v) {
            auto c = static_cast<unsigned char>(kAlphabet[v]);
            t0[c] = v << 18;
            t1[c] = v << 12;
            t2[c] = v << 6;
            t3[c] = v;
        }
    }
};
constexpr DecodeTables kDecode;

inline uint64_t LoadBigEndian64(const unsigned char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    return w;
}

inline void StoreBigEndian64(unsigned char* p, uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) w = __builtin_bswap64(w);
    std::memcpy(p, &w, 8);
}

inline char* EncodeTriple(uint32_t v, char* out) {
    std::memcpy(out, kPairs.pair[v >> 12].data(), 2);
    std::memcpy(out + 2, kPairs.pair[v & 0xFFF].data(), 2);
    return out + 4;
}

// Writes exactly 4 x ceil(n / 3) characters to out.
void EncodeInto(const unsigned char* in, size_t n, char* out) {
    // Six input bytes per step from one 8-byte load; the two extra bytes read
    // must exist, hence n >= 8.
    while (n >= 8) {
        uint64_t w = LoadBigEndian64(in);
        out = EncodeTriple(static_cast<uint32_t>(w >> 40), out);
        out = EncodeTriple(static_cast<uint32_t>(w >> 16) & 0xFFFFFF, out);
        in += 6;
        n -= 6;
    }
    while (n >= 3) {
        out = EncodeTriple((uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2], out);
        in += 3;
        n -= 3;
    }
    if (n == 1) {
        uint32_t v = uint32_t{in[0]} << 16;
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = '=';
        out[3] = '=';
    } else if (n == 2) {
        uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8);
        out[0] = kAlphabet[v >> 18];
        out[1] = kAlphabet[(v >> 12) & 63];
        out[2] = kAlphabet[(v >> 6) & 63];
        out[3] = '=';
    }
}

constexpr size_t EncodedSize(size_t n) { return (n + 2) / 3 * 4; }
// Room for every group's three bytes, the short last group included.
constexpr size_t DecodedBound(size_t n) { return (n + 3) / 4 * 3; }

inline uint32_t GroupBits(const unsigned char* s) {
    return kDecode.t0[s[0]] | kDecode.t1[s[1]] | kDecode.t2[s[2]] | kDecode.t3[s[3]];
}

// Groups known to hold no "=" in their third or fourth place: three bytes each.
unsigned char* DecodeFullGroups(const unsigned char* s, size_t groups, unsigned char* out) {
    // Two groups per step stored as one 8-byte write; the 2 surplus bytes land
    // where the third group's output goes, so that group must still be to come.
    while (groups >= 3) {
        uint64_t w = (uint64_t{GroupBits(s)} << 40) | (uint64_t{GroupBits(s + 4)} << 16);
        StoreBigEndian64(out, w);
        s += 8;
        out += 6;
        groups -= 2;
    }
    while (groups > 0) {
        uint32_t v = GroupBits(s);
        out[0] = static_cast<unsigned char>(v >> 16);
        out[1] = static_cast<unsigned char>(v >> 8);
        out[2] = static_cast<unsigned char>(v);
        s += 4;
        out += 3;
        --groups;
    }
    return out;
}

// One group of 1 to 4 characters that may hold "=" or end the text early.
unsigned char* DecodeOddGroup(const unsigned char* s, size_t len, unsigned char* out) {
    unsigned char g[4] = {'A', 'A', 'A', 'A'};  // missing characters add no bits
    std::memcpy(g, s, len);
    size_t count;
    if (len >= 3 && s[2] == '=') count = 1;
    else if (len == 4) count = s[3] == '=' ? 2 : 3;
    else count = len - 1;  // unpadded remainder: the whole bytes its bits carry
    uint32_t v = GroupBits(g);
    const unsigned char bytes[3] = {static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 8),
                                    static_cast<unsigned char>(v)};
    std::memcpy(out, bytes, count);
    return out + count;
}

// Decodes all of text into out (room for DecodedBound(text.size()) bytes);
// returns the number of bytes written.
size_t DecodeInto(std::string_view text, unsigned char* out) {
    const auto* s = reinterpret_cast<const unsigned char*>(text.data());
    const size_t n = text.size();
    unsigned char* o = out;
    size_t i = 0;
    while (i < n) {
        // "=" is rare (normally only at the very end), so every group before
        // the next one can take the fast path without looking.
        const void* eq = std::memchr(s + i, '=', n - i);
        const size_t e = eq ? static_cast<size_t>(static_cast<const unsigned char*>(eq) - s) : n;
        const size_t groups = (e - i) / 4;
        o = DecodeFullGroups(s + i, groups, o);
        i += groups * 4;
        if (i >= n) break;
        const size_t len = std::min<size_t>(4, n - i);
        o = DecodeOddGroup(s + i, len, o);
        i += len;
    }
    return static_cast<size_t>(o - out);
}

// Input slice per write to a file: 4 MiB of text, a whole number of groups.
constexpr size_t kFileSliceChars = size_t{4} << 20;

[[noreturn]] void ThrowWriteFailure() {
    throw std::system_error(errno != 0 ? errno : EIO, std::generic_category(), "Base64DecodeToFile");
}

void WriteAllOrThrow(std::FILE* file, const unsigned char* data, size_t size) {
    errno = 0;
    if (std::fwrite(data, 1, size, file) != size) ThrowWriteFailure();
}

// Piece size when reading a stream: a multiple of 3 so only the last piece pads.
constexpr size_t kStreamPiece = 3 * 65536;

}  // namespace

std::string Base64EncodeString(std::string_view text) {
    std::string out(EncodedSize(text.size()), '\0');
    EncodeInto(reinterpret_cast<const unsigned char*>(text.data()), text.size(), out.data());
    return out;
}

std::string Base64EncodeStream(std::istream& stream) {
    stream.clear();
    stream.seekg(0, std::ios::end);
    const std::streamoff end = stream.tellg();
    stream.seekg(0, std::ios::beg);
    std::string out;
    if (end < 0 || !stream) {
        // Not seekable: the size is unknown until the end has been read.
        stream.clear();
        std::string all{std::istreambuf_iterator<char>(stream), std::istreambuf_iterator<char>()};
        out = Base64EncodeString(all);
    } else {
        const auto size = static_cast<size_t>(end);
        out.resize(EncodedSize(size));
        std::vector<char> piece(std::min(size, kStreamPiece));
        size_t done = 0, written = 0;
        while (done < size) {
            stream.read(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), size - done)));
            const auto got = static_cast<size_t>(stream.gcount());
            if (got == 0) break;
            EncodeInto(reinterpret_cast<const unsigned char*>(piece.data()), got, out.data() + written);
            done += got;
            written += EncodedSize(got);
            if (got % 3 != 0) break;  // a short read is the end; its padding closes the text
        }
        out.resize(written);
    }
    stream.clear();
    stream.seekg(0, std::ios::beg);
    return out;
}

size_t Base64DecodeToStream(std::string_view text, std::string& stream) {
    stream.clear();
    stream.resize(DecodedBound(text.size()));
    const size_t size = DecodeInto(text, reinterpret_cast<unsigned char*>(stream.data()));
    stream.resize(size);
    return size;
}

void Base64DecodeToFile(std::string_view text, std::FILE* file) {
    if (text.empty()) return;
    const size_t sliceChars = std::min(text.size(), kFileSliceChars);
    std::vector<unsigned char> buffer(DecodedBound(sliceChars));
    // Slices are whole groups, so cutting the text changes no group's bounds.
    for (size_t at = 0; at < text.size(); at += kFileSliceChars) {
        const size_t size = DecodeInto(text.substr(at, kFileSliceChars), buffer.data());
        WriteAllOrThrow(file, buffer.data(), size);
    }
    errno = 0;
    if (std::fflush(file) != 0) ThrowWriteFailure();
}

std::string WrapLines(std::string_view text, int width) {
    if (width < 1) return std::string(text);
    if (width > 80) width = 84;
    const auto w = static_cast<size_t>(width);
    const size_t full = text.size() / w, rest = text.size() % w;
    std::string out(full * (w + 2) + rest, '\0');
    char* o = out.data();
    const char* s = text.data();
    for (size_t line = 0; line < full; ++line) {
        std::memcpy(o, s, w);
        o[w] = '\r';
        o[w + 1] = '\n';
        o += w + 2;
        s += w;
    }
    std::memcpy(o, s, rest);
    return out;
}

}  // namespace qv
