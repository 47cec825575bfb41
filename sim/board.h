// A simulated board: the virtual clock, the bus with the sensor on it and
// the UART. The host backend of the component API runs the firmware here.
#ifndef HUMITRACE_SIM_BOARD_H
#define HUMITRACE_SIM_BOARD_H

#include "bus.h"
#include "clock.h"
#include "sensor.h"
#include "uart.h"

namespace sim {

struct Board {
    Clock clock;
    Bus bus{clock};
    Sensor sensor{bus};
    Uart uart{clock};
};

} // namespace sim

#endif
