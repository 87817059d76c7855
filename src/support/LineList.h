#pragma once
// Lines held in one buffer. A long message costs its bytes and a little per
// line, not an allocation per line, and it can take over the text it was read
// from instead of copying it.
#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qv {

class LineList {
public:
    LineList() = default;
    LineList(std::initializer_list<std::string_view> lines);
    LineList(const std::vector<std::string>& lines);  // NOLINT(google-explicit-constructor): tests and callers pass vectors

    // The lines of text from offset from on, split as SplitLines splits them;
    // text is taken over, not copied.
    static LineList TakeLines(std::string&& text, size_t from = 0);

    size_t size() const { return spans_.size(); }
    bool empty() const { return spans_.empty(); }
    std::string_view operator[](size_t i) const { return {text_.data() + spans_[i].first, spans_[i].second}; }
    std::string_view front() const { return (*this)[0]; }
    std::string_view back() const { return (*this)[size() - 1]; }

    void push_back(std::string_view line);
    // Keeps the lines [first, last); the text stays where it is.
    void KeepRange(size_t first, size_t last);
    // Frees the text as well.
    void clear();
    // The bytes of all lines, without line ends.
    size_t Bytes() const;
    std::vector<std::string> ToVector() const;
    // Every line followed by CR LF.
    std::string JoinedCrLf() const;

    class const_iterator {
    public:
        using value_type = std::string_view;
        using difference_type = std::ptrdiff_t;
        const_iterator(const LineList* list, size_t i) : list_(list), i_(i) {}
        std::string_view operator*() const { return (*list_)[i_]; }
        const_iterator& operator++() {
            ++i_;
            return *this;
        }
        bool operator==(const const_iterator& o) const { return i_ == o.i_; }
        bool operator!=(const const_iterator& o) const { return i_ != o.i_; }

    private:
        const LineList* list_;
        size_t i_;
    };
    const_iterator begin() const { return {this, 0}; }
    const_iterator end() const { return {this, size()}; }

    friend bool operator==(const LineList& a, const LineList& b);
    friend bool operator==(const LineList& a, const std::vector<std::string>& b);

private:
    std::string text_;
    std::vector<std::pair<size_t, size_t>> spans_;  // offset and length of each line in text_
};

}  // namespace qv
