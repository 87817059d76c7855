#pragma once
// Paper copies as PDF, the format every CUPS queue takes.
//
// The letter is laid out by a small renderer of our own from the RTF
// engine's paragraphs and runs, in the standard PDF fonts (Helvetica, Times,
// Courier with WinAnsi encoding): the headless core needs no GUI toolkit for
// it, and a letter's formatting (bold, underline, sizes, alignment, tabs,
// indents, the horizontal rule, page breaks) comes out faithfully enough.
#include <string>

#include "compose/Rtf.h"

namespace qv {

// Page and margins when the letter sets none: A4 with 2 cm margins.
inline constexpr int kPdfDefaultPaperWidth = 11906;  // twips
inline constexpr int kPdfDefaultPaperHeight = 16838;
inline constexpr int kPdfDefaultMargin = 1134;

// A PDF 1.4 document of the laid-out letter; the title goes into its information dictionary.
std::string RenderLetterPdf(const RtfLayout& layout, const std::string& title);

}  // namespace qv
