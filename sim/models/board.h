// A simulated board: the virtual clock, the bus with the sensor on it and
// the UART. The host backend of the component API runs the firmware here.
// A board with more parties of its own on the bus (the micro:bit's motion
// sensors) has them added by the machine that runs an image for it.
#ifndef HUMITRACE_SIM_MODELS_BOARD_H
#define HUMITRACE_SIM_MODELS_BOARD_H

#include <optional>

#include "sim/bus/bus.h"
#include "sim/bus/clock.h"
#include "sim/models/motion.h"
#include "sim/models/sensor.h"
#include "sim/models/uart.h"

namespace sim {

struct Board {
    Clock clock;
    Bus bus{clock};
    Sensor sensor{bus};
    Uart uart{clock};
    std::optional<MotionSensors> motion; // the micro:bit's, where that board runs
};

} // namespace sim

#endif
