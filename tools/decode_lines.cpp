// Bytes into lines and lines into runs: line ends, the capture's time
// stamps, the banner that frames a run, and where each line goes. What a
// line must say is decode_check.cpp's and how a run is written is
// decode_records.cpp's: this file only decides what arrived where.
#include "decode_internal.h"

#include <algorithm>
#include <cstdio>

namespace decode {

namespace {

constexpr int kMaxLine = 1024; // longer noise keeps only its tail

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

// The banner, perhaps after noise on the same line; blanks a capture
// program stripped from its end are forgiven.
bool is_banner(std::string_view text)
{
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
    if (!digits_at(s, at, 2) || !digits_at(s, at + 3, 2) || !digits_at(s, at + 6, 2) || s[at + 2] != ':' ||
        s[at + 5] != ':' || at + 8 >= s.size() || s[at + 8] != '.')
        return 0;
    std::size_t end = at + 9;
    while (end < s.size() && end - (at + 9) < 9 && is_digit(s[end]))
        ++end;
    return end > at + 9 ? end - at : 0;
}

// The length of a stamp of `style` at the start of `text`, with the blank
// after it (a line with nothing after its stamp may have lost that blank),
// or 0; `time` gets the time it shows.
std::size_t stamp_length(Stamp style, std::string_view text, std::string_view &time)
{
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
    if (end < text.size() && text[end] != ' ')
        return 0;
    time = text.substr(open, length);
    return end < text.size() ? end + 1 : end;
}

// The style of the stamp at the start of `text`, and the time it shows.
Stamp stamp_style(std::string_view text, std::string_view &time)
{
    for (Stamp style : {Stamp::bracket_date, Stamp::bracket_time, Stamp::time})
        if (stamp_length(style, text, time))
            return style;
    return Stamp::none;
}

} // namespace

std::string quote(std::string_view text)
{
    std::string s = "\"";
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
    ++input_line_;
    if (text.empty())
        return; // the firmware sends no empty line; a capture may add them
    if (is_banner(text)) {
        if (run_)
            end_run("a new run begins at input line " + std::to_string(input_line_));
        if (done())
            return;
        // The banner decides whether the run's lines carry a capture's
        // time stamps, and in which style.
        std::string_view time;
        begin_run(stamp_style(text, time), time);
        Line &l = run_->lines[1];
        l.present = l.valid = true;
        l.text = unstamped(std::move(text));
        l.input_line = input_line_;
        return;
    }
    if (!run_) {
        between_runs(std::move(text));
        return;
    }
    std::string line = unstamped(text);
    // A line that came after the run may begin the next one.
    if (!line.empty() && !place(std::move(line)))
        between_runs(std::move(text));
}

void Decoder::begin_run(Stamp style, std::string_view time)
{
    run_.emplace();
    run_->number = runs_ + 1;
    if (options_.clock)
        run_->time = options_.clock();
    stamp_ = style;
    if (style != Stamp::none)
        run_->logged_at = std::string(time);
    next_ = 2;
    unplaced_ = 0;
}

// Between runs the firmware sends nothing but the next run's banner, so
// the line 2 of a run there means that its banner was damaged or lost:
// the run is read all the same, with a problem at line 1, rather than
// skipped without a word. Before the first run it stays noise, since a
// capture may begin in the middle of a run, at the repeated label of
// line 4.
void Decoder::between_runs(std::string text)
{
    if (done())
        return;
    std::string_view time;
    Stamp style = stamp_style(text, time);
    Line probe;
    probe.text = text.substr(stamp_length(style, text, time));
    if (style != Stamp::none && !probe.text.empty() && probe.text[0] == '\r')
        probe.text.erase(0, 1);
    if (runs_ == 0 || !label_matches(2, probe.text) || !parse_value(2, probe)) {
        skipped_ = std::move(text);
        return;
    }
    // The line in the banner's place, if any, has the banner's time.
    std::string_view banner_time;
    std::string in_place = std::move(skipped_);
    skipped_.clear();
    if (stamp_length(style, in_place, banner_time))
        time = banner_time;
    begin_run(style, time);
    const std::string banner = quote(format(1).label);
    if (in_place.empty()) {
        problem(1, "missing", "missing (expected " + banner + ")");
    } else {
        std::string got = unstamped(std::move(in_place));
        problem(1, "label", "expected " + banner + ", got " + quote(got));
        run_->lines[1].text = std::move(got);
    }
    place(std::move(probe.text));
}

// A line of the run without the capture's stamp, and without the "\r" of
// a "\n\r" line end that the stamp has put in front of it.
std::string Decoder::unstamped(std::string text) const
{
    std::string_view time;
    if (std::size_t n = stamp_length(stamp_, text, time)) {
        text.erase(0, n);
        if (!text.empty() && text[0] == '\r')
            text.erase(0, 1);
    }
    return text;
}

// Puts a line of the run where it belongs; false if it came after the run.
bool Decoder::place(std::string text)
{
    int p = next_;
    bool after_unplaced = unplaced_ == p - 1;
    unplaced_ = 0;
    if (p <= kLines && label_matches(p, text)) {
        accept(p, std::move(text));
    } else if (after_unplaced && label_matches(p - 1, text)) {
        // The line before was one too many, not a wrong one.
        Line &previous = run_->lines[static_cast<std::size_t>(p - 1)];
        Problem &last = run_->problems.back();
        last.kind = "extra";
        last.message = "an extra line before it: " + quote(previous.text);
        previous.text.clear();
        accept(p - 1, std::move(text));
    } else if (p > kLines) {
        // Not line 69 after all: the label problem stands, and this line
        // comes after the run.
        end_run("");
        return false;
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
            run_->lines[static_cast<std::size_t>(p)].text = std::move(text);
            run_->lines[static_cast<std::size_t>(p)].input_line = input_line_;
            next_ = p + 1;
            unplaced_ = p;
        }
    }
    // A wrong line at 69 may be an extra one before it: the run waits for
    // the next line to tell.
    if (next_ > kLines && unplaced_ != kLines)
        end_run("");
    return true;
}

void Decoder::accept(int position, std::string text)
{
    Line &l = run_->lines[static_cast<std::size_t>(position)];
    l.present = true;
    l.text = std::move(text);
    l.input_line = input_line_;
    l.valid = parse_value(position, l);
    if (!l.valid) {
        std::string why = not_as_printed(format(position).kind, l.value);
        problem(position, "value",
                std::string("expected ") + form_of(format(position).kind) + " after " +
                    quote(format(position).label) + ", got " + quote(l.value) + (why.empty() ? "" : ": " + why));
    }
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

    check_values(run);

    ++runs_;
    skipped_.clear(); // what comes instead of the next banner comes after this run
    all_ok_ = all_ok_ && std::string_view(status_of(run)) == "ok";
    Run finished = std::move(run);
    run_.reset();
    next_ = 0;
    sink_(finished);
}

} // namespace decode
