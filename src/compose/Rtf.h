#pragma once
// Our own RTF document engine: enough of RTF to find placeholders in the
// visible text of a letterhead, replace them without disturbing the rest of
// the document, write valid RTF back, and hand a paragraph/run model to the
// PDF renderer of paper copies. Texts are 8-bit (Windows-1252) bytes.
//
// Any input is accepted: text that is not RTF becomes a plain document,
// truncated files and stray braces are balanced, broken escapes dropped, so
// that what is written back is always RTF that readers take.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qv {

enum class RtfTokenKind : uint8_t {
    GroupOpen,   // {
    GroupClose,  // }
    Word,        // \name or \name-123, with the space that ends it when there is one
    Symbol,      // \ and one non-letter: \\ \{ \} \~ \* ...
    Hex,         // \'xx
    Text,        // a run of plain bytes
    Newline,     // CR and LF in the source: not part of the text
    BinData,     // the bytes of \binN
};

struct RtfToken {
    RtfTokenKind kind = RtfTokenKind::Text;
    bool hasParam = false;
    bool delimited = false;  // a Word that ends in its delimiting space
    int32_t param = 0;
    size_t begin = 0;  // where its bytes are in the document's store
    size_t length = 0;
    size_t nameLength = 0;  // Word: the letters after the backslash
};

// Splits bytes into tokens. Every byte belongs to one token, except broken
// escapes (a lone backslash at the end, \' without two hex digits), which
// are dropped. Offsets are `base` + position in `bytes`.
std::vector<RtfToken> TokenizeRtf(std::string_view bytes, size_t base = 0);

// True when the bytes start (after blanks and line ends) with "{\rtf".
bool LooksLikeRtf(std::string_view bytes);

// The value as RTF text: backslash and braces escaped, bytes from 0x80 as
// \'xx, CR LF (or a lone CR or LF) as \par, tabs as \tab; other control
// characters are dropped.
std::string EscapeRtfText(std::string_view value);

// Windows-1252 byte for a Unicode code point; '?' when it has none.
char UnicodeToWindows1252(int32_t codePoint);

struct RtfCharFormat {
    bool bold = false;
    bool italic = false;
    bool underline = false;
    int fontSize = 24;  // half-points
    int font = 0;       // index into the font table
};

struct RtfParaFormat {
    enum class Align { Left, Center, Right, Justify };
    Align align = Align::Left;
    int leftIndent = 0;  // twips
    int rightIndent = 0;
    int firstIndent = 0;
    int spaceBefore = 0;
    int spaceAfter = 0;
    bool borderBottom = false;
    int borderWidth = 0;  // twips; 0: a hairline
    int borderSpace = 0;
    bool pageBreakBefore = false;
    std::vector<int> tabStops;  // twips from the left margin
};

struct RtfRun {
    std::string text;  // 8-bit; '\t' a tab, '\n' a line break inside the paragraph
    RtfCharFormat format;
};

struct RtfParagraph {
    RtfParaFormat format;
    std::vector<RtfRun> runs;
    RtfCharFormat markFormat;  // the format at the paragraph mark (height of an empty line)
    bool pageBreakAfter = false;
};

struct RtfFont {
    int index = 0;
    std::string family;  // "roman", "swiss", "modern", ... (without the \f)
    std::string name;
};

// The document as laid out text: what a paper copy prints.
struct RtfLayout {
    std::vector<RtfFont> fonts;
    int defaultFont = 0;
    int defaultTab = 720;  // twips
    // Page size and margins in twips; 0 where the document sets none.
    int paperWidth = 0, paperHeight = 0;
    int marginLeft = 0, marginRight = 0, marginTop = 0, marginBottom = 0;
    std::vector<RtfParagraph> paragraphs;

    const RtfFont* FindFont(int index) const;
};

class RtfDocument {
   public:
    // An empty document.
    RtfDocument();
    // Parses any bytes; text that is not RTF becomes a plain document.
    explicit RtfDocument(std::string_view bytes);

    // False when the bytes given were taken as plain text.
    bool WasRtf() const { return wasRtf_; }

    // The text a reader shows: destinations such as the font table, the
    // style sheet, pictures and \* groups left out; \par as LF, \tab as TAB.
    const std::string& VisibleText() const;

    // First occurrence of needle in the visible text at or after `from`,
    // ignoring the letter case of A-Z. Positions are 0-based.
    std::optional<size_t> FindVisible(std::string_view needle, size_t from = 0) const;

    // Replaces `count` visible characters from `first` with the value
    // (8-bit text; CR/LF become paragraph breaks). The value takes the
    // formatting in force at the first replaced character; formatting codes
    // and group braces inside the range stay, so the text after the range
    // keeps its own formatting and the groups stay balanced.
    void ReplaceVisible(size_t first, size_t count, std::string_view value);

    // The document as RTF.
    std::string Serialize() const;

    RtfLayout Layout() const;

    size_t TokenCount() const { return tokens_.size(); }

   private:
    struct Piece {
        size_t token;
        size_t offset;  // bytes into the token (Text); 0 for whole tokens
        size_t length;  // bytes; the token's length for whole tokens
    };

    void Parse(std::string_view bytes);
    void Normalize();
    void BuildVisible() const;
    std::string_view Bytes(const RtfToken& t) const { return std::string_view(store_).substr(t.begin, t.length); }
    std::string_view Name(const RtfToken& t) const {
        return std::string_view(store_).substr(t.begin + 1, t.nameLength);
    }

    std::string store_;  // source bytes, then every inserted value; tokens point into it
    std::vector<RtfToken> tokens_;
    bool wasRtf_ = true;

    mutable bool visibleValid_ = false;
    mutable std::string visible_;
    mutable std::vector<Piece> pieces_;     // visible characters and the fall-back bytes they own
    mutable std::vector<size_t> visIndex_;  // visible character -> its piece
};

}  // namespace qv
