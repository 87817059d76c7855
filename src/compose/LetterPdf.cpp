/*
 * Lays out a parsed RTF letter as a PDF drawn only with the standard Type 1 fonts, so no font data
 * is embedded. RenderLetterPdf makes one Renderer, which converts the layout's twips into page
 * geometry in points and walks the paragraphs in order. Each paragraph is cut into pieces (words,
 * single spaces, tabs, breaks), wrapped into lines of placed pieces, and each line is written into
 * the current page's content stream. The renderer keeps a vertical cursor falling from the top
 * margin, one content string per page and the set of fonts used. Assemble then numbers the
 * catalog, page tree, info, font, page and content objects, and ends the file with the
 * cross-reference table and trailer.
 */
#include "compose/LetterPdf.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <deque>
#include <set>
#include <vector>

#include "compose/PdfFontMetrics.h"
#include "support/TextHelpers.h"

namespace qv {
namespace {

// Twenty twips make a point, so 1440 twips come out as 72 points, one inch.
constexpr double kPointsPerTwip = 1.0 / 20.0;
// Line pitch and baseline as parts of the font size: what word processors use for Arial and Times.
constexpr double kLinePitch = 1.15;
constexpr double kAscent = 0.9;
// Narrower than this between indents and a line cannot hold a word; such indents are ignored.
constexpr double kMinLineWidth = 72.0;

// Writes a coordinate with at most two decimals and no trailing zeros: 12.50 gives "12.5" and
// 72.00 gives "72".
std::string Num(double v) {
    char buf[40];
    // Tiny values become exactly zero, so that a rounding remainder is never printed as "-0".
    if (std::fabs(v) < 0.005) v = 0;
    auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 2);
    std::string s(buf, r.ptr);
    // The loop drops zeros and then the dot, and stops once the dot is gone, so the zeros of an
    // integer part such as the ones in "100" are kept.
    while (s.find('.') != std::string::npos && (s.back() == '0' || s.back() == '.')) {
        const bool dot = s.back() == '.';
        s.pop_back();
        if (dot) break;
    }
    return s;
}

// A PDF literal string: parentheses and backslash escaped, other bytes outside printable ASCII in octal.
std::string PdfString(std::string_view text) {
    std::string out = "(";
    for (unsigned char c : text) {
        if (c == '(' || c == ')' || c == '\\') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c >= 0x7F) {
            char buf[5];
            buf[0] = '\\';
            buf[1] = static_cast<char>('0' + ((c >> 6) & 7));
            buf[2] = static_cast<char>('0' + ((c >> 3) & 7));
            buf[3] = static_cast<char>('0' + (c & 7));
            out.append(buf, 4);
        } else {
            out += static_cast<char>(c);
        }
    }
    return out + ")";
}

// Falls back to the layout's default font when the run's font is not in the table, and to
// Helvetica when neither can be found.
StandardFont ChooseFont(const RtfLayout& layout, const RtfCharFormat& f) {
    const RtfFont* font = layout.FindFont(f.font);
    if (!font) font = layout.FindFont(layout.defaultFont);
    const std::string name = font ? LowerCase(font->name) : std::string();
    const std::string family = font ? font->family : std::string();
    int base = 0;  // Helvetica for the sans-serif faces (Arial, Verdana, Tahoma) and the unknown
    // Monospaced faces are checked first; a name holding "sans" is never taken as serif, so
    // "Microsoft Sans Serif" stays Helvetica.
    if (Contains(name, "courier") || Contains(name, "mono") || Contains(name, "consol") || family == "modern")
        base = 2;
    else if (!Contains(name, "sans") &&
             (Contains(name, "times") || Contains(name, "roman") || Contains(name, "georgia") ||
              Contains(name, "garamond") || Contains(name, "serif") || family == "roman"))
        base = 1;
    // Bold adds 1 and italic adds 2 to the column, so bold italic Times New Roman picks
    // kFonts[1][3], TimesBoldItalic.
    const int style = (f.bold ? 1 : 0) + (f.italic ? 2 : 0);
    static constexpr StandardFont kFonts[3][4] = {
        {StandardFont::Helvetica, StandardFont::HelveticaBold, StandardFont::HelveticaOblique,
         StandardFont::HelveticaBoldOblique},
        {StandardFont::TimesRoman, StandardFont::TimesBold, StandardFont::TimesItalic, StandardFont::TimesBoldItalic},
        {StandardFont::Courier, StandardFont::CourierBold, StandardFont::CourierOblique,
         StandardFont::CourierBoldOblique}};
    return kFonts[base][style];
}

