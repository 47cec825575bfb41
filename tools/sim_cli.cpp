// sim_main only joins the options, the run and the outputs: the order of
// its steps is the order in which errors are found and reported.
#include "sim_cli.h"

#include <iostream>
#include <string>

#include "host_io.h"
#include "sim_options.h"
#include "sim_outputs.h"
#include "sim_run.h"

using namespace sim_cli;

int sim_main(int argc, const char *const *argv, std::ostream &out, std::ostream &err)
{
    return sim_main(argc, argv, std::cin, out, err);
}

int sim_main(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err)
{
    SimOptions options;
    if (int status = parse_sim_options(argc, argv, in, out, err, options); status >= 0)
        return status;
    SimOutputs outputs;
    std::string error;
    if (!outputs.open(options, error))
        return usage_error(err, error);

    SimRun run(options);
    if (auto failure = run.run()) {
        outputs.discard();
        err << "humitrace-sim: " << host_io::one_line(*failure) << "\n";
        return 2;
    }
    if (!outputs.write(run, out, error))
        return usage_error(err, error);
    if (options.timing)
        write_timing(err, run, options);
    // A run the board stopped, natively or on the image: the outputs up to
    // there are written, then the reason, kept to one line as a usage
    // error is (the image's file name and symbols are its own bytes).
    if (auto why = run.stopped()) {
        err << "humitrace-sim: " << host_io::one_line(*why) << "\n";
        return 1;
    }
    return 0;
}
