// What the bus answered the master's calls since reset, one count a
// result: the backend keeps it, nothing in the image reads it. A debugger
// (QEMU's monitor, gdb) reads it by its symbol at the idle loop, to tell
// why a run printed what it printed: a run with no sensor and one with a
// bus that never came free print the same failure values, but here the
// first counts not-acknowledged calls and the second refused STARTs.
#ifndef HUMITRACE_MICROBIT_BUS_RESULTS_H
#define HUMITRACE_MICROBIT_BUS_RESULTS_H

#include <stdint.h>

extern "C" {

struct BusResults {
    uint32_t done;        // I2C_RESULT_DONE
    uint32_t arb_lost;    // I2C_RESULT_ARB_LOST
    uint32_t nack;        // I2C_RESULT_NACK
    uint32_t not_ready;   // I2C_RESULT_NOT_READY
    uint32_t bus_busy;    // I2C_RESULT_BUS_BUSY
    uint32_t bus_error;   // I2C_RESULT_BUS_ERROR
    uint32_t read_failed; // a byte read that returned I2C_READ_FAILED
    uint32_t bytes_read;  // a byte read that returned a byte
    uint32_t other;       // any other result (none is expected)
};

extern BusResults bus_results;

} // extern "C"

#endif
