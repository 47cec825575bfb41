/*
 * Turns a stream of bytes into runs of 69 trace lines and judges them. Bytes fed in gather in
 * partial_ until a newline hands the line to on_line, which opens a run at a banner and passes
 * other lines of a run to place; place settles the position and accept parses the value there.
 * end_run closes the run, recomputes derived values from the register lines, records mismatches
 * and notes, and hands the run to the sink. The state between lines is in run_, next_, unplaced_
 * and stamp_, so input must arrive in order. The record functions at the end work from a Run
 * alone.
 */
#include "decode.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "convert.h"

namespace decode {

using G = Group;
using K = Kind;

// The row order is the protocol: expected_values, note_changed_reads and csv_row address lines by
// literal number, so a row added or removed shifts them too. Labels are not unique ("l_config_0
// value:" stands at 2 and 4, "l_data_3A value:" at 17 and 19), which is why a line is judged by
// its position first.
const std::array<LineFormat, kLines> kFormat = {{
    {"start of i2c ", K::fixed, -1, G::none, ""},
    {"l_config_0 value:", K::byte, 0x10, G::none, ""},
    {"l_config_1 value:", K::byte, 0x1B, G::none, ""},
    {"l_config_0 value:", K::byte, 0x20, G::none, ""},
    {"l_config_1 value:", K::byte, 0x05, G::none, ""}, // read as 0x85: bit 7 is auto-increment
    {"l_reg_1 value:", K::read16, 0x30, G::none, ""},
    {"starts here", K::fixed, -1, G::none, ""},
    {"l_reg_0 value:", K::read16, 0x31, G::none, ""},
    {"H0 value:", K::number, -1, G::calibration, "H0"},
    {"H1 value:", K::number, -1, G::calibration, "H1"},
    {"l_reg_0_36 value:", K::byte, 0x36, G::none, ""},
    {"data_0 value:", K::byte, -1, G::none, ""},
    {"l_reg_0_37 value:", K::byte, 0x37, G::none, ""},
    {"l_data_37 value:", K::byte, -1, G::none, ""},
    {"H2 value:", K::number, -1, G::calibration, "H2"},
    {"l_reg_0_3A value:", K::byte, 0x3A, G::none, ""},
    {"l_data_3A value:", K::byte, -1, G::none, ""},
    {"l_reg_0_3B value:", K::byte, 0x3B, G::none, ""},
    {"l_data_3A value:", K::byte, -1, G::none, ""},
    {"H3:", K::number, -1, G::calibration, "H3"},
    {"l_reg_0_32 value:", K::byte, 0x32, G::none, ""},
    {"T0:", K::byte, -1, G::calibration, "T0"},
    {"l_reg_0_33 value:", K::byte, 0x33, G::none, ""},
    {"T1 value:", K::byte, -1, G::calibration, "T1"},
    {"l_reg_0_35 value:", K::byte, 0x35, G::none, ""},
    {" raw:", K::byte, -1, G::none, ""},
    {" raw_value:", K::number, -1, G::none, ""},
    {" Temp0 value:", K::number, -1, G::calibration, "Temp0"},
    {" Temp1 value:", K::number, -1, G::calibration, "Temp1"},
    {"l_reg_0_3C value:", K::byte, 0x3C, G::none, ""},
    {"3C value:", K::byte, -1, G::none, ""},
    {"l_reg_0_3D value:", K::byte, 0x3D, G::none, ""},
    {"3D value:", K::byte, -1, G::none, ""},
    {"T2 :", K::number, -1, G::calibration, "T2"},
    {"l_reg_0_3E value:", K::byte, 0x3E, G::none, ""},
    {"3E value:", K::byte, -1, G::none, ""},
    {"l_reg_0_3F value:", K::byte, 0x3F, G::none, ""},
    {"3f value:", K::byte, -1, G::none, ""},
    {"T3 value:", K::number, -1, G::calibration, "T3"},
    {"l_reg_0_28 value:", K::byte, 0x28, G::none, ""},
    {"l_reg_0_80 value:", K::byte, 0x00, G::none, ""}, // read as 0x80
    {"text[0]:", K::number, -1, G::none, ""},
    {"text[0] value:", K::byte, 0x28, G::none, ""},
    {"text[1] value:", K::byte, 0x29, G::none, ""},
    {"text[2] value:", K::byte, 0x2A, G::none, ""},
    {"text[3] value:", K::byte, 0x2B, G::none, ""},
    {"h_l value:", K::byte, 0x28, G::none, ""},
    {"h_h value:", K::byte, 0x29, G::none, ""},
    {"t_l value:", K::byte, 0x2A, G::none, ""},
    {"t_h value:", K::byte, 0x2B, G::none, ""},
    {"hum value: ", K::number, -1, G::raw, "hum"},
    {"temp value: ", K::number, -1, G::raw, "temp"},
    {"tset value: ", K::number, -1, G::chain, "test"},
    {"test1 value: ", K::number, -1, G::chain, "test1"},
    {"test2 value: ", K::number, -1, G::chain, "test2"},
    {"test3 value: ", K::number, -1, G::chain, "test3"},
    {"test4 value: ", K::number, -1, G::chain, "test4"},
    {"test5 value: ", K::number, -1, G::chain, "test5"},
    {"t1: ", K::number, -1, G::chain, "t1"},
    {"t2 value: ", K::number, -1, G::chain, "t2"},
    {"t3 value: ", K::number, -1, G::chain, "t3"},
    {"t4 value: ", K::number, -1, G::chain, "t4"},
    {"t5 value: ", K::number, -1, G::chain, "t5"},
    {"t6 value: ", K::number, -1, G::chain, "t6"},
    {"t7 value: ", K::number, -1, G::chain, "t7"},
    {"t8 value: ", K::number, -1, G::chain, "t8"},
    {"humidity value: ", K::real, -1, G::result, "humidity"},
    {"cTemp value: ", K::real, -1, G::result, "cTemp"},
    {"fTemp value: ", K::real, -1, G::result, "fTemp"},
}};

namespace {

constexpr int kMaxLine = 1024; // longer noise keeps only its tail

// Takes a line number from 1 to kLines; the table itself counts from 0.
const LineFormat &format(int line) { return kFormat[static_cast<std::size_t>(line - 1)]; }

// A plain comparison, independent of the locale and well defined for chars with a negative value.
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "%d" of an int: no blanks, no plus, no leading zeros, no "-0".
bool parse_int(std::string_view s, long long &v)
{
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    std::string_view d = s.substr(i);
    // Ten digits are enough for 2147483647 and keep the sum below far from overflowing a long
    // long. "0" passes, while "007", "-0" and "-" are refused.
    if (d.empty() || d.size() > 10 || (d[0] == '0' && (d.size() > 1 || i == 1)))
        return false;
    long long n = 0;
    for (char c : d) {
        if (!is_digit(c))
            return false;
        n = n * 10 + (c - '0');
    }
    n = i ? -n : n;
    // Compared after the sign is applied, so "-2147483648" passes and "2147483648" does not.
    if (n < -2147483648LL || n > 2147483647LL)
        return false;
    // Written on success alone: text that does not parse leaves the caller's number as it was.
    v = n;
    return true;
}

// "%f" of a double: digits, a point and six decimals; or inf, -inf, nan.
bool is_real(std::string_view s)
{
    if (s == "inf" || s == "-inf" || s == "nan")
        return true;
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    std::size_t point = s.find('.');
    // The point and six decimals make 7 characters: in "45.250000" the point is at 2 and the size
    // is 9. A point with no digit before it is refused here, a second point by the digit loop
    // below.
    if (point == std::string_view::npos || point == i || s.size() - point != 7)
        return false;
    // "0.500000" has one digit before the point and passes; "00.500000" does not.
    if (s[i] == '0' && point - i > 1)
        return false;
    for (std::size_t k = i; k < s.size(); ++k)
        if (k != point && !is_digit(s[k]))
            return false;
    return true;
}

// Wording for the "value" problem in accept. A fixed line has no value to get wrong, so accept
// does not ask for its form.
const char *form_of(Kind kind)
{
    switch (kind) {
    case Kind::byte:
        return "a register byte, 0 to 255";
    case Kind::read16:
        return "a register byte 0 to 255, or -1 for a failed read";
    case Kind::number:
        return "a whole number";
    case Kind::real:
        return "a number with six decimals, inf, -inf or nan";
    case Kind::fixed:
        break;
    }
    return "nothing";
}

// A line with a value matches on its label alone, so that one with a garbled value still takes its
// position and is reported as a bad value, not as a stranger. A fixed line must match in full.
bool label_matches(int line, std::string_view text)
{
    const LineFormat &f = format(line);
    if (f.kind == Kind::fixed)
        return text == f.label;
    // substr shortens itself to the text there is, so a text shorter than the label simply
    // compares unequal.
    return text.substr(0, std::string_view(f.label).size()) == f.label;
}

// Parses the value after the label; false if it is not of the line's form.
bool parse_value(int line, Line &l)
{
    const LineFormat &f = format(line);
    // The text must already start with the label: callers check label_matches first, since substr
    // throws when the text is shorter than the offset. The value is kept even when it fails to
    // parse, for accept to quote.
    l.value = l.text.substr(std::string_view(f.label).size());
    switch (f.kind) {
    case Kind::fixed:
        return true;
    case Kind::real:
        return is_real(l.value);
    case Kind::byte:
        // 300 parses but is out of range: number then holds 300 while the result is false, so
        // readers of a Line must check valid before using number.
        return parse_int(l.value, l.number) && l.number >= 0 && l.number <= 255;
    case Kind::read16:
        return parse_int(l.value, l.number) && l.number >= -1 && l.number <= 255;
    case Kind::number:
        return parse_int(l.value, l.number);
    }
    return false;
}

// The banner, perhaps after noise on the same line; blanks a capture
// program stripped from its end are forgiven.
bool is_banner(std::string_view text)
{
    // The table's banner label ends in a blank, so both sides are compared without it. Noise in
    // front is accepted, as in "xx?start of i2c".
    std::size_t end = text.find_last_not_of(' ');
    if (end == std::string_view::npos)
        return false;
    std::string_view t = text.substr(0, end + 1);
    constexpr std::string_view banner = "start of i2c";
    return t.size() >= banner.size() && t.substr(t.size() - banner.size()) == banner;
}

// ---- Time stamps a capture program put before each line ----

bool digits_at(std::string_view s, std::size_t at, std::size_t n)
{
    // The bounds check comes first, so callers may probe offsets past the end of a short line.
    if (at + n > s.size())
        return false;
    for (std::size_t i = at; i < at + n; ++i)
        if (!is_digit(s[i]))
            return false;
    return true;
}

// "HH:MM:SS.fff" (1 to 9 decimals) at `at`: its length, or 0.
std::size_t clock_at(std::string_view s, std::size_t at)
{
    // The order matters: the last digits_at proves that at least at + 8 characters exist, which
    // makes the reads at + 2 and at + 5 valid. The point at at + 8 needs its own size check.
    if (!digits_at(s, at, 2) || !digits_at(s, at + 3, 2) || !digits_at(s, at + 6, 2) || s[at + 2] != ':' ||
        s[at + 5] != ':' || at + 8 >= s.size() || s[at + 8] != '.')
        return 0;
    std::size_t end = at + 9;
    // "12:34:56.789" gives 8 + 1 + 3 = 12. A tenth decimal is left outside the length, and
    // stamp_length then refuses the stamp because no blank or bracket follows.
    while (end < s.size() && end - (at + 9) < 9 && is_digit(s[end]))
        ++end;
    return end > at + 9 ? end - at : 0;
}

// The length of a stamp of `style` at the start of `text`, with the blank
// after it (a line with nothing after its stamp may have lost that blank),
// or 0; `time` gets the time it shows.
std::size_t stamp_length(Stamp style, std::string_view text, std::string_view &time)
{
    // `open` is where the time text starts (1 after a bracket) and `length` its size without
    // brackets; a length still 0 after the switch means no stamp.
    std::size_t open = 0, length = 0;
    switch (style) {
    case Stamp::none:
        return 0;
    case Stamp::time:
        length = clock_at(text, 0);
        break;
    case Stamp::bracket_time:
        open = 1;
        length = !text.empty() && text[0] == '[' ? clock_at(text, 1) : 0;
        break;
    case Stamp::bracket_date:
        open = 1;
        // The digit checks prove 11 characters, so text[5] and text[8] can be read; text[11] needs
        // the size test. Ten characters of date and a blank make the 11 added to the clock: with
        // three decimals 11 + 12 = 23, and the closing bracket is looked for at 24.
        if (!text.empty() && text[0] == '[' && digits_at(text, 1, 4) && digits_at(text, 6, 2) &&
            digits_at(text, 9, 2) && text[5] == '-' && text[8] == '-' && text.size() > 11 && text[11] == ' ')
            if (std::size_t c = clock_at(text, 12))
                length = 11 + c;
        break;
    }
    if (length == 0)
        return 0;
    std::size_t end = open + length;
    if (open) {
        if (end >= text.size() || text[end] != ']')
            return 0;
        ++end;
    }
    // Text that runs straight on from the time, as in "12:34:56.789x", is not a stamp but part of
    // the line.
    if (end < text.size() && text[end] != ' ')
        return 0;
    // A view into `text`: it must be copied before the text is moved or changed.
    time = text.substr(open, length);
    return end < text.size() ? end + 1 : end;
}

std::string line_name(int line) { return "line " + std::to_string(line); }

// ---- The check of a run against itself ----

using V = std::optional<int>;

// Applies f when all arguments have a value, else gives nothing. A missing or malformed register
// line thus leaves the values that depend on it unchecked, instead of reporting them as mismatches
// as well.
template <typename F, typename... T>
auto lift(F f, const std::optional<T> &...a) -> std::optional<decltype(f(*a...))>
{
    if ((a.has_value() && ...))
        return f(*a...);
    return std::nullopt;
}

// Meant for lines with a whole number: parse_value leaves number at 0 for real and fixed lines.
// The cast to int loses nothing, because parse_int has already kept the value within its range.
V shown(const Run &run, int line)
{
    const Line &l = run.lines[static_cast<std::size_t>(line)];
    if (!l.present || !l.valid)
        return std::nullopt;
    return static_cast<int>(l.number);
}

// The byte that an int16 line's read delivered: -1 is the failure value.
V read_byte(const Run &run, int line)
{
    return lift([](int v) { return static_cast<int>(conv::as_byte(v == -1 ? 0xFFFFFFFFu : static_cast<uint32>(v))); },
                shown(run, line));
}

std::string real_text(float v)
{
    // The widest finite float takes 39 digits before the point; with sign, point, six decimals and
    // the final zero that is 48 bytes.
    char buf[64];
    std::snprintf(buf, sizeof buf, "%f", static_cast<double>(v));
    return buf;
}

// What each derived line must show, recomputed from the register lines
// the way the firmware computes it.
std::array<std::optional<std::string>, kLines + 1> expected_values(const Run &run)
{
    std::array<std::optional<std::string>, kLines + 1> want;
    auto set = [&want](int line, const V &v) {
        if (v)
            want[static_cast<std::size_t>(line)] = std::to_string(*v);
    };
    auto b = [&run](int line) { return shown(run, line); };
    auto word = [](int upper, int lower) {
        return conv::word16(static_cast<uint8>(upper), static_cast<uint8>(lower));
    };
    auto minus = [](int a, int c) { return a - c; };
    auto times = [](int a, int c) { return a * c; };

    V H0 = lift([](int x) { return x >> 1; }, read_byte(run, 6));
    V H1 = lift([](int x) { return x >> 1; }, read_byte(run, 8));
    set(9, H0);
    set(10, H1);
    V b36 = b(11), b37 = b(13), b3a = b(16), b3b = b(18);
    set(12, b36);
    set(14, b37);
    // The upper byte goes first: 0x37 over 0x36 here, and likewise 0x3B over 0x3A, 0x3D over 0x3C
    // and 0x3F over 0x3E below. Swapping the arguments would give a plausible but wrong word.
    V H2 = lift(word, b37, b36);
    set(15, H2);
    set(17, b3a);
    set(19, b3b);
    V H3 = lift(word, b3b, b3a);
    set(20, H3);

    V T0 = b(21), T1 = b(23), raw = b(25);
    set(22, T0);
    set(24, T1);
    set(26, raw);
    set(27, lift([](int r) { return r & 0x0F; }, raw));
    V Temp0 = lift([](int r, int t) { return conv::temp0_of(r, t); }, raw, T0);
    V Temp1 = lift([](int r, int t) { return conv::temp1_of(r, t); }, raw, T1);
    set(28, Temp0);
    set(29, Temp1);
    V b3c = b(30), b3d = b(32), b3e = b(35), b3f = b(37);
    set(31, b3c);
    set(33, b3d);
    V T2 = lift(word, b3d, b3c);
    set(34, T2);
    set(36, b3e);
    set(38, b3f);
    V T3 = lift(word, b3f, b3e);
    set(39, T3);

    want[42] = "168"; // the address byte of the block read, not a reading

    // The conversion takes the last reads of the output registers.
    V h_l = b(47), h_h = b(48), t_l = b(49), t_h = b(50);
    V hum = lift(word, h_h, h_l);
    set(51, hum);
    V temp_word = lift([](int hi, int lo) { return hi * 256 + lo; }, t_h, t_l);
    set(52, temp_word);
    V temp = lift([](int w) { return conv::fold16(w); }, temp_word);
    V test = lift(minus, H1, H0);
    V test1 = lift(minus, hum, H2);
    V test2 = lift(minus, H3, H2);
    V test3 = lift(times, test, test1);
    V test4 = lift([](int a, int c) { return conv::div0(a, c); }, test3, test2);
    V test5 = lift([](int a, int c) { return a + c; }, test4, H0);
    V t1 = lift(minus, Temp1, Temp0);
    // Integer division rounds towards zero: -9 gives -1, where a shift by three would give -2.
    V t2 = lift([](int a) { return a / 8; }, t1);
    V t3 = lift(minus, temp, T2);
    V t4 = lift(times, t2, t3);
    V t5 = lift(minus, T3, T2);
    V t6 = lift([](int a, int c) { return conv::div0(a, c); }, t4, t5);
    V t7 = lift([](int a) { return conv::t7_of(a); }, Temp0);
    V t8 = lift([](int a, int c) { return a + c; }, t6, t7);
    const V chain[] = {test, test1, test2, test3, test4, test5, t1, t2, t3, t4, t5, t6, t7, t8};
    for (int i = 0; i < 14; ++i)
        set(53 + i, chain[i]);

    // The float results are computed from the calibration values and output words, not from the
    // integer chain above.
    auto humidity = lift([](int a, int c, int d, int e, int h) { return conv::humidity_of(a, c, d, e, h); },
                         H0, H1, H2, H3, hum);
    auto cTemp = lift([](int a, int c, int d, int e, int t) { return conv::ctemp_of(a, c, d, e, t); },
                      Temp0, Temp1, T2, T3, temp);
    auto fTemp = lift([](float c) { return conv::ftemp_of(c); }, cTemp);
    if (humidity)
        want[67] = real_text(*humidity);
    if (cTemp)
        want[68] = real_text(*cTemp);
    if (fTemp)
        want[69] = real_text(*fTemp);
    return want;
}

std::string hex(int reg)
{
    char buf[8];
    std::snprintf(buf, sizeof buf, "0x%02x", reg);
    return buf;
}

// Registers read more than once may differ: a sensor can update its
// outputs between reads. Worth knowing, not a fault.
void note_changed_reads(Run &run)
{
    for (int reg = 0x28; reg <= 0x2B; ++reg) {
        std::string reads;
        bool differ = false;
        V first;
        for (int line = 1; line <= kLines; ++line) {
            V v = shown(run, line);
            if (format(line).reg != reg || !v)
                continue;
            // Compared with the first read and never reset, so 10, 12, 10 still counts as a
            // change.
            if (first && *first != *v)
                differ = true;
            if (!first)
                first = v;
            reads += (reads.empty() ? "" : ", ") + std::to_string(*v) + " (line " + std::to_string(line) + ")";
        }
        if (differ)
            run.notes.push_back("register " + hex(reg) + " changed between reads: " + reads +
                                "; the conversion uses lines 47 to 50");
    }
    // The two read16 lines, where -1 is a valid value. An empty optional does not equal -1, so a
    // missing line gets no note.
    for (int line : {6, 8})
        if (shown(run, line) == -1)
            run.notes.push_back(line_name(line) + ": the read of register " + hex(format(line).reg) +
                                " failed (-1); its byte counts as 255");
}

bool every_register_line_is_255(const Run &run)
{
    for (int line = 1; line <= kLines; ++line)
        if (format(line).reg >= 0 && shown(run, line) != 255)
            return false;
    return true;
}

} // namespace

const char *status_of(const Run &run)
{
    // Goes by the problems recorded so far, so the verdict is final once end_run has added its
    // mismatches. A damaged run is "broken" even if it also shows a failed read.
    if (!run.ok())
        return "broken";
    for (int line = 1; line <= kLines; ++line)
        if (format(line).reg >= 0 && shown(run, line) == -1)
            return "failed_read";
    return every_register_line_is_255(run) ? "no_sensor" : "ok";
}

std::string quote(std::string_view text)
{
    std::string s = "\"";
    // unsigned char keeps bytes from 0x80 up positive, so they print as two hex digits. Quotes and
    // backslashes are escaped too, which keeps the quoted text unambiguous.
    for (unsigned char c : text) {
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", c);
            s += buf;
        } else {
            s += static_cast<char>(c);
        }
    }
    return s + "\"";
}

