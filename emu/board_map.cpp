#include "board_map.h"

#include "board/regs.h"
#include "devices/scs.h"
#include "devices/two_wire.h"
#include "devices/uart0.h"

namespace emu {

const DeviceSpec *BoardSpec::at(std::uint32_t address) const
{
    for (const DeviceSpec &d : devices)
        if (d.holds(address))
            return &d;
    return nullptr;
}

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

constexpr BoardSpec kEmulatedBoard{"emulated", kEmulated};

} // namespace

const BoardSpec &emulated_board()
{
    return kEmulatedBoard;
}

} // namespace emu
