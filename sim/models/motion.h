// The BBC micro:bit v1's two on-board motion sensors: an accelerometer at
// 7-bit address 0x1D and a magnetometer at 0x0E, on the same bus as the
// edge connector's I2C pins (the board revision and where the addresses
// come from: README, "The micro:bit's own bus parties"). Each is the
// sensor's target machine at its own address over a register map of its
// own, with fixed content (writes to a register that only reads are
// acknowledged and change nothing): they answer their address and their registers,
// and never drive the bus otherwise. Only the micro:bit's board has them
// (emu/boards/microbit.cpp); the native run and the emulated board do not.
#ifndef HUMITRACE_SIM_MODELS_MOTION_H
#define HUMITRACE_SIM_MODELS_MOTION_H

#include <cstdint>

#include "sim/bus/bus.h"
#include "sim/models/sensor.h"

namespace sim {

constexpr std::uint8_t kAccelerometerAddress = 0x1D;
constexpr std::uint8_t kMagnetometerAddress = 0x0E;

// Their identity registers, the first thing a driver reads of each.
constexpr std::uint8_t kAccelerometerWhoAmI = 0x0D; // reads 0x5A
constexpr std::uint8_t kMagnetometerWhoAmI = 0x07;  // reads 0xC4

// The register content each holds at power-on, at rest, flat on a table.
RegisterImage accelerometer_image();
RegisterImage magnetometer_image();

struct MotionSensors {
    explicit MotionSensors(Bus &bus);

    Sensor accelerometer;
    Sensor magnetometer;

    // Address bytes that named either of them.
    std::uint64_t addressed() const { return accelerometer.addressed() + magnetometer.addressed(); }
};

} // namespace sim

#endif
