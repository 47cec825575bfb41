// What the decoder's rooms share: the table look-up, a line's value
// as a number, a line against the table, the derived-value check and the
// register names. Private to decode_core: the tools and tests see only
// decode.h, so nothing here is an interface to keep.
#ifndef HUMITRACE_TOOLS_DECODE_DECODE_INTERNAL_H
#define HUMITRACE_TOOLS_DECODE_DECODE_INTERNAL_H

#include <optional>
#include <string>
#include <string_view>

#include "tools/decode/decode.h"

namespace decode {

inline const LineFormat &format(int line) { return sim::plan_line(line); }

// The register whose byte line `line` shows, or -1.
inline int register_of(int line) { return sim::shown_register(format(line)); }

inline bool is_digit(char c) { return c >= '0' && c <= '9'; }

using V = std::optional<int>;

inline V shown(const Run &run, int line)
{
    const Line &l = run.lines[static_cast<std::size_t>(line)];
    if (!l.present || !l.valid)
        return std::nullopt;
    return static_cast<int>(l.number);
}

// decode_check.cpp: a line against its place in the table, and a run
// that has ended against its own register lines.
bool label_matches(int line, std::string_view text);
bool parse_value(int line, Line &l);
// Why a value that reads as a number its line can hold is still not of
// its form, as "027" is not: a plus sign, a leading zero or minus zero,
// none of which "%d" or "%f" prints. Empty for any other value.
std::string not_as_printed(Kind kind, std::string_view value);
void check_values(Run &run);
// What a derived line must show, from the lines before it (every derived
// value follows the register lines it comes from), and the problem when
// it shows something else; nothing for a line that derives nothing or
// whose sources are missing.
std::optional<Problem> mismatch_at(const Run &run, int line);

// decode_stamps.cpp: a stamp at the start of `text`, in any shape (its
// length with the separator, or 0; `st` gets the shape and `time` the time
// it shows); one of the banner's shape; a prefix's shape, digits alike.
std::size_t parse_stamp(std::string_view text, Stamp &st, std::string_view &time);
std::size_t stamp_length(const Stamp &banner, std::string_view text, std::string_view &time);
std::string shape_of(std::string_view prefix);

// decode_records.cpp: a register as records and notes name it, "0x28".
std::string hex(int reg);

} // namespace decode

#endif