// Characters the fonts have no glyph for print as '?'.
unsigned char Printable(StandardFont font, unsigned char c) { return StandardFontWidth(font, c) > 0 ? c : '?'; }

// A unit of line breaking. Words and spaces carry their text; tabs and breaks have none and
// measure zero, so they only move the pen or end a line.
struct Piece {
    enum class Kind { Word, Space, Tab, Break };
    Kind kind;
    std::string text;
    StandardFont font;
    double size;  // points
    bool underline;
    // In points, measured with the glyphs that are really drawn, so unprintable bytes are measured
    // as the '?' that replaces them.
    double width;
};

// A piece placed on the current line at pen position x, before any alignment shift.
struct Placed {
    const Piece* piece;
    double x;
};

class Renderer {
   public:
    explicit Renderer(const RtfLayout& layout) : layout_(layout) {
        // PDF readers take pages of up to 200 inches; beyond that (or below an inch) the size is the document's
        // mistake.
        auto paper = [](int v, int fallback) { return (v >= 1440 && v <= 288000 ? v : fallback) * kPointsPerTwip; };
        // Paper sizes outside 1440 to 288000 twips take the default; 12240 twips become a width of
        // 612 points.
        pageWidth_ = paper(layout.paperWidth, kPdfDefaultPaperWidth);
        pageHeight_ = paper(layout.paperHeight, kPdfDefaultPaperHeight);
        auto margin = [](int v) { return (v > 0 ? v : kPdfDefaultMargin) * kPointsPerTwip; };
        left_ = margin(layout.marginLeft);
        // right_ and top_ are coordinates and not widths: PDF measures from the bottom-left
        // corner, so the top margin is subtracted from the page height.
        right_ = pageWidth_ - margin(layout.marginRight);
        top_ = pageHeight_ - margin(layout.marginTop);
        bottom_ = margin(layout.marginBottom);
        // Margins that leave no room are the document's mistake; fall back to ours.
        if (right_ - left_ < kMinLineWidth || top_ - bottom_ < kMinLineWidth) {
            left_ = bottom_ = kPdfDefaultMargin * kPointsPerTwip;
            right_ = pageWidth_ - left_;
            top_ = pageHeight_ - bottom_;
        }
        // Reached only when even the default margins leave no room on the document's paper; then
        // the default paper is used as well.
        if (right_ - left_ < kMinLineWidth || top_ - bottom_ < kMinLineWidth) {
            pageWidth_ = kPdfDefaultPaperWidth * kPointsPerTwip;
            pageHeight_ = kPdfDefaultPaperHeight * kPointsPerTwip;
            left_ = bottom_ = kPdfDefaultMargin * kPointsPerTwip;
            right_ = pageWidth_ - left_;
            top_ = pageHeight_ - bottom_;
        }
    }

    // A line must fit on a page and a letter on a line, whatever size the document asks for.
    double Size(const RtfCharFormat& f) const {
        // The format's size is halved to get points, then capped so that one line's pitch fits
        // between the margins and one letter's width fits across.
        return std::min({f.fontSize / 2.0, (top_ - bottom_) / kLinePitch, right_ - left_});
    }

    std::string Render(const std::string& title) {
        NewPage();
        for (const RtfParagraph& p : layout_.paragraphs) Paragraph(p);
        return Assemble(title);
    }

   private:
    // Every write goes to the last page through Out(), so a page has to exist before anything is
    // drawn; Render opens the first one.
    void NewPage() {
        pages_.emplace_back();
        y_ = top_;
    }
    bool AtPageTop() const { return y_ >= top_; }
    std::string& Out() { return pages_.back(); }

    // Font widths are in thousandths of the size: a glyph of 500 units at 12 points is 6 points
    // wide.
    double Width(const std::string& text, StandardFont font, double size) const {
        double w = 0;
        for (unsigned char c : text) w += StandardFontWidth(font, Printable(font, c));
        return w * size / 1000.0;
    }

