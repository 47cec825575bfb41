// The emulated board's devices: the board today's images are built for
// (platform/boards/emulated), its addresses from that board's regs.h.
#include "emu/boards/board_map.h"

#include "emu/devices/scs.h"
#include "emu/devices/two_wire.h"
#include "emu/devices/uart0.h"
#include "platform/boards/emulated/regs.h"

namespace emu {

namespace {

constexpr DeviceSpec kEmulated[] = {
    {"UART0", board::uart::kBase, board::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &b) -> std::unique_ptr<Device> {
         return std::make_unique<Uart0>(s.name, s.base, h, b.uart);
     }},
    {"the bus lines", board::twowire::kBase, board::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &b) -> std::unique_ptr<Device> {
         return std::make_unique<TwoWire>(s.name, s.base, h, b.bus);
     }},
    {"the System Control Space", board::scs::kBase, board::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &) -> std::unique_ptr<Device> {
         return std::make_unique<Scs>(s.name, s.base, h);
     }},
};

constexpr BoardSpec kEmulatedBoard{"emulated", kEmulated, 128 * 1024, 16 * 1024, board::kCpuHz, true,
                                   "the emulated board", nullptr};

} // namespace

const BoardSpec &emulated_board()
{
    return kEmulatedBoard;
}

} // namespace emu
