#include <iostream>

#include "tools/decode/decode_cli.h"

int main(int argc, char **argv)
{
    return decode_main(argc, argv, std::cin, std::cout, std::cerr);
}
