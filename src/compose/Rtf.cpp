/*
 * Turns a letterhead, either RTF or plain text wrapped in a minimal RTF header, into a token list
 * over one growing byte store, and keeps that list a single balanced group. From the tokens it
 * derives a cached visible-text view, which supports case-insensitive search and replacement of
 * visible characters, a serialization back to RTF, and a paragraph-and-run layout with fonts.
 * Tokens hold only offsets into store_. New bytes, such as repaired \bin words, closing braces and
 * replacement text, are appended to the store and never overwrite old ones. Parse always runs
 * Normalize, and every change clears visibleValid_ so the view is rebuilt on next use.
 */
#include "compose/Rtf.h"

#include <algorithm>
#include <iterator>
#include <cstring>

namespace qv {
namespace {

// What a plain-text letterhead is wrapped in: Arial 10 pt, like the default template's body.
constexpr const char* kPlainHeader =
    "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss\\fcharset0 Arial;}}\\pard\\f0\\fs20 ";

// Plain ASCII tests that ignore the locale, so no byte of 0x80 or above ever counts as a letter or
// a digit.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
// Returns -1 for a non-hex byte; the tokenizer only makes Hex tokens whose two digits pass this
// test, so later readers can add the two values unchecked.
int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Groups whose content a reader never shows. They are recognised by the
// control word that opens the group, like \* groups.
bool IsHiddenDestination(std::string_view name) {
    // clang-format off
    static constexpr std::string_view kNames[] = {
        "fonttbl", "colortbl", "stylesheet", "info", "generator", "revtbl", "rsidtbl", "filetbl", "xmlnstbl",
        "listtable", "listoverridetable", "latentstyles", "themedata", "colorschememapping", "datastore",
        "pgdsctbl", "userprops", "mmathPr",
        "pict", "nonshppict", "object", "objdata", "shp", "shpgrp", "shpinst", "do",
        "header", "headerl", "headerr", "headerf", "footer", "footerl", "footerr", "footerf", "footnote",
        "annotation", "atnid", "atnauthor", "fldinst", "bkmkstart", "bkmkend", "xe", "tc", "txe"};
    // clang-format on
    return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// The character a control word stands for in the text; 0 when it stands for none.
char WordCharacter(std::string_view name) {
    // The values returned are Windows-1252 bytes, matching what UnicodeToWindows1252 gives for the
    // same punctuation; for example U+2014 maps to 0x97, as \emdash does.
    if (name == "par" || name == "line" || name == "row" || name == "sect" || name == "page") return '\n';
    if (name == "tab" || name == "cell") return '\t';
    if (name == "emdash") return '\x97';
    if (name == "endash") return '\x96';
    if (name == "bullet") return '\x95';
    if (name == "lquote") return '\x91';
    if (name == "rquote") return '\x92';
    if (name == "ldblquote") return '\x93';
    if (name == "rdblquote") return '\x94';
    if (name == "emspace" || name == "enspace" || name == "qmspace") return ' ';
    return 0;
}

// The character a control symbol stands for; 0 when it stands for none.
char SymbolCharacter(unsigned char c) {
    // A backslash before a line end counts as a paragraph break, \~ becomes a no-break space and
    // \_ a plain hyphen.
    switch (c) {
        case '\\':
        case '{':
        case '}':
            return static_cast<char>(c);
        case '~':
            return '\xA0';
        case '_':
            return '-';
        case '\r':
        case '\n':
            return '\n';
        default:
            return 0;
    }
}

// The tokenizer stops growing a parameter once it reaches 2^40, so the 64-bit value cannot
// overflow and is only folded into the int32 range here; "\fs99999999999" gives INT32_MAX.
int32_t ClampParam(int64_t v) {
    if (v > INT32_MAX) return INT32_MAX;
    if (v < INT32_MIN) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// \uN carries a signed 16-bit number for code points above 32767.
int32_t UnicodeParam(int32_t param) { return param < 0 ? param + 65536 : param; }

// How many fall-back characters follow \uN; a hostile \uc must not hide the rest of the letter.
constexpr int kMaxFallback = 16;

}  // namespace

// Leading blanks, tabs and line ends are skipped. The "{\rtf" test is case-sensitive, and empty
// input is not RTF.
bool LooksLikeRtf(std::string_view bytes) {
    size_t i = 0;
    while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t' || bytes[i] == '\r' || bytes[i] == '\n')) ++i;
    return bytes.substr(i, 5) == "{\\rtf";
}

// Offsets are shifted by base so they index the whole store even when s is only part of it. A run
// of CR and LF bytes becomes one Newline token, and every other byte lands in some token except a
// dropped broken escape and a lone trailing backslash.
std::vector<RtfToken> TokenizeRtf(std::string_view s, size_t base) {
    std::vector<RtfToken> out;
    const size_t n = s.size();
    auto push = [&](RtfTokenKind kind, size_t begin, size_t length) -> RtfToken& {
        RtfToken t;
        t.kind = kind;
        t.begin = base + begin;
        t.length = length;
        out.push_back(t);
        return out.back();
    };
    size_t i = 0;
    while (i < n) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '{') {
            push(RtfTokenKind::GroupOpen, i, 1);
            ++i;
        } else if (c == '}') {
            push(RtfTokenKind::GroupClose, i, 1);
            ++i;
        } else if (c == '\r' || c == '\n') {
            size_t j = i;
            while (j < n && (s[j] == '\r' || s[j] == '\n')) ++j;
            push(RtfTokenKind::Newline, i, j - i);
            i = j;
        } else if (c == '\\') {
            // A backslash as the very last byte is dropped and ends the scan.
            if (i + 1 >= n) break;  // a lone backslash at the end
            const unsigned char d = static_cast<unsigned char>(s[i + 1]);
            if (IsLetter(d)) {
                size_t j = i + 1;
                while (j < n && IsLetter(static_cast<unsigned char>(s[j]))) ++j;
                const size_t nameLength = j - i - 1;
                bool negative = false, hasParam = false;
                int64_t value = 0;
                size_t k = j;
                // A minus sign counts only when a digit follows it; in "\li-x" the word has no
                // parameter and "-x" becomes text.
                if (k + 1 < n && s[k] == '-' && IsDigit(static_cast<unsigned char>(s[k + 1]))) {
                    negative = true;
                    ++k;
                }
                if (k < n && IsDigit(static_cast<unsigned char>(s[k]))) {
                    hasParam = true;
                    while (k < n && IsDigit(static_cast<unsigned char>(s[k]))) {
                        if (value < (int64_t{1} << 40)) value = value * 10 + (s[k] - '0');
                        ++k;
                    }
                    j = k;
                }
                bool delimited = false;
                // One space after a control word is its delimiter and belongs to the word token,
                // not to the text that follows.
                if (j < n && s[j] == ' ') {
                    delimited = true;
                    ++j;
                }
                RtfToken& w = push(RtfTokenKind::Word, i, j - i);
                w.nameLength = nameLength;
                w.hasParam = hasParam;
                w.delimited = delimited;
                w.param = ClampParam(negative ? -value : value);
                // The next N bytes after \binN are raw data, braces and backslashes included, and
                // are clipped to what is left. For example "\bin5 ab" at the end of input yields a
                // 2-byte BinData token.
                const bool binary = s.substr(i + 1, nameLength) == "bin" && hasParam && w.param > 0;
                const size_t declared = binary ? static_cast<size_t>(w.param) : 0;
                i = j;
                if (binary) {
                    const size_t length = std::min(declared, n - i);
                    if (length > 0) push(RtfTokenKind::BinData, i, length);
                    i += length;
                }
            } else if (d == '\'') {
                // A hex escape needs two hex digits after the quote.
                if (i + 3 < n && HexValue(static_cast<unsigned char>(s[i + 2])) >= 0 &&
                    HexValue(static_cast<unsigned char>(s[i + 3])) >= 0) {
                    push(RtfTokenKind::Hex, i, 4);
                    i += 4;
                } else {
                    // For "\'g" the backslash and quote vanish and "g" is read on the next pass as
                    // text.
                    i += 2;  // a broken escape: dropped
                }
            } else {
                // Any other byte after a backslash forms a 2-byte symbol, such as \*, \~ or \{.
                push(RtfTokenKind::Symbol, i, 2);
                i += 2;
            }
        } else {
            size_t j = i;
            while (j < n && s[j] != '\\' && s[j] != '{' && s[j] != '}' && s[j] != '\r' && s[j] != '\n') ++j;
            push(RtfTokenKind::Text, i, j - i);
            i = j;
        }
    }
    return out;
}

// A CR LF pair becomes one \par, and a lone CR or LF becomes one \par each. Bytes of 0x80 and up
// become \'hh in lowercase hex, so 0xE9 becomes "\'e9". Other control bytes and DEL are dropped.
std::string EscapeRtfText(std::string_view value) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + value.size() / 8);
    for (size_t i = 0; i < value.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(value[i]);
        if (c == '\r') {
            out += "\\par ";
            if (i + 1 < value.size() && value[i + 1] == '\n') ++i;
        } else if (c == '\n') {
            out += "\\par ";
        } else if (c == '\t') {
            out += "\\tab ";
        } else if (c == '\\' || c == '{' || c == '}') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7F) {
            // control characters have no place in a letter
        } else if (c >= 0x80) {
            out += "\\'";
            out += kHex[c >> 4];
            out += kHex[c & 15];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// ASCII and 0xA0 to 0xFF pass through as the same byte. Code points 0x80 to 0x9F do not, since
// those bytes mean other characters in Windows-1252. The table maps those characters to their
// bytes, and anything else becomes '?'.
char UnicodeToWindows1252(int32_t cp) {
    if (cp >= 0 && cp < 0x80) return static_cast<char>(cp);
    if (cp >= 0xA0 && cp <= 0xFF) return static_cast<char>(cp);
    struct Map {
        int32_t cp;
        unsigned char byte;
    };
    static constexpr Map kSpecial[] = {
        {0x20AC, 0x80}, {0x201A, 0x82}, {0x0192, 0x83}, {0x201E, 0x84}, {0x2026, 0x85}, {0x2020, 0x86}, {0x2021, 0x87},
        {0x02C6, 0x88}, {0x2030, 0x89}, {0x0160, 0x8A}, {0x2039, 0x8B}, {0x0152, 0x8C}, {0x017D, 0x8E}, {0x2018, 0x91},
        {0x2019, 0x92}, {0x201C, 0x93}, {0x201D, 0x94}, {0x2022, 0x95}, {0x2013, 0x96}, {0x2014, 0x97}, {0x02DC, 0x98},
        {0x2122, 0x99}, {0x0161, 0x9A}, {0x203A, 0x9B}, {0x0153, 0x9C}, {0x017E, 0x9E}, {0x0178, 0x9F}};
    for (const auto& m : kSpecial)
        if (m.cp == cp) return static_cast<char>(m.byte);
    return '?';
}

// Linear search; with duplicate indices the first entry wins, and nullptr means the index is not
// in the font table.
const RtfFont* RtfLayout::FindFont(int index) const {
    for (const auto& f : fonts)
        if (f.index == index) return &f;
    return nullptr;
}

// An empty input is not RTF, so it becomes the plain header plus "}", a valid one-group document.
RtfDocument::RtfDocument() { Parse({}); }

RtfDocument::RtfDocument(std::string_view bytes) { Parse(bytes); }

void RtfDocument::Parse(std::string_view bytes) {
    if (LooksLikeRtf(bytes)) {
        wasRtf_ = true;
        // The whole input is kept, but tokenizing starts at the first brace with that offset as
        // base. Leading blanks stay in the store, are never tokenized and so never serialized.
        store_.assign(bytes);
        const size_t start = store_.find('{');
        tokens_ = TokenizeRtf(std::string_view(store_).substr(start), start);
    } else {
        wasRtf_ = false;
        store_ = kPlainHeader + EscapeRtfText(bytes) + "}";
        tokens_ = TokenizeRtf(store_);
    }
    // Must run after every tokenization: later code relies on one outer group and on BinData
    // lengths agreeing with their \bin words.
    Normalize();
}

// Makes the token list one balanced group: closing braces that close
// nothing and whatever follows the document's group but line ends are dropped, missing
// closing braces are added, and a \binN whose data was cut short is told
// the length it really has (a reader would otherwise swallow our braces).
void RtfDocument::Normalize() {
    std::vector<RtfToken> out;
    out.reserve(tokens_.size() + 4);
    int depth = 0;
    // Set once the outermost group closes; from then on only Newline tokens are kept.
    bool closed = false;
    for (size_t i = 0; i < tokens_.size(); ++i) {
        RtfToken t = tokens_[i];
        if (closed) {
            // After the document's group only its line ends stay.
            if (t.kind == RtfTokenKind::Newline) out.push_back(t);
            continue;
        }
        if (t.kind == RtfTokenKind::GroupClose) {
            // A closing brace at depth 0 would close nothing and is skipped.
            if (depth == 0) continue;
            out.push_back(t);
            if (--depth == 0) closed = true;
            continue;
        }
        // Anything before the first opening brace is dropped.
        if (depth == 0 && t.kind != RtfTokenKind::GroupOpen) continue;
        if (t.kind == RtfTokenKind::GroupOpen) ++depth;
        // The corrected word is appended to the store rather than written over the input, so other
        // tokens' offsets stay valid. For example "\bin100" followed by only 30 bytes becomes
        // "\bin30 ", and a negative count, which gets no data, becomes "\bin0 ".
        if (t.kind == RtfTokenKind::Word && Name(t) == "bin" && t.hasParam) {
            const bool hasData = i + 1 < tokens_.size() && tokens_[i + 1].kind == RtfTokenKind::BinData;
            const size_t actual = hasData ? tokens_[i + 1].length : 0;
            if (t.param < 0 || static_cast<size_t>(t.param) != actual) {
                const std::string fixed = "\\bin" + std::to_string(actual) + " ";
                t.begin = store_.size();
                t.length = fixed.size();
                t.param = static_cast<int32_t>(actual);
                t.delimited = true;
                store_ += fixed;
            }
        }
        out.push_back(t);
    }
    // Missing closing braces are appended to the store, one token per brace.
    if (depth > 0) {
        const size_t at = store_.size();
        store_.append(static_cast<size_t>(depth), '}');
        for (int d = 0; d < depth; ++d) {
            RtfToken close;
            close.kind = RtfTokenKind::GroupClose;
            close.begin = at + static_cast<size_t>(d);
            close.length = 1;
            out.push_back(close);
        }
    }
    if (out.empty()) {  // cannot happen for RTF input, but keeps the invariant obvious
        store_ += "{}";
        RtfToken open, close;
        open.kind = RtfTokenKind::GroupOpen;
        open.begin = store_.size() - 2;
        open.length = 1;
        close.kind = RtfTokenKind::GroupClose;
        close.begin = store_.size() - 1;
        close.length = 1;
        out = {open, close};
    }
    tokens_ = std::move(out);
    // The token list changed, so the cached view must be rebuilt.
    visibleValid_ = false;
}

void RtfDocument::BuildVisible() const {
    if (visibleValid_) return;
    visible_.clear();
    pieces_.clear();
    visIndex_.clear();
    struct State {
        bool hidden = false;
        int uc = 1;
    };
    std::vector<State> stack;
    State cur;
    bool groupStart = false;
    // Reset at every brace, so fall-back counting never crosses a group boundary.
    int skip = 0;  // fall-back characters of the last \uN still to pass over
    auto visible = [&](size_t token, size_t offset, size_t length, char c) {
        pieces_.push_back({token, offset, length});
        visIndex_.push_back(pieces_.size() - 1);
        visible_ += c;
    };
    auto fallback = [&](size_t token, size_t offset, size_t length) {
        pieces_.push_back({token, offset, length});
        --skip;
    };
    for (size_t i = 0; i < tokens_.size(); ++i) {
        const RtfToken& t = tokens_[i];
        switch (t.kind) {
            case RtfTokenKind::GroupOpen:
                stack.push_back(cur);
                groupStart = true;
                skip = 0;
                continue;
            case RtfTokenKind::GroupClose:
                if (!stack.empty()) {
                    cur = stack.back();
                    stack.pop_back();
                }
                groupStart = false;
                skip = 0;
                continue;
            case RtfTokenKind::Newline:
                continue;
            default:
                break;
        }
        // Taken before the hidden check, so a hidden token still ends the group's first position.
        const bool first = groupStart;
        groupStart = false;
        if (cur.hidden) continue;
        const std::string_view bytes = Bytes(t);
        switch (t.kind) {
            case RtfTokenKind::Symbol: {
                const unsigned char c = static_cast<unsigned char>(bytes[1]);
                // \* hides the group only as its first token; elsewhere SymbolCharacter returns 0
                // and nothing shows.
                if (c == '*' && first) {
                    cur.hidden = true;
                } else if (skip > 0) {
                    fallback(i, 0, t.length);
                } else if (char v = SymbolCharacter(c)) {
                    visible(i, 0, t.length, v);
                }
                break;
            }
            case RtfTokenKind::Hex:
                if (skip > 0)
                    fallback(i, 0, t.length);
                else
                    visible(i, 0, t.length,
                            static_cast<char>(HexValue(static_cast<unsigned char>(bytes[2])) * 16 +
                                              HexValue(static_cast<unsigned char>(bytes[3]))));
                break;
            case RtfTokenKind::Text:
                for (size_t o = 0; o < bytes.size(); ++o) {
                    const unsigned char c = static_cast<unsigned char>(bytes[o]);
                    // Fall-back is counted per byte of text. Control bytes other than tab show
                    // nothing and take no piece.
                    if (skip > 0)
                        fallback(i, o, 1);
                    else if (c >= 0x20 || c == '\t')
                        visible(i, o, 1, static_cast<char>(c));
                }
                break;
            case RtfTokenKind::Word: {
                const std::string_view name = Name(t);
                if (first && IsHiddenDestination(name)) {
                    cur.hidden = true;
                } else if (name == "uc") {
                    // The fall-back count is part of the group state, clamped to 0 to 16, and
                    // restored when the group closes.
                    cur.uc = std::clamp<int>(t.param, 0, kMaxFallback);
                } else if (name == "u" && t.hasParam) {
                    skip = 0;
                    visible(i, 0, t.length, UnicodeToWindows1252(UnicodeParam(t.param)));
                    skip = cur.uc;
                } else if (skip > 0) {
                    fallback(i, 0, t.length);
                } else if (char v = WordCharacter(name)) {
                    visible(i, 0, t.length, v);
                }
                break;
            }
            default:
                break;
        }
    }
    visibleValid_ = true;
}

const std::string& RtfDocument::VisibleText() const {
    BuildVisible();
    return visible_;
}

// Case folding covers ASCII letters only. A from past the last possible start returns nullopt, and
// results are offsets into VisibleText.
std::optional<size_t> RtfDocument::FindVisible(std::string_view needle, size_t from) const {
    BuildVisible();
    if (needle.empty() || visible_.size() < needle.size()) return std::nullopt;
    auto lower = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; };
    const size_t last = visible_.size() - needle.size();
    for (size_t i = from; i <= last; ++i) {
        size_t k = 0;
        while (k < needle.size() &&
               lower(static_cast<unsigned char>(visible_[i + k])) == lower(static_cast<unsigned char>(needle[k])))
            ++k;
        if (k == needle.size()) return i;
    }
    return std::nullopt;
}

