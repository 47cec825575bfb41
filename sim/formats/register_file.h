// Register images as the text i2c-tools' i2cdump prints in byte mode, so a
// dump of a real sensor can be replayed in the simulator and a trace's
// registers written back out.
#ifndef HUMITRACE_SIM_FORMATS_REGISTER_FILE_H
#define HUMITRACE_SIM_FORMATS_REGISTER_FILE_H

#include <array>
#include <istream>
#include <string>

#include "sim/models/sensor.h"

namespace sim {

// Reads a dump. Rows 00: to 70: are the registers, 80: to f0: are checked
// and otherwise ignored; XX marks a register that does not answer, and a
// dump whose registers are nothing but XX means no sensor. Blank cells (a
// dump of a range) and missing rows set nothing, and `given` (if not null)
// tells which registers the dump sets. On failure returns false with
// `error` as "NAME:LINE: what".
bool read_i2cdump(std::istream &in, const std::string &name, RegisterImage &image,
                  std::string &error, std::array<bool, 128> *given = nullptr);

// Writes rows 00: to 70: (and their mirrors 80: to f0:), with XX for the
// registers that `known` leaves out, and for all of them when the sensor
// is absent (a dump of nothing but XX reads back as no sensor).
std::string write_i2cdump(const RegisterImage &image, const std::array<bool, 128> &known);

// The default sensor: the worked example's calibration and outputs.
RegisterImage default_image();

} // namespace sim

#endif
