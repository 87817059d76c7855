#include "compose/FreeDate.h"

#include <charconv>
#include <cstddef>

#include "support/TextHelpers.h"

namespace qv {
namespace {

// A written year of one or two digits: 0-9 are this century, 10-99 the last.
// A year written in full stays as written (1885 is 1885, not 3785).
int RaisedYear(int written) {
    if (written >= 100) return written;
    return written + (written < 10 ? 2000 : 1900);
}

// 1-based substring that forgives any index or count, as the positions below
// are worked out from whatever the user typed.
std::string Copy(const std::string& s, long index, long count) {
    if (index < 1) index = 1;
    if (count <= 0 || index > static_cast<long>(s.size())) return {};
    return s.substr(static_cast<size_t>(index - 1), static_cast<size_t>(count));
}

// A whole number written on its own (an optional sign, then digits only).
bool ReadWholeNumber(const std::string& s, int& out) {
    const char* first = s.data();
    const char* last = s.data() + s.size();
    if (first != last && *first == '+') ++first;
    if (first == last) return false;
    int value = 0;
    auto [ptr, ec] = std::from_chars(first, last, value);
    if (ec != std::errc() || ptr != last) return false;
    out = value;
    return true;
}

int NumberOrZero(const std::string& s) {
    int v = 0;
    return ReadWholeNumber(s, v) ? v : 0;
}

bool HasDigit(const std::string& s) {
    for (char c : s)
        if (c >= '0' && c <= '9') return true;
    return false;
}

// The date of a text that starts with its time ("10:30 PM 12/03/1950"): what
// follows the time token, without a half-day marker standing on its own.
std::string DateAfterTime(const std::string& tail) {
    std::string rest = Trim(TextAfter(tail, " "));
    std::string word = TextBefore(rest, " ");
    if (word == "AM" || word == "PM") rest = TextAfter(rest, " ");
    return rest;
}

// Reads "hh:nn:ss.zzz" from the time tail; 0 when no valid time of day results.
TDateTime ReadTimeOfDay(const std::string& tail) {
    const std::string lowerTail = LowerCase(tail);
    int offset = 0;
    if (Contains(lowerTail, "pm")) offset = 12;
    if (Contains(lowerTail, "am")) offset = -12;  // "am" wins when both occur

    const std::string token = Trim(TextBefore(tail, " "));
    int hour = NumberOrZero(Copy(token, 1, 2));
    int minute = NumberOrZero(Copy(token, 4, 2));
    int second = NumberOrZero(Copy(token, 7, 2));
    int msec = NumberOrZero(Copy(token, 10, 3));

    if (offset < 0) {
        // Only midnight moves: 12:xx AM is 00:xx, any other AM hour is as written.
        if (hour == 12) hour = 0;
    } else if (offset > 0 && hour <= 12) {
        // 12 PM is noon; an hour past 12 with PM is already a 24-hour time.
        if (hour == 12) hour = 0;
        hour += offset;
    }
    if (hour > 23) hour = 0;
    if (minute > 59) minute = 0;
    if (second > 59) second = 0;
    if (msec > 999) msec = 0;

    TDateTime value = 0;
    return TryEncodeTime(hour, minute, second, msec, value) ? value : 0;
}

// A stray letter of an ordinal suffix (ST, ND, RD, TH) stuck to the front of a
// month name, as in "2 NDECEMBER", is dropped. " NO" is not touched so that
// NOVEMBER survives, and nothing can be done for SEPTEMBER.
const char* const kOrdinalLetterFixes[][2] = {
    {" SJ", " J"},   {" NJ", " J"},   {" RJ", " J"},   {" TJ", " J"},   {" SF", " F"},   {" NF", " F"},
    {" RF", " F"},   {" TF", " F"},   {" SM", " M"},   {" NM", " M"},   {" RM", " M"},   {" TM", " M"},
    {" SD", " D"},   {" ND", " D"},   {" RD", " D"},   {" TD", " D"},   {" SO", " O"},   {" NOC", " OC"},
    {" RO", " O"},   {" TO", " O"},   {" SN", " N"},   {" NN", " N"},   {" RN", " N"},   {" TN", " N"},
    {" SAP", " AP"}, {" NAP", " AP"}, {" RAP", " AP"}, {" TAP", " AP"}, {" SAU", " AU"}, {" NAU", " AU"},
    {" RAU", " AU"}, {" TAU", " AU"},
};

// Day names and ordinal suffixes carry nothing the date needs. Removing them
// inside month names too (AUGUST -> AUGU) is harmless: months are told by
// their first letters.
const char* const kNoiseWords[] = {"MONDAY", "TUESDAY", "WEDNESDAY", "THURSDAY", "FRIDAY", "SATURDAY", "SUNDAY",
                                   "THUR",   "MON",     "TUE",       "WED",      "THU",    "FRI",      "SAT",
                                   "SUN",    "RD",      "TH",        "ND",       "ST"};

std::string CleanDateText(std::string s) {
    for (const auto& fix : kOrdinalLetterFixes) s = ReplaceText(s, fix[0], fix[1]);
    for (const char* word : kNoiseWords) s = ReplaceText(s, word, "");
    s = ReplaceText(s, ",", " ");
    s = ReplaceText(s, ".", "/");
    s = ReplaceText(s, "-", "/");
    s = ReplaceText(s, "OF", "");
    s = ReplaceText(s, "\t", "");
    s = ReplaceText(s, "\r", " ");
    s = ReplaceText(s, "\n", "");
    while (Contains(s, "  ")) s = ReplaceText(s, "  ", " ");
    return Trim(UpperCase(s));
}

// The month from the first letters of a month word (at least 3 characters);
// 0 when the word starts with no month initial.
int MonthOfWord(const std::string& w) {
    switch (w[0]) {
        case 'J':
            return w[1] == 'A' ? 1 : (w[2] == 'N' ? 6 : 7);
        case 'F':
            return 2;
        case 'M':
            return w[2] == 'R' ? 3 : 5;
        case 'A':
            return w[1] == 'P' ? 4 : 8;
        case 'S':
            return 9;
        case 'O':
            return 10;
        case 'N':
            return 11;
        case 'D':
            return 12;
        default:
            return 0;
    }
}

}  // namespace

TDateTime ParseFreeDate(const std::string& input) {
    if (input.empty()) return 0;
    const std::string text = Trim(UpperCase(input));

    TDateTime timeValue = 0;
    std::string dateText = text;
    const size_t colon = text.find(':');
    if (colon != std::string::npos) {
        const long a = static_cast<long>(colon) + 1;  // 1-based position of the first ':'
        const std::string tail = Copy(text, a - 2, static_cast<long>(text.size()));
        timeValue = ReadTimeOfDay(tail);
        const std::string beforeTime = Copy(text, 1, a - 3);
        // A text that starts with its time ("10:30 12/03/1950") has its date
        // after the time token; the digits before the colon would otherwise
        // leave no date at all.
        dateText = HasDigit(Trim(beforeTime)) ? beforeTime : DateAfterTime(tail);
    }

    std::string s = CleanDateText(dateText);

    if (Contains(s, "/")) {
        TDateTime d = 0;
        if (TryStrToDate(s, d)) return d + timeValue;
        s = ReplaceText(s, "/", " ");
    }

    // Word form: either "12 MARCH 1950" or "MARCH 12 1950".
    std::string monthWord;
    int day = 0, year = 0, n = 0;
    const std::string firstWord = TextBefore(s, " ");
    if (ReadWholeNumber(firstWord, n)) {
        monthWord = TextBetween(s, " ", " ");
        day = n;
        if (ReadWholeNumber(TextAfter(TextAfter(s, " "), " "), n)) {
            year = RaisedYear(n);
        }
    } else {
        monthWord = firstWord;
        if (ReadWholeNumber(TextBetween(s, " ", " "), n)) {
            day = n;
            // The year follows the day as written plainly, so "05" is found as "5 ".
            if (ReadWholeNumber(TextAfter(s, std::to_string(day) + " "), n)) {
                year = RaisedYear(n);
            }
        }
    }

    if (monthWord.size() < 3) return 0;
    const int month = MonthOfWord(monthWord);
    if (month == 0) {
        TDateTime d = 0;
        return TryStrToDate(s, d) ? d : 0;
    }
    TDateTime d = 0;
    if (!TryEncodeDate(year, month, day, d)) return 0;  // 31 February, year 0 ...
    return d + timeValue;
}

}  // namespace qv
