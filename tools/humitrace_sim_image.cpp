// humitrace-sim-image: humitrace-sim with the emulator linked in, which
// humitrace-sim runs for every command line naming --image. Run on its own
// it is the whole humitrace-sim, native runs included.
#include <iostream>

#include "sim_cli.h"

int main(int argc, char **argv)
{
    return sim_main(argc, argv, std::cin, std::cout, std::cerr);
}
