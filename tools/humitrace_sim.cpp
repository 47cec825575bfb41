#include <iostream>

#include "sim_cli.h"

int main(int argc, char **argv)
{
    return sim_main(argc, argv, std::cin, std::cout, std::cerr);
}
