// Reading the firmware's serial trace back: runs cut out of a byte stream,
// each of its 69 lines recognised by position, the register bytes it shows
// recovered, and every derived value checked against the firmware's own
// conversion of those bytes.
#ifndef HUMITRACE_TOOLS_DECODE_DECODE_H
#define HUMITRACE_TOOLS_DECODE_DECODE_H

#include <array>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/models/sensor.h"
#include "sim/plan/run_plan.h"

namespace decode {

// The 69 lines and what each may hold: the run plan's (sim/plan/run_plan.h).
constexpr int kLines = sim::kRunLines;
using Kind = sim::LineKind;
using Group = sim::LineGroup;
using LineFormat = sim::PlanLine;

struct Problem {
    int line;           // 1 to 69
    std::string kind;   // missing, extra, label, value, truncated, mismatch, prefix
    std::string message;
    std::string shown, expected; // for a mismatch
};

struct Line {
    bool present = false; // received at this position with its label
    bool valid = false;   // and with a value of its form
    std::string text;     // the whole line, without its line end
    std::string value;    // the text after the label
    long long number = 0; // the value of a byte, read16 or number line
    long input_line = 0;  // where it was in the input, from 1
};

struct Run {
    int number = 0;
    std::optional<std::string> time; // host time of its banner
    std::optional<std::string> logged_at; // the capture's own time stamp on the banner line
    std::array<Line, kLines + 1> lines{}; // lines[1] to lines[69]
    std::vector<Problem> problems;
    std::vector<std::string> notes;
    std::vector<std::string> warnings; // the notes of values no sensor can show
    bool complete = false; // reached line 69

    bool ok() const { return problems.empty(); }
};

// A run's verdict: "broken" with any problem; else "failed_read" if a read
// failed (-1 on line 6 or 8); else "no_sensor" if every register line
// shows 255, as when nothing answers; else "ok".
const char *status_of(const Run &run);

// The time stamp a capture program put before each line of a run, as its
// banner line shows it: the lines that follow must carry one of the same
// shape. Its grammar is in decode_stamps.cpp.
struct Stamp {
    bool present = false;
    bool bracket = false;   // "[...]"
    bool uptime = false;    // seconds since the start, "[  12.345678]"
    char joiner = 0;        // between date and time: ' ' or 'T'; 0: no date
    bool fraction = false;  // ".mmm" or ",mmm" after the seconds
    int zone = 0;           // 0: none; 'Z'; '+' for an offset
    std::string separator;  // what stands between the stamp and the line, as on the banner

    bool same_shape(const Stamp &o) const
    {
        return present == o.present && bracket == o.bracket && uptime == o.uptime && joiner == o.joiner &&
               fraction == o.fraction && zone == o.zone;
    }
};

// What a line shows besides its text, for --echo: the run and the position
// it took (0 outside a run), and what is wrong with it, if anything.
struct EchoLine {
    std::string text;       // the line as it arrived, without its line end
    int run = 0;
    int position = 0;
    std::string mark;       // empty when the line is as it should be
    bool remark = false;    // a new mark for the line echoed before this one
};

// A push decoder: feed it bytes as they come, `finish` at the end of the
// input. A run begins at its banner or, after an earlier run, at a line 2
// whose banner was damaged or lost. Each run goes to the sink once, when
// its line 69 arrives, when a new banner cuts it short, or at `finish`.
class Decoder {
public:
    using Sink = std::function<void(const Run &)>;

    struct Options {
        int max_runs = 0;                  // stop after this many runs; 0: no limit
        // Whether max_runs leaves out runs that a new banner cut short: a
        // board reset in mid-run to get one good record.
        bool count_whole_runs = false;
        std::function<std::string()> clock; // the time of a banner, if wanted
        std::function<void(const EchoLine &)> echo; // each line as it is placed, if wanted
    };

