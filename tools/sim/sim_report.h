// humitrace-sim's --report: what a run did, as JSON for a program to read
// (the sweep's judge), where --timing and the bus log say it for a reader.
// It holds the outcome, the bus monitor's counts and extremes by rule and
// party, the lines' levels at the end and each transaction's calls' times.
#ifndef HUMITRACE_TOOLS_SIM_SIM_REPORT_H
#define HUMITRACE_TOOLS_SIM_SIM_REPORT_H

#include <optional>
#include <string>
#include <vector>

#include "platform/calls/call_log.h"
#include "sim/probes/monitor.h"
#include "tools/sim/image_runner.h"

namespace sim_cli {

// The firmware's transactions, from its component calls as they return:
// each begins with a SendStart call.
class Transactions {
public:
    struct Transaction {
        sim::Ns start = 0;                  // its SendStart call began
        std::optional<sim::Ns> stop;        // its SendStop call began
        std::optional<sim::Ns> first_read;  // its first ReadByte call began
        bool read_failed = false;           // ... and returned I2C_READ_FAILED
    };

    // May throw (no memory): the caller is the one to keep it from the run.
    void call(const sim::CallRecord &record);
    const std::vector<Transaction> &all() const { return all_; }

private:
    std::vector<Transaction> all_;
};

// The board an image runs on, as the report and --board-info give it:
// {"name": "microbit", "wait_states": false}.
std::string board_json(const LoadedImage &image);

// The report's text, a JSON object and a line end. `stopped`: why the run
// ended before the firmware's end (nullopt after a whole run); `duration`:
// reset to the stop bit of the last character, as --timing gives it;
// `image`: the image run's, whose board the report names (null natively).
std::string report_json(const std::optional<std::string> &stopped, const sim::Monitor &monitor, bool scl, bool sda,
                        const Transactions &transactions, sim::Ns duration, const LoadedImage *image);

} // namespace sim_cli

#endif
