// What the gdb stub's `monitor bus` shows of the board: the two lines,
// the run's transaction (its number as `--fault KIND@N` counts, under way
// or over) and the sensor's state and register pointer, as one line.
#ifndef HUMITRACE_EMU_GDB_COMMANDS_H
#define HUMITRACE_EMU_GDB_COMMANDS_H

#include <string>

#include "sim/bus/transactions.h"
#include "sim/models/board.h"

namespace emu {

std::string bus_state(const sim::Board &board, const sim::TransactionCount &count);

} // namespace emu

#endif
