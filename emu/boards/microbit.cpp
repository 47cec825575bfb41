// The BBC micro:bit v1's devices (platform/boards/microbit), its addresses
// from that board's regs.h; the core's System Control Space from the
// emulated board's, which the Cortex-M0 places alike.
#include "emu/boards/board_map.h"

#include "emu/devices/nrf_clock.h"
#include "emu/devices/nrf_gpio.h"
#include "emu/devices/nrf_timer.h"
#include "emu/devices/nrf_uart.h"
#include "emu/devices/scs.h"
#include "platform/boards/emulated/regs.h"
#include "platform/boards/microbit/regs.h"

namespace emu {

namespace {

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

// The motion sensors share the bus of the edge connector's I2C pins.
void add_motion_sensors(sim::Board &board)
{
    if (!board.motion)
        board.motion.emplace(board.bus);
}

// The nRF51's flash answers in one cycle at 16 MHz: the reference manual
// gives its code memory no wait states, so the board has no such axis.
constexpr BoardSpec kMicrobitBoard{"microbit", kMicrobit, microbit::kFlashSize, microbit::kRamSize, microbit::kCpuHz,
                                   false, "the BBC micro:bit v1 (nRF51822)", add_motion_sensors};

} // namespace

const BoardSpec &microbit_board()
{
    return kMicrobitBoard;
}

} // namespace emu
