/*
 * Keeps lines as (offset, length) spans into one shared string, so a list costs its bytes plus two
 * numbers per line. TakeLines takes over a whole text and records spans without copying it, while
 * push_back and the constructors append each line to the end of the buffer. Since spans are
 * offsets and not pointers, growing the buffer never invalidates a line. KeepRange and the
 * equality operators work on spans only, so the buffer can hold text that no line refers to any
 * more.
 */
#include "support/LineList.h"

namespace qv {

LineList::LineList(std::initializer_list<std::string_view> lines) {
    for (std::string_view l : lines) push_back(l);
}

LineList::LineList(const std::vector<std::string>& lines) {
    for (const auto& l : lines) push_back(l);
}

// Splits exactly as ForEachLine does: CR, LF or CR LF ends a line, empty lines between ends are
// kept, and a final line end adds no empty line. Text before `from` stays in the buffer but
// belongs to no line. For example, "a\r\n\r\nb" from 0 gives spans (0,1), (3,0), (5,1).
LineList LineList::TakeLines(std::string&& text, size_t from) {
    LineList list;
    list.text_ = std::move(text);
    const std::string& t = list.text_;
    size_t start = from;
    for (size_t i = from; i < t.size(); ++i) {
        const char c = t[i];
        if (c != '\r' && c != '\n') continue;
        list.spans_.emplace_back(start, i - start);
        // A CR directly followed by LF is one line end, so the LF is skipped here.
        if (c == '\r' && i + 1 < t.size() && t[i + 1] == '\n') ++i;
        start = i + 1;
    }
    if (start < t.size()) list.spans_.emplace_back(start, t.size() - start);
    return list;
}

void LineList::push_back(std::string_view line) {
    // The offset is taken before the append, so it points at the first byte of the new line.
    spans_.emplace_back(text_.size(), line.size());
    text_.append(line);
}

void LineList::KeepRange(size_t first, size_t last) {
    if (last > spans_.size()) last = spans_.size();
    if (first >= last) {
        spans_.clear();
        return;
    }
    // The tail is erased first so that `first` still indexes the same element for the second
    // erase.
    spans_.erase(spans_.begin() + static_cast<std::ptrdiff_t>(last), spans_.end());
    spans_.erase(spans_.begin(), spans_.begin() + static_cast<std::ptrdiff_t>(first));
}

void LineList::clear() {
    // Swapping with empty objects releases their capacity, which clear() alone would keep.
    std::string().swap(text_);
    std::vector<std::pair<size_t, size_t>>().swap(spans_);
}

size_t LineList::Bytes() const {
    size_t n = 0;
    // Sums span lengths, so line ends and any text dropped by KeepRange or skipped by TakeLines
    // are not counted.
    for (const auto& span : spans_) n += span.second;
    return n;
}

std::vector<std::string> LineList::ToVector() const {
    std::vector<std::string> out;
    out.reserve(size());
    for (std::string_view l : *this) out.emplace_back(l);
    return out;
}

// Compares line contents, not buffers, so two lists with different layouts but the same lines are
// equal.
bool operator==(const LineList& a, const LineList& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

bool operator==(const LineList& a, const std::vector<std::string>& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

std::string LineList::JoinedCrLf() const {
    size_t n = 0;
    // The first pass finds the exact size so the second appends without reallocating.
    for (std::string_view l : *this) n += l.size() + 2;
    std::string out;
    out.reserve(n);
    for (std::string_view l : *this) {
        out.append(l);
        out += "\r\n";
    }
    return out;
}

}  // namespace qv
