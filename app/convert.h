// The arithmetic of the readout, one small function per step, shared by
// the firmware run and the host tools that check its traces.
//
// Integers are 32-bit two's complement; floating point is IEEE double with
// each operation rounded on its own (build with -ffp-contract=off), and
// results are stored in single precision.
#ifndef HUMITRACE_CONVERT_H
#define HUMITRACE_CONVERT_H

#include "component.h"

namespace conv {

// A byte read as an int16 register value: the low 16 bits, signed.
constexpr int16 as_int16(uint32 read) { return static_cast<int16>(static_cast<uint16>(read & 0xFFFFu)); }

// A byte read as a register byte: the low 8 bits.
constexpr uint8 as_byte(uint32 read) { return static_cast<uint8>(read & 0xFFu); }

// A 16-bit calibration or output word: upper * 256 + lower, signed.
constexpr int word16(uint8 upper, uint8 lower)
{
    return static_cast<int16>(static_cast<uint16>((upper << 8) | lower));
}

// The 10-bit temperature calibration points: bits 0-1 and 2-3 of the raw
// byte at 0x35 are bits 8-9 of Temp0 and Temp1.
constexpr int temp0_of(int raw, int t0) { return (raw & 0x03) * 256 + t0; }
constexpr int temp1_of(int raw, int t1) { return (raw & 0x0C) * 64 + t1; }

// The temperature word is shown unfolded, then used as signed.
constexpr int fold16(int word) { return word > 32767 ? word - 65536 : word; }

// Integer division truncating toward zero; a zero divisor gives 0.
constexpr int div0(int a, int b) { return b == 0 ? 0 : a / b; }

// t7: the 10-bit offset Temp0 / 8 as a double, truncated toward zero.
inline int t7_of(int temp0) { return static_cast<int>(temp0 * 0.125); }

// p / d with IEEE semantics; a NaN from 0 / 0 is given a clear sign bit,
// since some hosts produce the default NaN with its sign set.
inline double quotient(double p, double d)
{
    double q = p / d;
    if (q != q)
        q = __builtin_nan("");
    return q;
}

inline float humidity_of(int H0, int H1, int H2, int H3, int hum)
{
    double p = static_cast<double>(H1 - H0) * static_cast<double>(hum - H2);
    double s = static_cast<double>(H0) + quotient(p, static_cast<double>(H3 - H2));
    return static_cast<float>(s);
}

// Offset and slope from the 10-bit calibration points.
inline float ctemp_of(int Temp0, int Temp1, int T2, int T3, int temp)
{
    double k = Temp0 * 0.125;
    double m = static_cast<double>(Temp1 - Temp0) * 0.125;
    double p = m * static_cast<double>(temp - T2);
    double s = k + quotient(p, static_cast<double>(T3 - T2));
    return static_cast<float>(s);
}

inline float ftemp_of(float cTemp)
{
    double p = static_cast<double>(cTemp) * 1.8;
    return static_cast<float>(p + 32.0);
}

} // namespace conv

#endif
