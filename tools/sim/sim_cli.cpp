// sim_main only joins the options, the run and the outputs: the order of
// its steps is the order in which errors are found and reported.
#include "tools/sim/sim_cli.h"

#include <iostream>
#include <optional>
#include <string>

#include "tools/common/host_io.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_outputs.h"
#include "tools/sim/sim_run.h"

using namespace sim_cli;

int sim_main(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err,
             const ImageRunner *images)
{
    SimOptions options;
    if (int status = parse_sim_options(argc, argv, in, out, err, options, images); status >= 0)
        return status;
    SimOutputs outputs;
    std::string error;
    if (!outputs.open(options, error))
        return usage_error(err, error);

    // --gdb: the core halts at reset until gdb says go; gdb learns the
    // exit status last, after every message of the run.
    SimRun run(options, &outputs);
    if (!run.listen(err, error)) {
        outputs.discard();
        return usage_error(err, error);
    }
    auto done = [&run](int status) {
        run.exited(status);
        return status;
    };

    if (auto failure = run.run()) {
        outputs.discard();
        err << "humitrace-sim: " << host_io::one_line(*failure) << "\n";
        return done(2);
    }
    if (run.killed()) {
        // A failed run: nothing of it is left.
        outputs.discard();
        err << "humitrace-sim: killed by the debugger\n";
        return done(1);
    }
    if (!outputs.write(run, out, error))
        return done(usage_error(err, error));
    if (options.timing)
        write_timing(err, run, options);
    // A run the board stopped, natively or on the image: the outputs up to
    // there are written, then the reason, kept to one line as a usage
    // error is (the image's file name and symbols are its own bytes).
    if (auto why = run.stopped()) {
        err << "humitrace-sim: " << host_io::one_line(*why) << "\n";
        return done(1);
    }
    return done(0);
}
