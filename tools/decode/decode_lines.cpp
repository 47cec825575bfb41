// Lines into runs: the banner that frames a run, and where each line goes.
// The bytes' encoding and line ends are decode_bytes.cpp's, the time
// stamps' grammar decode_stamps.cpp's, what a line must say
// decode_check.cpp's and how a run is written decode_records.cpp's: this
// file only decides what arrived where.
#include "tools/decode/decode_internal.h"

#include <algorithm>
#include <cstdio>

#include "sim/formats/escape.h"

namespace decode {

namespace {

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

} // namespace

std::string escaped(std::string_view text) { return sim::escaped(text, sim::kDecoderQuote); }

std::string quote(std::string_view text)
{
    // Appended, not `"\"" + escaped(text)`: GCC 12's false -Wrestrict at -O3.
    std::string q = "\"";
    q += escaped(text);
    q += '"';
    return q;
}

void Decoder::finish(const std::string &why)
{
    if (encoding_ == Encoding::unknown)
        sniff();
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

void Decoder::quiet()
{
    if (holding())
        end_run("");
}

void Decoder::on_line(std::string text)
{
    ++input_line_;
    // A "\r" before a capture's stamp belongs to the line end before it.
    text.erase(0, text.find_first_not_of('\r'));
    if (text.empty())
        return; // the firmware sends no empty line; a capture may add them
    if (is_banner(text)) {
        if (run_) {
            cut_ = true;
            end_run("a new run begins at input line " + std::to_string(input_line_));
            cut_ = false;
        }
        if (done())
            return;
        // The banner decides whether the run's lines carry a capture's
        // time stamps, and in which shape.
        Stamp style;
        std::string_view time;
        parse_stamp(text, style, time);
        begin_run(style, time);
        // Something else before the banner: noise, or a prefix on every
        // line that is no stamp known here; line 2 tells.
        std::size_t at = text.rfind("start of i2c");
        if (!style.present && at > 0)
            prefix_ = text.substr(0, at);
        Line &l = run_->lines[1];
        l.present = l.valid = true;
        l.text = unstamped(text);
        l.input_line = input_line_;
        echo(l.text, 1, 0);
        return;
    }
    if (!run_) {
        between_runs(std::move(text));
        return;
    }
    if (!prefix_.empty() && next_ == 2) {
        std::size_t at = text.find(format(2).label);
        std::string_view before = std::string_view(text).substr(0, at == std::string::npos ? 0 : at);
        if (!before.empty() && before.back() == '\r')
            before.remove_suffix(1); // the "\r" of a "\n\r" line end
        if (!before.empty() && shape_of(before) == shape_of(prefix_)) {
            strip_prefix_ = true;
            problem(1, "prefix",
                    "every line begins with " + quote(prefix_) + ", which is not a known timestamp form; known forms: " +
                        kKnownStamps);
            if (options_.echo)
                options_.echo({run_->lines[1].text, run_->number, 1, run_->problems.back().message, true});
        } else {
            prefix_.clear();
        }
    }
    std::string line = unstamped(text);
    // A line that came after the run may begin the next one.
    if (line.empty())
        echo(text, 0, 0);
    else if (!place(std::move(line)))
        between_runs(std::move(text));
}

void Decoder::begin_run(const Stamp &style, std::string_view time)
{
    run_.emplace();
    run_->number = runs_ + 1;
    if (options_.clock)
        run_->time = options_.clock();
    stamp_ = style;
    if (style.present)
        run_->logged_at = std::string(time);
    next_ = 2;
    unplaced_ = 0;
    prefix_.clear();
    strip_prefix_ = false;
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
    Stamp style;
    Line probe;
    probe.text = text.substr(parse_stamp(text, style, time));
    if (style.present && !probe.text.empty() && probe.text[0] == '\r')
        probe.text.erase(0, 1);
    if (runs_ == 0 || !label_matches(2, probe.text) || !parse_value(2, probe)) {
        echo(text, 0, 0);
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

// A line of the run without the capture's stamp (or the prefix every line
// of the run carries), and without the "\r" of a "\n\r" line end that the
// stamp has put in front of it.
std::string Decoder::unstamped(std::string text) const
{
    std::string_view time;
    std::size_t n = stamp_length(stamp_, text, time);
    if (strip_prefix_ && text.size() >= prefix_.size() &&
        shape_of(std::string_view(text).substr(0, prefix_.size())) == shape_of(prefix_))
        n = prefix_.size();
    if (n) {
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
    std::size_t before = run_->problems.size();
    std::string shown = options_.echo ? text : std::string();
    echo_mark_.clear();
    int at = p;
    if (p <= kLines && label_matches(p, text)) {
        accept(p, std::move(text));
    } else if (after_unplaced && label_matches(p - 1, text)) {
        // The line before was one too many, not a wrong one.
        Line &previous = run_->lines[static_cast<std::size_t>(p - 1)];
        Problem &last = run_->problems.back();
        last.kind = "extra";
        last.message = "an extra line before it: " + quote(previous.text);
        if (options_.echo)
            options_.echo({previous.text, run_->number, 0, "an extra line", true});
        previous.text.clear();
        at = p - 1;
        before = run_->problems.size();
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
            at = q;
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
    echo(shown, at, before);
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
    } else if (options_.echo) {
        // Known as soon as the line is: what it derives from came before.
        if (auto m = mismatch_at(*run_, position))
            echo_mark_ = m->message;
    }
    next_ = position + 1;
}

void Decoder::problem(int line, std::string kind, std::string message)
{
    run_->problems.push_back({line, std::move(kind), std::move(message), "", ""});
}

void Decoder::echo(const std::string &text, int position, std::size_t problems_before)
{
    if (!options_.echo)
        return;
    EchoLine e;
    e.text = text;
    e.run = run_ && position ? run_->number : 0;
    e.position = position;
    if (run_ && position)
        for (std::size_t i = problems_before; i < run_->problems.size(); ++i)
            e.mark += (e.mark.empty() ? "" : "; ") + run_->problems[i].message;
    if (!echo_mark_.empty())
        e.mark += (e.mark.empty() ? "" : "; ") + echo_mark_;
    echo_mark_.clear();
    options_.echo(e);
}

// What the input's form made of the run's lines, on each record, since
// records of several inputs may be read side by side.
void Decoder::input_notes(Run &run) const
{
    if (encoding_ == Encoding::utf16le || encoding_ == Encoding::utf16be)
        run.notes.push_back(std::string("the input is UTF-16 (") +
                            (encoding_ == Encoding::utf16le ? "little" : "big") + "-endian, " +
                            (bom_ ? "with" : "without") +
                            " a byte order mark), as a shell redirect writes text on some systems; read as text");
    if (!seen_lf_ && cr_lines_ > 0)
        run.notes.push_back("its lines end in \"\\r\" alone (no line feed), as a capture program may save them; "
                            "read as line ends");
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
    input_notes(run);

    ++runs_;
    if (!(options_.count_whole_runs && cut_ && !run.complete))
        ++counted_;
    skipped_.clear(); // what comes instead of the next banner comes after this run
    all_ok_ = all_ok_ && std::string_view(status_of(run)) == "ok";
    Run finished = std::move(run);
    run_.reset();
    next_ = 0;
    strip_prefix_ = false;
    prefix_.clear();
    sink_(finished);
}

} // namespace decode
