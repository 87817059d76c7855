#pragma once
// Base64 (RFC 2045 alphabet, "=" padding) for carrying letters and signed
// attachments as text, and the fixed-width line breaking of MIME bodies.
#include <cstddef>
#include <cstdio>
#include <istream>
#include <string>
#include <string_view>

namespace qv {

// 4 x ceil(n / 3) characters, padded, no line breaks; empty for empty input.
std::string Base64EncodeString(std::string_view text);

// The same for the whole content of the stream, read from its start. The
// stream is left at position 0 (its error flags cleared).
std::string Base64EncodeStream(std::istream& stream);

// Decodes text in groups of four characters from its first character; a
// trailing remainder of one to three characters forms the last group.
// Characters outside the alphabet (line ends included) count as zero bits
// and do not resynchronise the groups, so callers pass one unbroken run.
// A group writes 1 byte when its third character is "=", 2 when its fourth
// is, otherwise 3; a short last group without "=" writes 0, 1 or 2 bytes for
// 1, 2 or 3 characters.
//
// The memory-stream form: stream is cleared and filled; returns its size.
size_t Base64DecodeToStream(std::string_view text, std::string& stream);

// The same into an open file, at its current position, in large writes, and
// flushed. Throws std::system_error when a write fails.
void Base64DecodeToFile(std::string_view text, std::FILE* file);

// Text cut into lines of width characters, each full line followed by CR LF,
// the remainder without a line end. A width above 80 becomes 84; a width
// below 1 leaves the text as it is.
std::string WrapLines(std::string_view text, int width);

}  // namespace qv
