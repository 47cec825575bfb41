// The time stamps capture programs put before each line: one grammar for
// every form they write, the shape a run's banner fixes, and the shape of
// an unknown prefix, told from noise.
#include "tools/decode/decode_internal.h"

namespace decode {

namespace {

// ---- Time stamps a capture program put before each line ----
//
//   stamp     := "[" core "]" separator | core separator
//   core      := [date ("T" | " ")] time [fraction] [zone] | blanks* digits fraction  (in brackets only)
//   date      := DDDD "-" DD "-" DD        time := DD ":" DD ":" DD
//   fraction  := ("." | ",") 1 to 9 digits
//   zone      := "Z" | ("+" | "-") DD [":"] DD
//   separator := blanks* ["->" | "|" | ":"] blanks*, not empty
//
// The banner's stamp fixes the shape and the separator for its run.

bool digits_at(std::string_view s, std::size_t at, std::size_t n)
{
    if (at + n > s.size())
        return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (!is_digit(s[i]))
            return false;
    return true;
}

// "." or "," and 1 to 9 digits at `at`: its length, or 0.
std::size_t fraction_at(std::string_view s, std::size_t at)
{
    if (at >= s.size() || (s[at] != '.' && s[at] != ','))
        return 0;
    std::size_t end = at + 1;
    while (end < s.size() && end - (at + 1) < 9 && is_digit(s[end]))
        ++end;
    return end > at + 1 ? end - at : 0;
}

// The core of a stamp at `at`, without brackets: its length, or 0, and
// its shape in `st`.
std::size_t core_at(std::string_view s, std::size_t at, bool bracket, Stamp &st)
{
    std::size_t i = at;
    if (bracket) {
        // Seconds since the start, right-aligned: "[  12.345678]".
        std::size_t d = i;
        while (d < s.size() && s[d] == ' ')
            ++d;
        std::size_t e = d;
        while (e < s.size() && is_digit(s[e]))
            ++e;
        if (e > d && e - d <= 12 && (e >= s.size() || s[e] != ':')) {
            if (std::size_t f = fraction_at(s, e); f && e + f < s.size() && s[e + f] == ']') {
                st.uptime = st.fraction = true;
                return e + f - at;
            }
        }
    }
    if (digits_at(s, i, 4) && digits_at(s, i + 5, 2) && digits_at(s, i + 8, 2) && s[i + 4] == '-' &&
        s[i + 7] == '-' && i + 10 < s.size() && (s[i + 10] == ' ' || s[i + 10] == 'T')) {
        st.joiner = s[i + 10];
        i += 11;
    }
    if (!digits_at(s, i, 2) || !digits_at(s, i + 3, 2) || !digits_at(s, i + 6, 2) || s[i + 2] != ':' ||
        s[i + 5] != ':')
        return 0;
    i += 8;
    if (std::size_t f = fraction_at(s, i)) {
        st.fraction = true;
        i += f;
    }
    if (i < s.size() && s[i] == 'Z') {
        st.zone = 'Z';
        ++i;
    } else if (i < s.size() && (s[i] == '+' || s[i] == '-') && digits_at(s, i + 1, 2)) {
        std::size_t m = i + 3 < s.size() && s[i + 3] == ':' ? i + 4 : i + 3;
        if (digits_at(s, m, 2)) {
            st.zone = '+';
            i = m + 2;
        }
    }
    return i - at;
}

// A separator at `at`, as the grammar has it: its length, or 0.
std::size_t separator_at(std::string_view s, std::size_t at)
{
    std::size_t i = at;
    while (i < s.size() && s[i] == ' ')
        ++i;
    if (s.substr(i, 2) == "->")
        i += 2;
    else if (i < s.size() && (s[i] == '|' || s[i] == ':'))
        ++i;
    while (i < s.size() && s[i] == ' ')
        ++i;
    return i - at;
}

} // namespace

// A stamp at the start of `text`, in any shape: its length with the
// separator, or 0; `st` gets the shape and `time` the time it shows.
std::size_t parse_stamp(std::string_view text, Stamp &st, std::string_view &time)
{
    st = Stamp{};
    std::size_t open = !text.empty() && text[0] == '[' ? 1 : 0;
    st.bracket = open == 1;
    std::size_t core = core_at(text, open, st.bracket, st);
    if (core == 0)
        return 0;
    std::size_t end = open + core;
    if (st.bracket) {
        if (end >= text.size() || text[end] != ']')
            return 0;
        ++end;
    }
    std::size_t sep = separator_at(text, end);
    // A line with nothing after its stamp may have lost the separator's
    // blanks to a capture program that strips them.
    if (sep == 0 && end < text.size())
        return 0;
    st.present = true;
    st.separator = std::string(text.substr(end, sep));
    time = text.substr(open, core);
    if (st.uptime)
        time.remove_prefix(time.find_first_not_of(' '));
    return end + sep;
}

// The length of a stamp of the banner's shape `banner` at the start of
// `text`, with the banner's separator, or 0; `time` gets the time.
std::size_t stamp_length(const Stamp &banner, std::string_view text, std::string_view &time)
{
    if (!banner.present)
        return 0;
    Stamp st;
    std::size_t open = !text.empty() && text[0] == '[' ? 1 : 0;
    st.bracket = open == 1;
    std::size_t core = core_at(text, open, st.bracket, st);
    st.present = core > 0;
    if (!st.present || !st.same_shape(banner))
        return 0;
    std::size_t end = open + core + (st.bracket ? 1 : 0);
    if (st.bracket && (end > text.size() || text[end - 1] != ']'))
        return 0;
    std::string_view rest = text.substr(end);
    time = text.substr(open, core);
    if (st.uptime)
        time.remove_prefix(time.find_first_not_of(' '));
    if (rest.substr(0, banner.separator.size()) == banner.separator)
        return end + banner.separator.size();
    // Trailing blanks stripped: nothing but part of the separator left.
    if (std::string_view(banner.separator).substr(0, rest.size()) == rest)
        return text.size();
    return 0;
}

// A prefix's shape, for telling one that every line carries (whatever
// it is) from noise: digits alike, the rest as it is.
std::string shape_of(std::string_view prefix)
{
    std::string s(prefix);
    for (char &c : s)
        if (is_digit(c))
            c = '0';
    return s;
}

const char *const kKnownStamps =
    "a time hh:mm:ss with 1 to 9 decimals or none, perhaps after a date YYYY-MM-DD and a blank or T, "
    "perhaps with a zone (Z, +hh:mm), perhaps in brackets, then blanks, ->, | or :; "
    "or seconds since the start in brackets, \"[  12.345678] \"";

} // namespace decode