// A first beyond the text does nothing, and count is cut to what remains. The escaped value is
// appended to the store and tokenized at its own offset, so its tokens point at the new bytes.
void RtfDocument::ReplaceVisible(size_t first, size_t count, std::string_view value) {
    BuildVisible();
    const size_t size = visible_.size();
    if (first > size) return;
    count = std::min(count, size - first);

    const std::string escaped = EscapeRtfText(value);
    const size_t valueBase = store_.size();
    store_ += escaped;
    const std::vector<RtfToken> valueTokens = TokenizeRtf(escaped, valueBase);

    // Where the value goes: before the first replaced character, so that it
    // takes the formatting in force there. At the very end: before the
    // document's closing brace.
    size_t insToken, insOffset = 0;
    if (first < size) {
        const Piece& p = pieces_[visIndex_[first]];
        insToken = p.token;
        // Inside a text token the value goes at the character's byte offset; any other token has
        // the value placed before the whole token.
        insOffset = tokens_[p.token].kind == RtfTokenKind::Text ? p.offset : 0;
    } else {
        insToken = tokens_.size() - 1;
    }
    // The pieces to remove: the characters and the fall-back bytes they own.
    const size_t delBegin = count == 0 ? 0 : visIndex_[first];
    const size_t delEnd = count == 0 ? 0 : (first + count < size ? visIndex_[first + count] : pieces_.size());

    std::vector<RtfToken> out;
    out.reserve(tokens_.size() + valueTokens.size() + 2);
    auto emitValue = [&] { out.insert(out.end(), valueTokens.begin(), valueTokens.end()); };
    size_t d = delBegin;
    for (size_t i = 0; i < tokens_.size(); ++i) {
        const RtfToken& t = tokens_[i];
        const bool insertHere = i == insToken;
        // A piece of a non-text token covers the whole token, so the token is dropped when any of
        // its pieces falls in the range.
        if (t.kind != RtfTokenKind::Text) {
            bool deleted = false;
            while (d < delEnd && pieces_[d].token == i) {
                deleted = true;
                ++d;
            }
            if (insertHere) emitValue();
            if (!deleted) out.push_back(t);
            continue;
        }
        // Text tokens are cut into kept slices around deleted bytes. For "Dear NAME," with first
        // on N and count 4, the slices are "Dear ", then the value, then ",".
        auto keep = [&](size_t a, size_t b) {
            if (b <= a) return;
            RtfToken part = t;
            part.begin = t.begin + a;
            part.length = b - a;
            out.push_back(part);
        };
        size_t cursor = 0;
        bool inserted = !insertHere;
        while (d < delEnd && pieces_[d].token == i) {
            const size_t a = pieces_[d].offset;
            // The value goes in once, ahead of the first deleted byte at or after the insertion
            // offset; cursor is raised so no byte is kept twice.
            if (!inserted && insOffset <= a) {
                keep(cursor, insOffset);
                emitValue();
                cursor = std::max(cursor, insOffset);
                inserted = true;
            }
            keep(cursor, a);
            cursor = a + pieces_[d].length;
            ++d;
        }
        // Covers tokens where nothing is deleted, such as a pure insertion with count 0.
        if (!inserted) {
            keep(cursor, insOffset);
            emitValue();
            cursor = std::max(cursor, insOffset);
        }
        keep(cursor, t.length);
    }
    tokens_ = std::move(out);
    // pieces_ and visIndex_ now refer to old token indices, so the view must be rebuilt before
    // use.
    visibleValid_ = false;
}

