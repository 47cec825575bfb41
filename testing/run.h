// Helpers shared by the tests: one firmware run on a simulated board, and
// the trace cut into lines.
#ifndef HUMITRACE_TEST_RUN_H
#define HUMITRACE_TEST_RUN_H

#include <functional>
#include <initializer_list>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "platform/calls/call_log.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"

namespace emu {
class EnginePool;
}

namespace sim_cli {
class ImageRunner;
}

namespace testing_support {

#ifdef HUMITRACE_ARM_DIR
// A file of the arm preset's build: the images the tests run.
inline std::string arm_file(const std::string &name)
{
    return std::string(HUMITRACE_ARM_DIR) + "/" + name;
}
#endif

// The default sensor with some registers changed.
sim::RegisterImage image_with(std::initializer_list<std::pair<int, int>> regs);

// The bytes a firmware run sends on the serial line.
std::string run_trace(const sim::RegisterImage &image);

// The lines of a trace without their "\n\r"; a trailing piece that does
// not end in "\n\r" is returned as its own last element.
std::vector<std::string> split_lines(const std::string &trace);

std::string read_file(const std::string &path);

// The emulator's image runner, as humitrace-sim-image gives it to sim_main
// and parse_sim_options (a fresh engine for each run).
const sim_cli::ImageRunner *emulator();

// humitrace-sim ARGS, run in-process with `input` on its standard input
// (and with --image, the emulator's image runner keeping its engines in `engines`).
struct CliResult {
    int status;
    std::string out, err;
};
CliResult run_sim(std::vector<std::string> args, const std::string &input = "", emu::EnginePool *engines = nullptr);

// A file in the temporary directory of the running test's own, so that
// tests running side by side (ctest runs each in a process) never share one.
std::string own_file(const std::string &name);

// Every output of one humitrace-sim run: its exit status, standard output
// and error (with --timing), the bus log and the waveform.
struct RunOutputs {
    int status = 0;
    std::string out, err, bus_log, vcd;
};
// humitrace-sim ARGS in-process, with --timing, and --bus-log and --vcd to
// files of the test's own that `tag` tells apart.
RunOutputs run_with_outputs(std::vector<std::string> args, const std::string &tag,
                            emu::EnginePool *engines = nullptr);
// Each output of `got` equals that of `want`.
void expect_same_outputs(const RunOutputs &got, const RunOutputs &want);
// ARGS as one line, for a trace.
std::string command_line(const std::vector<std::string> &args);

// `body` in a child process with its standard output on `stdout_path`
// (as `humitrace-sim > /dev/full` has it), given a stream for its
// messages. The child has an alarm, so that it cannot hang the test.
struct ChildResult {
    bool exited = false; // and not ended by a signal
    int status = -1;
    std::string err;
};
ChildResult run_in_child(const std::string &stdout_path, const std::function<int(std::ostream &err)> &body);

// The bus log's calls, arguments and results, without their times.
std::vector<std::string> bus_log_calls(const std::string &log);

// One firmware run on a prepared board: natively (`image` empty), or the
// image file on the Cortex-M0 model at `wait_states`. The calls it made,
// whether it ended idle (the master idle natively, the core in its idle
// loop on the image), and the image's message when it did not.
struct BoardRun {
    std::vector<sim::CallRecord> calls;
    bool idle = false;
    std::string message;
};
BoardRun run_firmware(sim::Board &board, const std::string &image, unsigned wait_states = 0);

// Writes `text` to a file of that name in the test's temporary directory.
std::string temp_file(const std::string &name, const std::string &text);
std::string data_file(const std::string &name);

} // namespace testing_support

#endif
