// The boards the emulator knows, and the look-up of a device by address.
#include "emu/boards/board_map.h"

namespace emu {

const DeviceSpec *BoardSpec::at(std::uint32_t address) const
{
    for (const DeviceSpec &d : devices)
        if (d.holds(address))
            return &d;
    return nullptr;
}

std::span<const BoardSpec *const> boards()
{
    // A board more is its table (a file of its own beside emulated.cpp) and a row here.
    static const BoardSpec *const all[] = {&emulated_board(), &microbit_board()};
    return all;
}

const BoardSpec *find_board(std::string_view name)
{
    for (const BoardSpec *b : boards())
        if (name == b->name)
            return b;
    return nullptr;
}

std::string board_names()
{
    std::string s;
    for (const BoardSpec *b : boards())
        s += (s.empty() ? "" : ", ") + std::string(b->name);
    return s;
}

} // namespace emu
