#include "board_map.h"

#include "board/regs.h"
#include "boards/microbit/regs.h"
#include "devices/nrf_clock.h"
#include "devices/nrf_gpio.h"
#include "devices/nrf_timer.h"
#include "devices/nrf_uart.h"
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

constexpr BoardSpec kEmulatedBoard{"emulated", kEmulated, 128 * 1024, 16 * 1024, board::kCpuHz, true,
                                   "the emulated board"};

// The blocks the port uses, at their instance bases; the core's System
// Control Space without SysTick, which this chip lacks.
constexpr DeviceSpec kMicrobit[] = {
    {"CLOCK", microbit::clock::kBase, microbit::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &) -> std::unique_ptr<Device> {
         return std::make_unique<NrfClock>(s.name, s.base, h);
     }},
    {"UART0", microbit::uart::kBase, microbit::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &b) -> std::unique_ptr<Device> {
         return std::make_unique<NrfUart>(s.name, s.base, h, b.uart);
     }},
    {"TIMER0", microbit::timer::kBase, microbit::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &) -> std::unique_ptr<Device> {
         return std::make_unique<NrfTimer>(s.name, s.base, h);
     }},
    {"GPIO", microbit::gpio::kBase, microbit::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &b) -> std::unique_ptr<Device> {
         return std::make_unique<NrfGpio>(s.name, s.base, h, b.bus);
     }},
    {"the System Control Space", board::scs::kBase, board::kDevicePage,
     [](const DeviceSpec &s, DeviceHost &h, sim::Board &) -> std::unique_ptr<Device> {
         return std::make_unique<Scs>(s.name, s.base, h, false);
     }},
};

// The nRF51's flash answers in one cycle at 16 MHz: the reference manual
// gives its code memory no wait states, so the board has no such axis.
constexpr BoardSpec kMicrobitBoard{"microbit", kMicrobit, microbit::kFlashSize, microbit::kRamSize, microbit::kCpuHz,
                                   false, "the BBC micro:bit v1 (nRF51822)"};

constexpr const BoardSpec *kBoards[] = {&kEmulatedBoard, &kMicrobitBoard};

} // namespace

const BoardSpec &emulated_board()
{
    return kEmulatedBoard;
}

const BoardSpec &microbit_board()
{
    return kMicrobitBoard;
}

const BoardSpec *find_board(std::string_view name)
{
    for (const BoardSpec *b : kBoards)
        if (name == b->name)
            return b;
    return nullptr;
}

std::string board_names()
{
    std::string s;
    for (const BoardSpec *b : kBoards)
        s += (s.empty() ? "" : ", ") + std::string(b->name);
    return s;
}

} // namespace emu
