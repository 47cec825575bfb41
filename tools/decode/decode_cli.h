// humitrace-decode: serial traces of the firmware turned into checked
// records, one per run, on `out`; problems and messages on `err`. `in` is
// what "-" reads.
#ifndef HUMITRACE_DECODE_CLI_H
#define HUMITRACE_DECODE_CLI_H

#include <istream>
#include <ostream>

// Exit status: 0 when every run is consistent, 1 when a run is broken or
// inconsistent (or there is none), 2 for usage and I/O errors.
int decode_main(int argc, const char *const *argv, std::istream &in, std::ostream &out, std::ostream &err);

#endif