// ---- Lines out of bytes ----

void Decoder::feed(std::string_view bytes)
{
    for (char c : bytes) {
        if (done())
            return;
        // "\n\r": the carriage return ends the line before it.
        if (swallow_cr_) {
            // Cleared by whatever byte comes next, so a "\r" is dropped directly after a "\n" and
            // nowhere else. Being a member, the flag also works when the pair is split between two
            // calls of feed.
            swallow_cr_ = false;
            if (c == '\r')
                continue;
        }
        if (c == '\n') {
            if (!partial_.empty() && partial_.back() == '\r')
                partial_.pop_back(); // "\r\n"
            std::string line;
            line.swap(partial_);
            on_line(std::move(line));
            swallow_cr_ = true;
            continue;
        }
        partial_ += c;
        // At 1025 characters the first 513 go and 512 stay. Cutting to half spares an erase for
        // each further byte, and a banner at the end of long noise is still found.
        if (partial_.size() > kMaxLine)
            partial_.erase(0, partial_.size() - kMaxLine / 2);
    }
}

void Decoder::finish(const std::string &why)
{
    std::string line;
    line.swap(partial_);
    if (line.empty() || done()) {
        if (run_)
            end_run(why);
        return;
    }
    // A last line without its line end: whole if it reads as the line
    // due (a file may lack the final line end), else cut off.
    Line probe;
    // Tried out on a probe, so the run stays untouched until it is clear whether the line is
    // whole.
    probe.text = unstamped(line);
    int due = std::min(next_, kLines);
    if (!run_ || is_banner(line) || probe.text.empty() ||
        (label_matches(due, probe.text) && parse_value(due, probe))) {
        on_line(std::move(line));
        if (run_)
            end_run(why);
    } else {
        end_run(why + ", inside a line: " + quote(line));
    }
}

