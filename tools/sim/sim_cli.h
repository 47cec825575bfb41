// humitrace-sim: one firmware run against the simulated sensor; the bytes
// the firmware sent on the serial line go to `out`, messages to `err`.
#ifndef HUMITRACE_SIM_CLI_H
#define HUMITRACE_SIM_CLI_H

#include <istream>
#include <ostream>

#include "tools/sim/image_runner.h"

// Exit status: 0 after a run, 1 when the board stopped the firmware (the
// image's fault or time limit, or natively a send with the UART's
// transmitter off; the outputs up to there are written), 2 for bad usage
// or input or a failed write (nothing on `out`). `in` is what
// "--registers -" reads. `images` runs --image (the emulator's, with the
// engines it keeps for the next run); null: --image is refused, as in a
// program that runs no image.
int sim_main(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err,
             const sim_cli::ImageRunner *images);

#endif