    // Each space becomes a piece of its own, so two spaces in a row stay two spaces wide.
    std::vector<Piece> Pieces(const RtfParagraph& p) const {
        std::vector<Piece> pieces;
        for (const RtfRun& run : p.runs) {
            const StandardFont font = ChooseFont(layout_, run.format);
            const double size = Size(run.format);
            size_t i = 0;
            const std::string& t = run.text;
            while (i < t.size()) {
                Piece piece{Piece::Kind::Word, {}, font, size, run.format.underline, 0};
                if (t[i] == '\n') {
                    piece.kind = Piece::Kind::Break;
                    ++i;
                } else if (t[i] == '\t') {
                    piece.kind = Piece::Kind::Tab;
                    ++i;
                } else if (t[i] == ' ') {
                    piece.kind = Piece::Kind::Space;
                    piece.text = " ";
                    ++i;
                } else {
                    size_t j = i;
                    while (j < t.size() && t[j] != ' ' && t[j] != '\t' && t[j] != '\n') ++j;
                    piece.text = t.substr(i, j - i);
                    i = j;
                }
                piece.width = Width(piece.text, font, size);
                pieces.push_back(std::move(piece));
            }
        }
        return pieces;
    }

    // Tab stops are counted from the left margin, not from the paragraph indent.
    double NextTab(const RtfParaFormat& f, double x) const {
        // The added hundredth makes a pen that sits exactly on a stop move on to the next one.
        const double rel = x - left_ + 0.01;
        for (int stop : f.tabStops)
            if (stop * kPointsPerTwip > rel) return left_ + stop * kPointsPerTwip;
        // With no explicit stop beyond the pen, default stops are used. The step is at least 20
        // twips, so it is never zero. With 720 twips (36 pt) and the pen 40 pt in,
        // floor(40.01/36)+1 = 2 gives the stop at 72 pt.
        const double step = std::max(layout_.defaultTab, 20) * kPointsPerTwip;
        return left_ + (std::floor(rel / step) + 1) * step;
    }

    void Paragraph(const RtfParagraph& p) {
        const RtfParaFormat& f = p.format;
        if (f.pageBreakBefore && !AtPageTop()) NewPage();
        // Space before a paragraph is dropped at the top of a page, so that a new page does not
        // begin with a gap.
        if (!AtPageTop()) y_ -= f.spaceBefore * kPointsPerTwip;

        double lineRight = right_ - f.rightIndent * kPointsPerTwip;
        double indent = left_ + f.leftIndent * kPointsPerTwip;
        double firstIndent = indent + f.firstIndent * kPointsPerTwip;
        // Indents that leave less than kMinLineWidth, or that reach left of the page edge, are
        // replaced by the plain margins.
        if (lineRight - std::max(indent, firstIndent) < kMinLineWidth || indent < 0 || firstIndent < 0) {
            lineRight = right_;
            indent = firstIndent = left_;
        }

        std::vector<Piece> pieces = Pieces(p);
        std::vector<Placed> line;
        bool firstLine = true;
        double lineStart = firstIndent;
        double x = lineStart;
        // Writes the current line and starts the next one at the left indent; only the paragraph's
        // first line uses the first-line indent.
        auto flush = [&] {
            Line(line, p, lineRight);
            line.clear();
            firstLine = false;
            lineStart = x = indent;
        };
        for (size_t i = 0; i < pieces.size(); ++i) {
            Piece& piece = pieces[i];
            switch (piece.kind) {
                // The break is placed on the line so that Line can take its height, which an empty
                // line needs.
                case Piece::Kind::Break:
                    line.push_back({&piece, x});
                    flush();
                    break;
                case Piece::Kind::Space:
                    if (line.empty() && !firstLine) break;  // a wrapped line starts with its word
                    line.push_back({&piece, x});
                    x += piece.width;
                    break;
                case Piece::Kind::Tab: {
                    const double stop = NextTab(f, x);
                    // A tab whose stop lies beyond the line's end wraps the line and is itself
                    // dropped; on an empty line the pen is clamped to the line's end instead.
                    if (stop > lineRight && !line.empty()) {
                        flush();
                        break;
                    }
                    line.push_back({&piece, x});
                    x = std::min(stop, lineRight);
                    break;
                }
                case Piece::Kind::Word: {
                    // The word moves to the next line only when this line already holds a word;
                    // --i makes the loop handle the same piece again.
                    if (x + piece.width > lineRight && HasInk(line)) {
                        flush();
                        --i;  // the word starts the next line
                        break;
                    }
                    // On a line without a word, a word too wide for the line is split at the
                    // line's end. At least one character is always kept, so the loop always moves
                    // on.
                    if (x + piece.width > lineRight && piece.text.size() > 1) {
                        // Wider than a whole line: cut it where the line ends.
                        size_t fit = 0;
                        double w = 0;
                        while (fit < piece.text.size()) {
                            const double cw = Width(piece.text.substr(fit, 1), piece.font, piece.size);
                            if (fit > 0 && x + w + cw > lineRight) break;
                            w += cw;
                            ++fit;
                        }
                        if (fit < piece.text.size()) {
                            cuts_.push_back(piece);  // a deque: the lines keep pointing at its pieces
                            Piece& head = cuts_.back();
                            head.text.resize(fit);
                            head.width = w;
                            // The remainder stays in pieces, whose size does not change inside the
                            // loop, so pointers to its elements stay valid.
                            piece.text.erase(0, fit);
                            piece.width = Width(piece.text, piece.font, piece.size);
                            line.push_back({&head, x});
                            x += head.width;
                            flush();
                            --i;  // the rest of the word starts the next line
                            break;
                        }
                    }
                    line.push_back({&piece, x});
                    x += piece.width;
                    break;
                }
            }
        }
        // An empty paragraph still writes one line, so it takes up a line of height; a paragraph
        // that ends with a break adds no further line.
        if (!line.empty() || firstLine) Line(line, p, lineRight);

        // The rule is drawn at the middle of its own width: half of it is taken before the stroke
        // and half after, with 0.5 points as the thinnest line.
        if (f.borderBottom) {
            const double width = std::max(0.5, f.borderWidth * kPointsPerTwip);
            y_ -= f.borderSpace * kPointsPerTwip + width / 2;
            Out() += Num(width) + " w 0 G " + Num(indent) + " " + Num(y_) + " m " + Num(lineRight) + " " + Num(y_) +
                     " l S\n";
            y_ -= width / 2;
        }
        y_ -= f.spaceAfter * kPointsPerTwip;
        if (p.pageBreakAfter) NewPage();
    }

