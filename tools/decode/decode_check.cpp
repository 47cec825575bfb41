// What a run is checked against: each line's label and value form, as the
// run plan (sim/plan/run_plan.h) gives them, the derived lines recomputed from
// the register lines as the firmware does, and the verdict. No bytes,
// stamps or output formats here, so that the check is the same however a
// run arrived or is written.
#include "tools/decode/decode_internal.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "app/convert.h"

namespace decode {

namespace {

// "%d" of an int: no blanks, no plus, no leading zeros, no "-0".
bool parse_int(std::string_view s, long long &v)
{
    std::size_t i = (!s.empty() && s[0] == '-') ? 1 : 0;
    std::string_view d = s.substr(i);
    if (d.empty() || d.size() > 10 || (d[0] == '0' && (d.size() > 1 || i == 1)))
        return false;
    long long n = 0;
    for (char c : d) {
        if (!is_digit(c))
            return false;
        n = n * 10 + (c - '0');
    }
    n = i ? -n : n;
    if (n < -2147483648LL || n > 2147483647LL)
        return false;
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
    if (point == std::string_view::npos || point == i || s.size() - point != 7)
        return false;
    if (s[i] == '0' && point - i > 1)
        return false;
    for (std::size_t k = i; k < s.size(); ++k)
        if (k != point && !is_digit(s[k]))
            return false;
    return true;
}

std::string_view digits_of(std::string_view s)
{
    std::size_t i = 0;
    while (i < s.size() && is_digit(s[i]))
        ++i;
    return s.substr(0, i);
}

// ---- The check of a run against itself ----

std::string line_name(int line) { return "line " + std::to_string(line); }

template <typename F, typename... T>
auto lift(F f, const std::optional<T> &...a) -> std::optional<decltype(f(*a...))>
{
    if ((a.has_value() && ...))
        return f(*a...);
    return std::nullopt;
}

// The byte that an int16 line's read delivered: -1 is the failure value.
V read_byte(const Run &run, int line)
{
    return lift([](int v) { return static_cast<int>(conv::as_byte(v == -1 ? 0xFFFFFFFFu : static_cast<uint32>(v))); },
                shown(run, line));
}

std::string real_text(float v)
{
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
            if (register_of(line) != reg || !v)
                continue;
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
    for (int line = 1; line <= kLines; ++line)
        if (format(line).kind == Kind::read16 && shown(run, line) == -1)
            run.notes.push_back(line_name(line) + ": the read of register " + hex(register_of(line)) +
                                " failed (-1); its byte counts as 255");
}

bool every_register_line_is_255(const Run &run)
{
    for (int line = 1; line <= kLines; ++line)
        if (register_of(line) >= 0 && shown(run, line) != 255)
            return false;
    return true;
}

} // namespace

bool label_matches(int line, std::string_view text)
{
    const LineFormat &f = format(line);
    if (f.kind == Kind::fixed)
        return text == f.label;
    return text.substr(0, std::string_view(f.label).size()) == f.label;
}

// Parses the value after the label; false if it is not of the line's form.
bool parse_value(int line, Line &l)
{
    const LineFormat &f = format(line);
    l.value = l.text.substr(std::string_view(f.label).size());
    switch (f.kind) {
    case Kind::fixed:
        return true;
    case Kind::real:
        return is_real(l.value);
    case Kind::byte:
        return parse_int(l.value, l.number) && l.number >= 0 && l.number <= 255;
    case Kind::read16:
        return parse_int(l.value, l.number) && l.number >= -1 && l.number <= 255;
    case Kind::number:
        return parse_int(l.value, l.number);
    }
    return false;
}

std::string not_as_printed(Kind kind, std::string_view s)
{
    if (kind == Kind::fixed)
        return "";
    std::size_t i = !s.empty() && (s[0] == '+' || s[0] == '-') ? 1 : 0;
    std::string_view whole = digits_of(s.substr(i));
    std::string_view rest = s.substr(i + whole.size());
    if (whole.empty() || (kind == Kind::real ? rest.size() != 7 || rest[0] != '.' ||
                                                   digits_of(rest.substr(1)).size() != 6
                                             : !rest.empty()))
        return "";
    std::size_t zeros = whole.find_first_not_of('0');
    zeros = zeros == std::string_view::npos ? whole.size() - 1 : zeros;
    std::string_view number = whole.substr(zeros);
    bool minus = s[0] == '-';
    if (kind != Kind::real) {
        // Only a value its line can hold: "0300" is out of range, not a
        // misprint of a byte.
        long long n = 0;
        if (number.size() > 10)
            return "";
        for (char c : number)
            n = n * 10 + (c - '0');
        n = minus ? -n : n;
        long long low = kind == Kind::byte ? 0 : kind == Kind::read16 ? -1 : -2147483648LL;
        long long high = kind == Kind::number ? 2147483647LL : 255;
        if (n < low || n > high)
            return "";
        minus = n < 0;
    }
    const char *why = "";
    if (s[0] == '+')
        why = "a plus sign";
    else if (zeros > 0)
        why = "a leading zero";
    else if (minus != (s[0] == '-'))
        why = "minus zero";
    else
        return "";
    std::string printed = minus ? "-" : ""; // appended, not `"-" + ...`: GCC 12's false -Wrestrict at -O3
    printed += number;
    printed += rest;
    return std::string(why) + ", which the firmware's " + (kind == Kind::real ? "\"%f\"" : "\"%d\"") +
           " never prints (it gives " + quote(printed) + ")";
}

namespace {

std::optional<Problem> mismatch_of(const Run &run, int line, const std::optional<std::string> &want)
{
    const Line &l = run.lines[static_cast<std::size_t>(line)];
    if (!want || !l.present || !l.valid || l.value == *want)
        return std::nullopt;
    return Problem{line, "mismatch",
                   quote(format(line).label) + " shows " + l.value + ", the register bytes give " + *want, l.value,
                   *want};
}

// A consistent run can still show what no sensor reports: a humidity
// outside 0 to 100 %, a temperature outside the operating range.
void note_implausible(Run &run)
{
    struct Range {
        int line;
        const char *name, *unit;
        double low, high;
        const char *what;
    };
    const Range ranges[] = {
        {67, "humidity", " %", 0, 100, "0 to 100 %, no humidity a sensor can show"},
        {68, "cTemp", " C", -40, 120, "the sensor's operating range, -40 to 120 C"},
    };
    for (const Range &r : ranges) {
        const Line &l = run.lines[static_cast<std::size_t>(r.line)];
        if (!l.present || !l.valid)
            continue;
        double v = std::strtod(l.value.c_str(), nullptr);
        if (!std::isfinite(v) || (v >= r.low && v <= r.high))
            continue;
        std::string note = std::string(r.name) + " " + l.value + r.unit + " is outside " + r.what;
        run.notes.push_back(note);
        run.warnings.push_back(std::move(note));
    }
}

} // namespace

std::optional<Problem> mismatch_at(const Run &run, int line)
{
    return mismatch_of(run, line, expected_values(run)[static_cast<std::size_t>(line)]);
}

// The derived lines against what the register lines give, once the run
// has ended; then what is worth a note without being a fault.
void check_values(Run &run)
{
    auto want = expected_values(run);
    for (int line = 1; line <= kLines; ++line)
        if (auto p = mismatch_of(run, line, want[static_cast<std::size_t>(line)]))
            run.problems.push_back(std::move(*p));
    note_changed_reads(run);
    if (run.ok() && every_register_line_is_255(run))
        run.notes.push_back("every register line shows 255, as when no sensor answers at 0x5F");
    // A failed read or no sensor explains odd results already.
    if (std::string_view(status_of(run)) == "ok")
        note_implausible(run);
}

const char *status_of(const Run &run)
{
    if (!run.ok())
        return "broken";
    for (int line = 1; line <= kLines; ++line)
        if (register_of(line) >= 0 && shown(run, line) == -1)
            return "failed_read";
    return every_register_line_is_255(run) ? "no_sensor" : "ok";
}

} // namespace decode