// Concatenates store slices in token order. Bytes that no token references, such as replaced text
// or leading blanks, are left out.
std::string RtfDocument::Serialize() const {
    std::string out;
    out.reserve(store_.size() + 64);
    const RtfToken* prev = nullptr;
    for (const RtfToken& t : tokens_) {
        // A control word that ended without its space must not run into the
        // text that now follows it ("\b" + "0 apples" is not "\b0 apples").
        // Where the two stood side by side in the letterhead they still read as they did.
        if (prev && prev->kind == RtfTokenKind::Word && !prev->delimited && t.kind == RtfTokenKind::Text &&
            prev->begin + prev->length != t.begin)
            out += ' ';
        out.append(store_, t.begin, t.length);
        prev = &t;
    }
    return out;
}

// Walks the tokens with the same group stack as BuildVisible, carrying character and paragraph
// formatting in the group state. Visible characters become runs within paragraphs. The font table
// is read even though its group is hidden.
RtfLayout RtfDocument::Layout() const {
    RtfLayout layout;
    struct State {
        RtfCharFormat ch;
        RtfParaFormat para;
        bool hidden = false;
        bool fontTable = false;
        int uc = 1;
    };
    std::vector<State> stack;
    State cur;
    bool groupStart = false;
    int skip = 0;
    RtfParagraph para;
    RtfFont pendingFont;
    bool fontPending = false;

    // A new run starts only when bold, italic, underline, size or font differ from the last run,
    // so "a\b b" gives two runs.
    auto addChar = [&](char c) {
        if (para.runs.empty()) {
            para.runs.push_back({{}, cur.ch});
        } else {
            const RtfCharFormat& f = para.runs.back().format;
            if (f.bold != cur.ch.bold || f.italic != cur.ch.italic || f.underline != cur.ch.underline ||
                f.fontSize != cur.ch.fontSize || f.font != cur.ch.font)
                para.runs.push_back({{}, cur.ch});
        }
        para.runs.back().text += c;
    };
    // Paragraph properties are taken as they stand at the break, the way RTF applies them, and tab
    // stops are sorted. markFormat records the character format at the paragraph mark.
    auto endParagraph = [&](bool pageBreak) {
        para.format = cur.para;
        std::sort(para.format.tabStops.begin(), para.format.tabStops.end());
        para.markFormat = cur.ch;
        para.pageBreakAfter = pageBreak;
        layout.paragraphs.push_back(std::move(para));
        para = RtfParagraph{};
    };
    // Trims spaces from the collected name. It is called at ';', at the next \f word, and when a
    // group inside the font table closes without a ';'.
    auto finishFont = [&] {
        if (!fontPending) return;
        size_t b = pendingFont.name.find_first_not_of(' ');
        size_t e = pendingFont.name.find_last_not_of(' ');
        pendingFont.name = b == std::string::npos ? std::string() : pendingFont.name.substr(b, e - b + 1);
        layout.fonts.push_back(pendingFont);
        fontPending = false;
    };
    auto onOff = [](const RtfToken& t) { return !t.hasParam || t.param != 0; };

    for (size_t i = 0; i < tokens_.size(); ++i) {
        const RtfToken& t = tokens_[i];
        if (t.kind == RtfTokenKind::GroupOpen) {
            stack.push_back(cur);
            groupStart = true;
            skip = 0;
            continue;
        }
        if (t.kind == RtfTokenKind::GroupClose) {
            // A font entry in its own group, such as "{\f0 Arial}", is finished when that group
            // closes.
            if (cur.fontTable) finishFont();
            if (!stack.empty()) {
                cur = stack.back();
                stack.pop_back();
            }
            groupStart = false;
            skip = 0;
            continue;
        }
        if (t.kind == RtfTokenKind::Newline) continue;
        const bool first = groupStart;
        groupStart = false;
        const std::string_view bytes = Bytes(t);

        // A \* group is hidden and never read as a font table, even when it sits inside one.
        if (t.kind == RtfTokenKind::Symbol && bytes[1] == '*' && first) {
            cur.hidden = true;
            cur.fontTable = false;
            continue;
        }
        if (t.kind == RtfTokenKind::Word && first && IsHiddenDestination(Name(t))) {
            cur.hidden = true;
            // The font table is hidden yet marked, so its tokens reach the font parsing below
            // before the hidden check. Nested entry groups inherit the mark through the stack.
            cur.fontTable = Name(t) == "fonttbl";
            continue;
        }
        if (cur.fontTable) {
            if (t.kind == RtfTokenKind::Word) {
                const std::string_view name = Name(t);
                if (name == "f" && t.hasParam) {
                    finishFont();
                    pendingFont = RtfFont{t.param, {}, {}};
                    fontPending = true;
                } else if (fontPending && name.size() > 1 && name[0] == 'f' &&
                           (name == "froman" || name == "fswiss" || name == "fmodern" || name == "fscript" ||
                            name == "fdecor" || name == "ftech" || name == "fnil" || name == "fbidi")) {
                    // The family word is stored without its leading f, so \fswiss gives "swiss".
                    pendingFont.family = std::string(name.substr(1));
                }
            } else if (t.kind == RtfTokenKind::Text && fontPending) {
                for (char c : bytes) {
                    if (c == ';')
                        finishFont();
                    else if (fontPending)
                        pendingFont.name += c;
                }
            }
            continue;
        }
        if (cur.hidden) continue;

        switch (t.kind) {
            case RtfTokenKind::Text:
                for (char c : bytes) {
                    // As in BuildVisible, each text byte uses up one fall-back character.
                    if (skip > 0) {
                        --skip;
                        continue;
                    }
                    const unsigned char u = static_cast<unsigned char>(c);
                    if (u >= 0x20 || c == '\t') addChar(c);
                }
                break;
            case RtfTokenKind::Hex:
                if (skip > 0) {
                    --skip;
                    break;
                }
                addChar(static_cast<char>(HexValue(static_cast<unsigned char>(bytes[2])) * 16 +
                                          HexValue(static_cast<unsigned char>(bytes[3]))));
                break;
            case RtfTokenKind::Symbol: {
                if (skip > 0) {
                    --skip;
                    break;
                }
                const unsigned char c = static_cast<unsigned char>(bytes[1]);
                // A backslash before a line end ends the paragraph here instead of adding a
                // character.
                if (c == '\r' || c == '\n')
                    endParagraph(false);
                else if (char v = SymbolCharacter(c))
                    addChar(v);
                break;
            }
            case RtfTokenKind::Word: {
                const std::string_view name = Name(t);
                const int p = t.param;
                if (name == "u" && t.hasParam) {
                    addChar(UnicodeToWindows1252(UnicodeParam(p)));
                    skip = cur.uc;
                    break;
                }
                if (name == "uc") {
                    cur.uc = std::clamp(p, 0, kMaxFallback);
                    break;
                }
                if (skip > 0) {
                    --skip;
                    break;
                }
                // \par, \sect and \row end a paragraph; \page also marks a page break after it.
                if (name == "par" || name == "sect" || name == "row") {
                    endParagraph(false);
                } else if (name == "page") {
                    endParagraph(true);
                } else if (name == "line") {
                    // \line stays inside the paragraph as a newline character.
                    addChar('\n');
                } else if (name == "tab" || name == "cell") {
                    addChar('\t');
                } else if (char v = WordCharacter(name)) {
                    addChar(v);
                } else if (name == "pard") {
                    cur.para = RtfParaFormat{};
                } else if (name == "plain") {
                    cur.ch = RtfCharFormat{};
                    // \plain resets character formatting to the default font set by \deff.
                    cur.ch.font = layout.defaultFont;
                } else if (name == "b") {
                    cur.ch.bold = onOff(t);
                } else if (name == "i") {
                    cur.ch.italic = onOff(t);
                } else if (name == "ulnone") {
                    cur.ch.underline = false;
                } else if (name.substr(0, 2) == "ul" && name != "ulc") {
                    cur.ch.underline = onOff(t);
                } else if (name == "fs") {
                    // Font size is in half-points. A missing or non-positive value gives 24, which
                    // is 12 pt, and the maximum is 3276.
                    cur.ch.fontSize = t.hasParam && p > 0 ? std::min(p, 3276) : 24;
                } else if (name == "f" && t.hasParam) {
                    cur.ch.font = p;
                } else if (name == "ql") {
                    cur.para.align = RtfParaFormat::Align::Left;
                } else if (name == "qc") {
                    cur.para.align = RtfParaFormat::Align::Center;
                } else if (name == "qr") {
                    cur.para.align = RtfParaFormat::Align::Right;
                } else if (name == "qj") {
                    cur.para.align = RtfParaFormat::Align::Justify;
                } else if (name == "li") {
                    cur.para.leftIndent = p;
                } else if (name == "ri") {
                    cur.para.rightIndent = p;
                } else if (name == "fi") {
                    cur.para.firstIndent = p;
                } else if (name == "sb") {
                    cur.para.spaceBefore = std::max(0, p);
                } else if (name == "sa") {
                    cur.para.spaceAfter = std::max(0, p);
                } else if (name == "tx" && t.hasParam) {
                    // At most 64 tab stops are kept per paragraph; \pard clears them with the rest
                    // of the paragraph format.
                    if (cur.para.tabStops.size() < 64) cur.para.tabStops.push_back(p);
                } else if (name == "brdrb") {
                    cur.para.borderBottom = true;
                } else if (name == "brdrw") {
                    // Clamped to 0 to 1440 twips, which is at most one inch.
                    cur.para.borderWidth = std::clamp(p, 0, 1440);
                } else if (name == "brsp") {
                    cur.para.borderSpace = std::clamp(p, 0, 1440);
                } else if (name == "pagebb") {
                    cur.para.pageBreakBefore = onOff(t);
                } else if (name == "deff" && t.hasParam) {
                    // \deff sets both the layout's default font and the current one, so text
                    // before any \f uses it.
                    layout.defaultFont = p;
                    cur.ch.font = p;
                } else if (name == "deftab" && t.hasParam && p > 0) {
                    layout.defaultTab = p;
                } else if (name == "paperw") {
                    layout.paperWidth = p;
                } else if (name == "paperh") {
                    layout.paperHeight = p;
                } else if (name == "margl") {
                    layout.marginLeft = p;
                } else if (name == "margr") {
                    layout.marginRight = p;
                } else if (name == "margt") {
                    layout.marginTop = p;
                } else if (name == "margb") {
                    layout.marginBottom = p;
                }
                break;
            }
            default:
                break;
        }
    }
    // Text after the last paragraph break still forms a paragraph; an empty trailing paragraph is
    // not added.
    if (!para.runs.empty()) endParagraph(false);
    return layout;
}

}  // namespace qv
