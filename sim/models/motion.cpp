#include "sim/models/motion.h"

namespace sim {

RegisterImage accelerometer_image()
{
    RegisterImage r;
    // 0x01..0x06: X, Y and Z, each a left-aligned 10-bit pair (MSB first);
    // at 2 g full scale 1 g is 256 counts: Z reads 0x4000, X and Y 0.
    r.value[0x05] = 0x40;
    r.value[kAccelerometerWhoAmI] = 0x5A;
    // The status, the measurements, the system mode, the interrupt source
    // and the identity only read.
    for (int reg = 0x00; reg <= 0x06; ++reg)
        r.writable[reg] = false;
    for (int reg = 0x0B; reg <= kAccelerometerWhoAmI; ++reg)
        r.writable[reg] = false;
    return r;
}

RegisterImage magnetometer_image()
{
    RegisterImage r;
    // 0x01..0x06: X, Y and Z, each a signed 16-bit pair (MSB first): a
    // field of a few hundred counts, as the earth's gives.
    r.value[0x01] = 0x01;
    r.value[0x02] = 0x2C; // X  300
    r.value[0x03] = 0xFF;
    r.value[0x04] = 0x38; // Y -200
    r.value[0x05] = 0xFE;
    r.value[0x06] = 0x0C; // Z -500
    r.value[kMagnetometerWhoAmI] = 0xC4;
    // The status, the measurements, the identity and the temperature only
    // read.
    for (int reg = 0x00; reg <= 0x08; ++reg)
        r.writable[reg] = false;
    r.writable[0x0F] = false;
    return r;
}

MotionSensors::MotionSensors(Bus &bus)
    : accelerometer(bus, kAccelerometerAddress, Sensor::Advance::always),
      magnetometer(bus, kMagnetometerAddress, Sensor::Advance::always)
{
    accelerometer.image = accelerometer_image();
    magnetometer.image = magnetometer_image();
}

} // namespace sim
