// Bytes quoted in a message, a log or a report, escaped so that the text
// stays one line and no byte reaches a terminal raw. Where the text goes
// decides which bytes are escaped and how: each place has its rules here,
// and one loop applies them.
#ifndef HUMITRACE_SIM_FORMATS_ESCAPE_H
#define HUMITRACE_SIM_FORMATS_ESCAPE_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

namespace sim {

struct EscapeRules {
    enum class Quotes : std::uint8_t {
        raw,         // '"' and '\\' as they are
        backslashed, // as \" and \\ (a C string's form)
        hex,         // as \x22 and \x5c
    };
    const char *named = ""; // control characters written \n, \r, \t (of these three)
    const char *kept = "";  // control characters passed as they are
    bool controls = true;   // the other bytes below 0x20 as \xNN
    bool del = true;        // 0x7F as \xNN
    bool high = false;      // bytes from 0x80 up as \xNN
    Quotes quotes = Quotes::raw;
    bool upper = false;     // \xAB rather than \xab
};

using Quotes = EscapeRules::Quotes;

// Arguments and file contents in a message (host_io::one_line): controls
// named or \xNN, other bytes as given (UTF-8 stays readable).
inline constexpr EscapeRules kOneLine{"\n\r\t", "", true, true, false, Quotes::raw, false};
// A trace's text in the decoder's quotes: only printable ASCII as it is.
inline constexpr EscapeRules kDecoderQuote{"", "", true, true, true, Quotes::hex, false};
// A string argument in the bus log: as a C string literal.
inline constexpr EscapeRules kBusLogString{"\n\r", "", true, true, true, Quotes::backslashed, true};
// A file's bytes quoted in a parser's message, whose own escapes are
// already made: only the bytes of a binary file.
inline constexpr EscapeRules kFileBytes{"", "", false, false, true, Quotes::raw, false};
// XML attribute text after its entities: newlines and tabs stay.
inline constexpr EscapeRules kXmlText{"", "\n\t", true, false, false, Quotes::raw, false};

inline void append_escaped(std::string &out, unsigned char c, const EscapeRules &rules)
{
    auto in = [c](const char *set) { return c != 0 && std::strchr(set, c) != nullptr; };
    if (c < 0x20 && in(rules.named)) {
        out += '\\';
        out += c == '\n' ? 'n' : c == '\r' ? 'r' : 't';
        return;
    }
    bool hex = c < 0x20 ? rules.controls && !in(rules.kept) : c == 0x7F ? rules.del : c >= 0x80 && rules.high;
    if ((c == '"' || c == '\\') && rules.quotes != Quotes::raw) {
        if (rules.quotes == Quotes::backslashed) {
            out += '\\';
            out += static_cast<char>(c);
            return;
        }
        hex = true;
    }
    if (!hex) {
        out += static_cast<char>(c);
        return;
    }
    char buf[8];
    std::snprintf(buf, sizeof buf, rules.upper ? "\\x%02X" : "\\x%02x", c);
    out += buf;
}

inline std::string escaped(std::string_view text, const EscapeRules &rules)
{
    std::string out;
    for (unsigned char c : text)
        append_escaped(out, c, rules);
    return out;
}

} // namespace sim

#endif