void Decoder::on_line(std::string text)
{
    // Blank lines and noise count too, so that the number matches the line in the captured input.
    ++input_line_;
    if (text.empty())
        return; // the firmware sends no empty line; a capture may add them
    if (is_banner(text)) {
        // The old run must end before emplace replaces it, or it would never reach the sink.
        if (run_)
            end_run("a new run begins at input line " + std::to_string(input_line_));
        if (done())
            return;
        run_.emplace();
        run_->number = runs_ + 1;
        if (options_.clock)
            run_->time = options_.clock();
        // The banner decides whether the run's lines carry a capture's
        // time stamps, and in which style.
        stamp_ = Stamp::none;
        for (Stamp style : {Stamp::bracket_date, Stamp::bracket_time, Stamp::time}) {
            std::string_view time;
            if (stamp_length(style, text, time)) {
                stamp_ = style;
                // `time` points into text, so it is copied here, before text is moved below.
                run_->logged_at = std::string(time);
                break;
            }
        }
        // Stored directly, not through accept: a banner with noise or without its last blank would
        // fail the exact match of a fixed line.
        Line &l = run_->lines[1];
        l.present = l.valid = true;
        // Needs stamp_ to be set for this run already, as unstamped goes by it.
        l.text = unstamped(std::move(text));
        l.input_line = input_line_;
        next_ = 2;
        unplaced_ = 0;
        return;
    }
    if (!run_)
        return; // outside a run: noise, skipped
    text = unstamped(std::move(text));
    // A line that held nothing but its stamp counts as empty and takes no position.
    if (!text.empty())
        place(std::move(text));
}

