// A simulated board: the virtual clock, the bus with the sensor on it and
// the UART. The host backend of the component API runs the firmware here.
#ifndef HUMITRACE_SIM_MODELS_BOARD_H
#define HUMITRACE_SIM_MODELS_BOARD_H

#include "sim/bus/bus.h"
#include "sim/bus/clock.h"
#include "sim/models/sensor.h"
#include "sim/models/uart.h"

namespace sim {

struct Board {
    Clock clock;
    Bus bus{clock};
    Sensor sensor{bus};
    Uart uart{clock};
};

} // namespace sim

#endif
