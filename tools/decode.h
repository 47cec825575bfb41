// Reading the firmware's serial trace back: runs cut out of a byte stream,
// each of its 69 lines recognised by position, the register bytes it shows
// recovered, and every derived value checked against the firmware's own
// conversion of those bytes.
#ifndef HUMITRACE_TOOLS_DECODE_H
#define HUMITRACE_TOOLS_DECODE_H

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "sensor.h"

namespace decode {

constexpr int kLines = 69;

// What the value of a line may look like.
enum class Kind {
    fixed,  // no value: the banner and the separator
    byte,   // a register byte, 0 to 255
    read16, // a read as an int16 register value: a byte, or -1 for a failed read
    number, // any "%d"
    real,   // "%f": six decimals, or inf, -inf, nan
};

// Where a line's value goes in the record.
enum class Group { none, calibration, raw, chain, result };

struct LineFormat {
    const char *label; // the text before the value, blanks included
    Kind kind;
    int reg;           // the register whose byte the line shows, or -1
    Group group;
    const char *name;  // the value's name in its group
};

// The 69 lines in order; element 0 is line 1.
extern const std::array<LineFormat, kLines> kFormat;

struct Problem {
    int line;           // 1 to 69
    std::string kind;   // missing, extra, label, value, truncated, mismatch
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
    bool complete = false; // reached line 69

    bool ok() const { return problems.empty(); }
};

// A run's verdict: "broken" with any problem; else "failed_read" if a read
// failed (-1 on line 6 or 8); else "no_sensor" if every register line
// shows 255, as when nothing answers; else "ok".
const char *status_of(const Run &run);

// The time stamps that terminal programs put before each line they log.
enum class Stamp {
    none,
    time,          // "HH:MM:SS.mmm "
    bracket_time,  // "[HH:MM:SS.mmm] "
    bracket_date,  // "[YYYY-MM-DD HH:MM:SS.mmm] "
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
        std::function<std::string()> clock; // the time of a banner, if wanted
    };

    explicit Decoder(Sink sink) : Decoder(std::move(sink), Options{}) {}
    Decoder(Sink sink, Options options) : sink_(std::move(sink)), options_(std::move(options)) {}

    void feed(std::string_view bytes);
    // End of input; `why` says what ended it, for a run cut short.
    void finish(const std::string &why = "end of input");

    bool done() const { return options_.max_runs > 0 && runs_ >= options_.max_runs; }
    int runs() const { return runs_; }
    bool all_ok() const { return all_ok_; } // every run "ok"

private:
    void on_line(std::string text);
    void begin_run(Stamp style, std::string_view time);
    void between_runs(std::string text);
    bool place(std::string text);
    void accept(int position, std::string text);
    void end_run(const std::string &why); // empty: the run is complete
    std::string unstamped(std::string text) const;
    void problem(int line, std::string kind, std::string message);

    Sink sink_;
    Options options_;
    std::string partial_;
    bool swallow_cr_ = false;
    long input_line_ = 0;
    std::optional<Run> run_;
    int next_ = 0;     // the position the next line should take; 70 while a
                       // label problem at 69 waits to be seen as an extra line
    Stamp stamp_ = Stamp::none; // the style of the current run's banner
    int unplaced_ = 0; // the position the last line could not take, if any
    std::string skipped_; // the last line since the last run, outside any run
    int runs_ = 0;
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
std::string csv_header(bool with_time);
std::string csv_row(const Run &run, bool with_time);

// Text for a message: quoted, with control and non-ASCII bytes as \xNN.
std::string quote(std::string_view text);

} // namespace decode

#endif
