#include <iostream>

#include "tools/sweep/sweep_cli.h"

int main(int argc, char **argv)
{
    return sweep_main(argc, argv, std::cout, std::cerr);
}