    explicit Decoder(Sink sink) : Decoder(std::move(sink), Options{}) {}
    Decoder(Sink sink, Options options) : sink_(std::move(sink)), options_(std::move(options)) {}

    void feed(std::string_view bytes);
    // End of input; `why` says what ended it, for a run cut short.
    void finish(const std::string &why = "end of input");

    // The device has been quiet for a while: a run held after a wrong
    // line 69 (to tell an extra line from a wrong one) ends as it stands.
    void quiet();
    // Whether a run waits for the line after a wrong line 69.
    bool holding() const { return run_ && next_ > kLines; }

    bool done() const { return options_.max_runs > 0 && counted_ >= options_.max_runs; }
    int runs() const { return runs_; }
    bool all_ok() const { return all_ok_; } // every run "ok"

    // How much of the input was text, for the message when it holds no
    // run: mostly other bytes is a capture at the wrong rate.
    long bytes() const { return bytes_; }
    long unprintable() const { return unprintable_; }

private:
    void take(char c);
    void sniff();
    void on_line(std::string text);
    void begin_run(const Stamp &style, std::string_view time);
    void between_runs(std::string text);
    bool place(std::string text);
    void accept(int position, std::string text);
    void end_run(const std::string &why); // empty: the run is complete
    std::string unstamped(std::string text) const;
    void problem(int line, std::string kind, std::string message);
    void echo(const std::string &text, int position, std::size_t problems_before);
    void input_notes(Run &run) const;

    Sink sink_;
    Options options_;
    std::string partial_;
    bool swallow_cr_ = false;
    long input_line_ = 0;
    // How the bytes are text: UTF-16 (either order, BOM or not) is told
    // from the first bytes, which wait in `head_` until then.
    enum class Encoding { unknown, bytes, utf16le, utf16be } encoding_ = Encoding::unknown;
    bool bom_ = false;
    std::string head_;
    std::string unit_; // the first byte of a UTF-16 code unit
    // Line ends: "\r" alone ends lines while no "\n" has come.
    bool seen_lf_ = false;
    bool cr_ended_ = false; // the last line ended at a "\r"
    long cr_lines_ = 0;     // lines ended by a "\r" alone
    long bytes_ = 0, unprintable_ = 0;
    std::string prefix_;    // an unknown prefix before the banner, until line 2 tells
    bool strip_prefix_ = false;
    std::optional<Run> run_;
    int next_ = 0;     // the position the next line should take; 70 while a
                       // label problem at 69 waits to be seen as an extra line
    Stamp stamp_;      // the stamp of the current run's banner
    std::string echo_mark_; // a mark computed for the line being placed
    int unplaced_ = 0; // the position the last line could not take, if any
    std::string skipped_; // the last line since the last run, outside any run
    int runs_ = 0;
    int counted_ = 0;  // runs towards max_runs
    bool cut_ = false; // the run under way is being cut short by a new banner
    bool all_ok_ = true;
};

// The registers a run shows, for an i2cdump file: `known` leaves out those
// the trace does not show and those whose read failed.
struct Registers {
    sim::RegisterImage image;
    std::array<bool, 128> known{};
};
Registers registers_of(const Run &run);

// One record per run.
nlohmann::ordered_json to_json(const Run &run);
// A host time as a record's `time` carries it: UTC, ISO 8601 to the
// millisecond ("2027-01-04T04:08:26.042Z"); what --timestamps gives the
// decoder as its clock.
std::string utc_time(std::chrono::system_clock::time_point t);
// CSV: `source` names the input, so that the rows of several decodes can
// be joined; `problem` is a broken run's first problem.
std::string csv_header(bool with_time);
std::string csv_row(const Run &run, bool with_time, const std::string &source = "");

// Text for a message: quoted, with control and non-ASCII bytes as \xNN.
std::string quote(std::string_view text);
// The same without the quotes.
std::string escaped(std::string_view text);

// The time stamp forms the decoder knows, for messages.
extern const char *const kKnownStamps;

} // namespace decode

#endif
