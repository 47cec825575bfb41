// humitrace-sim: one firmware run against the simulated sensor; the bytes
// the firmware sent on the serial line go to `out`, messages to `err`.
#ifndef HUMITRACE_SIM_CLI_H
#define HUMITRACE_SIM_CLI_H

#include <istream>
#include <ostream>

namespace emu {
class EnginePool;
}

// Exit status: 0 after a run, 1 when the board stopped the firmware (the
// image's fault or time limit, or natively a send with the UART's
// transmitter off; the outputs up to there are written), 2 for bad usage
// or input or a failed write (nothing on `out`). `in` is what
// "--registers -" reads. `engines`: with --image, the engines kept from
// earlier runs for this one (humitrace-sim-image --serve-runs); null: the
// run sets up its own.
int sim_main(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err,
             emu::EnginePool *engines = nullptr);
// The same, with std::cin as `in`.
int sim_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err);

#endif