// A line of the run without the capture's stamp, and without the "\r" of
// a "\n\r" line end that the stamp has put in front of it.
std::string Decoder::unstamped(std::string text) const
{
    std::string_view time;
    // A line without the expected stamp gives 0 and is passed on unchanged, to be judged by its
    // label.
    if (std::size_t n = stamp_length(stamp_, text, time)) {
        text.erase(0, n);
        if (!text.empty() && text[0] == '\r')
            text.erase(0, 1);
    }
    return text;
}

void Decoder::place(std::string text)
{
    int p = next_;
    // True when the previous line failed to fit at p - 1. Inside a run next_ is at least 2, so an
    // unplaced_ of 0 cannot match by accident.
    bool after_unplaced = unplaced_ == p - 1;
    // Reset before the cases below; when p is already 70 and no case sets it again, the test at
    // the end then closes the run.
    unplaced_ = 0;
    if (p <= kLines && label_matches(p, text)) {
        accept(p, std::move(text));
    } else if (after_unplaced && label_matches(p - 1, text)) {
        // The line before was one too many, not a wrong one.
        Line &previous = run_->lines[static_cast<std::size_t>(p - 1)];
        // The last problem is the label problem of the previous line, as nothing has been added
        // since. With 9 due, "foo" is put at 9 and next_ becomes 10; "H0 value:30" then fits 9, so
        // "foo" turns into an extra line and next_ is 10 again.
        Problem &last = run_->problems.back();
        last.kind = "extra";
        last.message = "an extra line before it: " + quote(previous.text);
        previous.text.clear();
        accept(p - 1, std::move(text));
    } else if (p > kLines) {
        // Not line 69 after all: the label problem stands, and this line
        // comes after the run.
    } else {
        // A lost line shows as the next one arriving early: look for the
        // first later position it fits.
        int q = 0;
        for (int k = p + 1; k <= kLines && !q; ++k) {
            Line probe;
            probe.text = text;
            if (label_matches(k, text) && parse_value(k, probe))
                q = k;
        }
        if (q) {
            std::string expected = quote(format(p).label);
            problem(p, "missing",
                    q == p + 1 ? "missing (expected " + expected + ")"
                               : "missing, as are lines " + std::to_string(p + 1) + " to " +
                                     std::to_string(q - 1) + " (expected " + expected + " first)");
            accept(q, std::move(text));
        } else {
            problem(p, "label",
                    "expected " + quote(format(p).label) +
                        (format(p).kind == Kind::fixed ? "" : " and a value") + ", got " + quote(text));
            // Kept without setting present, so the later checks and the records ignore it; the
            // text is needed if the line proves to be an extra one. The move comes after the
            // message has quoted it.
            run_->lines[static_cast<std::size_t>(p)].text = std::move(text);
            run_->lines[static_cast<std::size_t>(p)].input_line = input_line_;
            // Assumes that the wrong line stood in for line p; the next call can still take that
            // back through unplaced_.
            next_ = p + 1;
            unplaced_ = p;
        }
    }
    // A wrong line at 69 may be an extra one before it: the run waits for
    // the next line to tell.
    if (next_ > kLines && unplaced_ != kLines)
        end_run("");
}

