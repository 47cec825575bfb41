// A board as the machine builds it: a named table of its devices, each
// with its base, the size of its page, its name in messages and how it is
// made over the simulated board. The machine maps, resets, renews, names
// and shows the devices from the table alone, so that another board is
// another table.
#ifndef HUMITRACE_EMU_BOARD_MAP_H
#define HUMITRACE_EMU_BOARD_MAP_H

#include <cstdint>
#include <memory>
#include <span>

#include "board.h"
#include "devices/device.h"

namespace emu {

struct DeviceSpec {
    const char *name; // in messages: "UART0"
    std::uint32_t base;
    std::uint32_t size; // of the page it answers in
    std::unique_ptr<Device> (*make)(const DeviceSpec &spec, DeviceHost &host, sim::Board &board);

    bool holds(std::uint32_t address) const { return address - base < size; }
};

struct BoardSpec {
    const char *name;
    std::span<const DeviceSpec> devices;

    // The device whose page holds `address`, or null.
    const DeviceSpec *at(std::uint32_t address) const;
};

// The board the image is built for (platform/board).
const BoardSpec &emulated_board();

} // namespace emu

#endif