    static bool HasInk(const std::vector<Placed>& line) {
        for (const Placed& pl : line)
            if (pl.piece->kind == Piece::Kind::Word) return true;
        return false;
    }

    void Line(const std::vector<Placed>& line, const RtfParagraph& p, double lineRight) {
        // Line height comes from words and spaces, then from tabs and breaks, then from the
        // paragraph mark's format when the line holds nothing.
        double size = 0;
        for (const Placed& pl : line)
            if (pl.piece->kind == Piece::Kind::Word || pl.piece->kind == Piece::Kind::Space)
                size = std::max(size, pl.piece->size);
        if (size == 0) {
            for (const Placed& pl : line) size = std::max(size, pl.piece->size);
            if (size == 0) size = Size(p.markFormat);
        }
        const double pitch = size * kLinePitch;
        // An oversized line at the top of a page stays on that page, so no chain of empty pages
        // can start.
        if (y_ - pitch < bottom_ && !AtPageTop()) NewPage();
        // The baseline is 0.9 of the size below the line's top; at 12 points the pitch is 13.8 and
        // the baseline lies 10.8 below the cursor.
        const double baseline = y_ - size * kAscent;
        y_ -= pitch;

        // The ink ends at the last word; trailing spaces and tabs do not count for alignment.
        size_t end = line.size();
        while (end > 0 && line[end - 1].piece->kind != Piece::Kind::Word) --end;
        // A line without words only uses up its height.
        if (end == 0) return;
        const double inkEnd = line[end - 1].x + line[end - 1].piece->width;
        double shift = 0;
        // Centering halves the room left between the ink and the line's end. A line wider than its
        // room gets no shift and stays at the left.
        if (p.format.align == RtfParaFormat::Align::Center)
            shift = std::max(0.0, (lineRight - inkEnd) / 2);
        else if (p.format.align == RtfParaFormat::Align::Right)
            shift = std::max(0.0, lineRight - inkEnd);

        // Runs of pieces in one font and position are drawn with one text operator,
        // so that text extraction sees the words with their spaces.
        size_t i = 0;
        // Tabs end a group, so the text after a tab starts a new operator at its own x position.
        while (i < end) {
            const Piece* first = line[i].piece;
            if (first->kind == Piece::Kind::Tab || first->kind == Piece::Kind::Break) {
                ++i;
                continue;
            }
            std::string text;
            const double x0 = line[i].x + shift;
            double width = 0;
            size_t j = i;
            while (j < end) {
                const Piece* pc = line[j].piece;
                if (pc->kind == Piece::Kind::Tab || pc->kind == Piece::Kind::Break) break;
                if (pc->font != first->font || pc->size != first->size || pc->underline != first->underline) break;
                for (unsigned char c : pc->text) text += static_cast<char>(Printable(pc->font, c));
                width += pc->width;
                ++j;
            }
            fonts_.insert(first->font);
            // Each BT starts a fresh text matrix, so Td places the group at absolute page
            // coordinates.
            Out() += "BT /F" + std::to_string(static_cast<int>(first->font)) + " " + Num(first->size) + " Tf " +
                     Num(x0) + " " + Num(baseline) + " Td " + PdfString(text) + " Tj ET\n";
            if (first->underline) {
                // The underline lies 0.12 of the size below the baseline and is 5% of the size
                // thick, never thinner than 0.4 points.
                const double uy = baseline - first->size * 0.12;
                Out() += Num(std::max(0.4, first->size * 0.05)) + " w 0 G " + Num(x0) + " " + Num(uy) + " m " +
                         Num(x0 + width) + " " + Num(uy) + " l S\n";
            }
            i = j;
        }
    }