void Decoder::accept(int position, std::string text)
{
    Line &l = run_->lines[static_cast<std::size_t>(position)];
    // A line with the right label but a bad value is present yet not valid, and still uses up its
    // position.
    l.present = true;
    l.text = std::move(text);
    l.input_line = input_line_;
    l.valid = parse_value(position, l);
    if (!l.valid)
        problem(position, "value",
                std::string("expected ") + form_of(format(position).kind) + " after " +
                    quote(format(position).label) + ", got " + quote(l.value));
    // Set from the position, not counted up, because place may accept a line ahead of next_ or one
    // step behind it.
    next_ = position + 1;
}

void Decoder::problem(int line, std::string kind, std::string message)
{
    run_->problems.push_back({line, std::move(kind), std::move(message), "", ""});
}

void Decoder::end_run(const std::string &why)
{
    Run &run = *run_;
    // Past 69 only a label problem at 69 was waiting: the run is whole.
    run.complete = why.empty() || next_ > kLines;
    if (!run.complete)
        problem(next_, "truncated",
                "the run ends after line " + std::to_string(next_ - 1) + " of 69 (" + why + "); expected " +
                    (format(next_).kind == Kind::fixed ? quote(format(next_).label)
                                                       : quote(format(next_).label) + " and a value"));

    auto want = expected_values(run);
    for (int line = 1; line <= kLines; ++line) {
        const Line &l = run.lines[static_cast<std::size_t>(line)];
        const auto &w = want[static_cast<std::size_t>(line)];
        // Compared as text: the parsers admit one spelling per whole number, and reals must agree
        // to the last decimal. Lines that are missing or malformed already have a problem of their
        // own.
        if (w && l.present && l.valid && l.value != *w)
            run.problems.push_back({line, "mismatch",
                                    quote(format(line).label) + " shows " + l.value +
                                        ", the register bytes give " + *w,
                                    l.value, *w});
    }
    note_changed_reads(run);
    // Comes after the mismatch check, since ok() depends on the problems found there.
    if (run.ok() && every_register_line_is_255(run))
        run.notes.push_back("every register line shows 255, as when no sensor answers at 0x5F");

    ++runs_;
    // The string_view compares the characters, not the pointers. "failed_read" and "no_sensor"
    // clear the flag as well, and it is not set again.
    all_ok_ = all_ok_ && std::string_view(status_of(run)) == "ok";
    // The run is moved out and the state cleared before the sink is called, so the sink meets a
    // decoder with no run under way.
    Run finished = std::move(run);
    run_.reset();
    next_ = 0;
    sink_(finished);
}

