#pragma once
// The standard PDF fonts that every PDF reader and CUPS filter has, so that
// a paper copy needs no font files of its own.

namespace qv {

enum class StandardFont {
    Helvetica,
    HelveticaBold,
    HelveticaOblique,
    HelveticaBoldOblique,
    TimesRoman,
    TimesBold,
    TimesItalic,
    TimesBoldItalic,
    Courier,
    CourierBold,
    CourierOblique,
    CourierBoldOblique,
};

// Advance width of a WinAnsi (Windows-1252) character in 1/1000 em; 0 when
// the font has no glyph for it.
int StandardFontWidth(StandardFont font, unsigned char c);
// The PDF base font name, such as "Times-Bold".
const char* StandardFontName(StandardFont font);

}  // namespace qv