    std::string Assemble(const std::string& title) {
        // The comment line of high bytes marks the file as binary for programs that move files
        // around.
        std::string pdf = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
        std::vector<size_t> offsets;  // of objects 1..n
        // Records each object's byte offset for the xref table, numbering objects from 1 in the
        // order they are written.
        auto object = [&](const std::string& body) {
            offsets.push_back(pdf.size());
            pdf += std::to_string(offsets.size()) + " 0 obj\n" + body + "\nendobj\n";
        };
        // Objects 1 to 3 are the catalog, the page tree and the info dictionary. The fonts follow,
        // then a page and its content stream for each page. With two fonts and three pages, the
        // pages are 6, 8 and 10 and the contents 7, 9 and 11.
        const int fontBase = 4;
        const int pageBase = fontBase + static_cast<int>(fonts_.size());
        std::string kids;
        // Kids are numbered before any object is written, so the objects must be written in
        // exactly this order.
        for (size_t i = 0; i < pages_.size(); ++i) kids += std::to_string(pageBase + 2 * static_cast<int>(i)) + " 0 R ";
        std::string fontDict = "<< ";
        int n = fontBase;
        // fonts_ is an ordered set, so the font dictionary and the font objects list the fonts in
        // the same order and each /F name points at its own object.
        for (StandardFont f : fonts_)
            fontDict += "/F" + std::to_string(static_cast<int>(f)) + " " + std::to_string(n++) + " 0 R ";
        fontDict += ">>";

        object("<< /Type /Catalog /Pages 2 0 R >>");
        object("<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(pages_.size()) + " >>");
        object("<< /Title " + PdfString(title) + " /Producer (Quorvel Virtual Printer) >>");
        for (StandardFont f : fonts_)
            object(std::string("<< /Type /Font /Subtype /Type1 /BaseFont /") + StandardFontName(f) +
                   " /Encoding /WinAnsiEncoding >>");
        for (size_t i = 0; i < pages_.size(); ++i) {
            object("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 " + Num(pageWidth_) + " " + Num(pageHeight_) +
                   "] /Resources << /Font " + fontDict + " >> /Contents " +
                   std::to_string(pageBase + 2 * static_cast<int>(i) + 1) + " 0 R >>");
            // Length counts the content bytes only; the line end before endstream is not part of
            // the stream.
            object("<< /Length " + std::to_string(pages_[i].size()) + " >>\nstream\n" + pages_[i] + "\nendstream");
        }
        const size_t xref = pdf.size();
        // Entry 0 is the free head of the list. Each entry is exactly 20 bytes, a ten-digit offset
        // included, as the cross-reference table needs.
        pdf += "xref\n0 " + std::to_string(offsets.size() + 1) + "\n0000000000 65535 f \n";
        for (size_t off : offsets) {
            char line[24];
            std::snprintf(line, sizeof line, "%010zu 00000 n \n", off);
            pdf += line;
        }
        // Size counts the free entry 0 as well, and startxref gives the byte offset at which the
        // xref keyword starts.
        pdf += "trailer\n<< /Size " + std::to_string(offsets.size() + 1) + " /Root 1 0 R /Info 3 0 R >>\nstartxref\n" +
               std::to_string(xref) + "\n%%EOF\n";
        return pdf;
    }

    const RtfLayout& layout_;
    double pageWidth_, pageHeight_, left_, right_, top_, bottom_;
    double y_ = 0;
    std::vector<std::string> pages_;
    std::set<StandardFont> fonts_;
    std::deque<Piece> cuts_;  // heads of words cut at a line end
};

}  // namespace

// A fresh renderer for each call, because pages, fonts, word heads and the cursor build up inside
// it.
std::string RenderLetterPdf(const RtfLayout& layout, const std::string& title) {
    return Renderer(layout).Render(title);
}

}  // namespace qv
