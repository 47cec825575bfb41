// The image a benchmark runs: the arm preset's, or HUMITRACE_IMAGE's.
// Loaded once; a file that is no image ends the benchmark with exit 2.
#ifndef HUMITRACE_BENCH_IMAGE_H
#define HUMITRACE_BENCH_IMAGE_H

#include <cstdio>
#include <cstdlib>
#include <string>

#include "emu/image/elf_image.h"

namespace bench {

inline std::string image_path()
{
    const char *env = std::getenv("HUMITRACE_IMAGE");
    return env ? env : HUMITRACE_DEFAULT_IMAGE;
}

inline const emu::ElfImage &image()
{
    static const emu::ElfImage loaded = [] {
        std::string error;
        auto elf = emu::load_elf(image_path(), error);
        if (!elf) {
            std::fprintf(stderr, "%s\n", error.c_str());
            std::exit(2);
        }
        return *elf;
    }();
    return loaded;
}

} // namespace bench

#endif
