// A block of instructions as the fast core runs it: one hook call at its
// start, the instructions' own bookkeeping done as each access or the
// next block shows they ran. A block it cannot keep exact that way (an
// instruction the exact path must stop at or look at on its own) runs on
// the exact core. The machine's code that works blocks out, replays them
// and switches between the cores is in blocks.cpp.
#ifndef HUMITRACE_EMU_CORE_BLOCKS_H
#define HUMITRACE_EMU_CORE_BLOCKS_H

#include <cstdint>
#include <vector>

namespace emu {

struct Block {
    std::uint32_t size = 0;
    bool fast = true;
    std::int32_t sp_low = 0; // the lowest SP its instructions reach, from the SP it starts with
    std::vector<std::uint32_t> at;         // its instructions' addresses
    std::vector<std::uint32_t> access_end; // data accesses up to and including each
    std::vector<std::uint32_t> worst_at;   // cycles at most from its start to each's start
};

} // namespace emu

#endif