// ---- Records ----

Registers registers_of(const Run &run)
{
    Registers r;
    // Registers without a value stay 0 in the image; known tells them from a real 0.
    r.image.value.fill(0);
    // In line order, so that the output registers end with the reads the
    // conversion used.
    for (int line = 1; line <= kLines; ++line) {
        int reg = format(line).reg;
        V v = shown(run, line);
        if (reg < 0 || !v)
            continue;
        // Can be true for 0x30 and 0x31 alone, the registers of the two read16 lines.
        bool failed = *v == -1;
        r.known[static_cast<std::size_t>(reg)] = !failed;
        if (!failed)
            r.image.value[static_cast<std::size_t>(reg)] = static_cast<std::uint8_t>(*v);
    }
    return r;
}

nlohmann::ordered_json to_json(const Run &run)
{
    using json = nlohmann::ordered_json;
    // ordered_json keeps the order of insertion, so the order of the statements below is the order
    // of the fields.
    json j;
    j["run"] = run.number;
    if (run.time)
        j["time"] = *run.time;
    if (run.logged_at)
        j["logged_at"] = *run.logged_at;
    j["status"] = status_of(run);
    json problems = json::array();
    for (const Problem &p : run.problems) {
        json e = {{"line", p.line}, {"kind", p.kind}, {"message", p.message}};
        if (p.kind == "mismatch") {
            e["shown"] = p.shown;
            e["expected"] = p.expected;
        }
        problems.push_back(std::move(e));
    }
    j["problems"] = std::move(problems);
    j["notes"] = run.notes;

    Registers regs = registers_of(run);
    json registers = json::object();
    for (int reg = 0; reg < 128; ++reg) {
        bool shown_by_trace = false;
        // Registers that the trace has no line for are left out. Those it has but could not show
        // get null below, so the set of keys is the same for all runs.
        for (const LineFormat &f : kFormat)
            shown_by_trace = shown_by_trace || f.reg == reg;
        if (!shown_by_trace)
            continue;
        if (regs.known[static_cast<std::size_t>(reg)])
            registers[hex(reg)] = regs.image.value[static_cast<std::size_t>(reg)];
        else
            registers[hex(reg)] = nullptr;
    }
    j["registers"] = std::move(registers);

    json groups[4] = {json::object(), json::object(), json::object(), json::object()};
    for (int line = 1; line <= kLines; ++line) {
        const LineFormat &f = format(line);
        if (f.group == Group::none)
            continue;
        const Line &l = run.lines[static_cast<std::size_t>(line)];
        // Stays null for a missing or malformed line, so the name still appears in its group.
        json value = nullptr;
        if (l.present && l.valid) {
            if (f.kind != Kind::real)
                value = l.number;
            else if (double d = std::strtod(l.value.c_str(), nullptr); std::isfinite(d))
                value = d; // inf and nan have no JSON number: null
        }
        // Group::none is 0, so the others map to 0 to 3 in the order of the enum; reordering Group
        // would swap the sections.
        groups[static_cast<int>(f.group) - 1][f.name] = std::move(value);
    }
    j["calibration"] = std::move(groups[0]);
    j["raw"] = std::move(groups[1]);
    j["chain"] = std::move(groups[2]);
    // The results go to the top level of the record instead of a section of their own.
    for (auto &item : groups[3].items())
        j[item.key()] = item.value();
    return j;
}

std::string csv_header(bool with_time)
{
    // with_time must be the same here and in csv_row, or the columns shift.
    return std::string("run,") + (with_time ? "time," : "") + "status,humidity,cTemp,fTemp,hum,temp\n";
}

std::string csv_row(const Run &run, bool with_time)
{
    auto cell = [&run](int line) {
        const Line &l = run.lines[static_cast<std::size_t>(line)];
        // An empty cell keeps the number of columns when a line is missing or malformed.
        return l.present && l.valid ? l.value : std::string();
    };
    std::string row = std::to_string(run.number) + ",";
    if (with_time)
        row += run.time.value_or("") + ",";
    row += status_of(run);
    // The column order of csv_header: humidity, cTemp, fTemp, hum, temp.
    for (int line : {67, 68, 69, 51, 52})
        row += "," + cell(line);
    return row + "\n";
}

} // namespace decode
