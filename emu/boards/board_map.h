// A board as the machine builds it: a named table of its devices, each
// with its base, the size of its page, its name in messages and how it is
// made over the simulated board. The machine maps, resets, renews, names
// and shows the devices from the table alone, so that another board is
// another table.
#ifndef HUMITRACE_EMU_BOARDS_BOARD_MAP_H
#define HUMITRACE_EMU_BOARDS_BOARD_MAP_H

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "emu/devices/device.h"
#include "sim/models/board.h"

namespace emu {

struct DeviceSpec {
    const char *name; // in messages: "UART0"
    std::uint32_t base;
    std::uint32_t size; // of the page it answers in
    std::unique_ptr<Device> (*make)(const DeviceSpec &spec, DeviceHost &host, sim::Board &board);

    bool holds(std::uint32_t address) const { return address - base < size; }
};

struct BoardSpec {
    const char *name; // as an image's humitrace_board names it, and --board
    std::span<const DeviceSpec> devices;
    std::uint32_t flash_size; // at kFlashBase, at most kFlashSpan
    std::uint32_t ram_size;   // at kRamBase, at most kRamSize
    std::uint64_t cpu_hz;     // the core's clock: virtual time from cycles
    // Whether its flash takes wait states (--wait-states): false where the
    // chip's reference manual gives its flash none at its clock.
    bool wait_states;
    const char *title; // in messages: "the BBC micro:bit v1 (nRF51822)"
    // Adds the board's own bus parties to the simulated board, once for
    // that board (null: it has none beyond the sensor).
    void (*parties)(sim::Board &board);

    // The device whose page holds `address`, or null.
    const DeviceSpec *at(std::uint32_t address) const;
};

// Every board the emulator knows, each a table of its own
// (emu/boards/<name>.cpp, over platform/boards/<name>/regs.h).
std::span<const BoardSpec *const> boards();
// The board of that name, or null.
const BoardSpec *find_board(std::string_view name);
// The names find_board knows, for messages: "emulated, microbit".
std::string board_names();

// The board the image is built for (platform/boards/emulated), and the one an
// image that names no board runs on.
const BoardSpec &emulated_board();
// The BBC micro:bit v1 (platform/boards/microbit).
const BoardSpec &microbit_board();

} // namespace emu

#endif
