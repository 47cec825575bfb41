// humitrace-sim-image: humitrace-sim with the emulator linked in, which
// humitrace-sim runs for every command line naming --image. Run on its own
// it is the whole humitrace-sim, native runs included.
#include <cstring>
#include <iostream>

#include "tools/sim/image_engine.h"
#include "tools/sim/sim_cli.h"
#include "tools/sim/sim_serve.h"

int main(int argc, char **argv)
{
    // humitrace-sweep's workers: many runs in this one process.
    if (argc == 2 && std::strcmp(argv[1], "--serve-runs") == 0)
        return sim_cli::serve_runs(0, 1);
    sim_cli::EngineRunner images;
    return sim_main(argc, argv, std::cin, std::cout, std::cerr, &images);
}
