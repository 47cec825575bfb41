// The serial side of humitrace-decode: a device opened raw at 115200 8N1,
// read until the caller has what it wants or the other end goes away.
#ifndef HUMITRACE_TOOLS_DECODE_DECODE_SERIAL_H
#define HUMITRACE_TOOLS_DECODE_DECODE_SERIAL_H

#include <functional>
#include <string>
#include <string_view>

namespace decode {

// Opens `path` for reading without making it the controlling terminal and
// without waiting for carrier. Returns the descriptor, or -1 with `error`,
// which for a serial device says how to get at it.
int open_device(const std::string &path, std::string &error);

// What to add to "cannot open" for a serial device: the group whose
// members may open it, or the serial devices there are. Empty if none.
std::string device_hint(const std::string &path, int error);

// Sets a terminal to raw 115200 baud, 8 data bits, no parity, 1 stop bit,
// no flow control. False with `error` if it is not a terminal.
bool configure_serial(int fd, const std::string &path, std::string &error);

enum class End {
    enough,      // `chunk` returned false
    hangup,      // end of input: EIO, or end of file
    interrupted, // SIGINT or SIGTERM
    error,       // a read error, in `error`
};

// Reads `fd` and hands each chunk to `chunk` until it returns false, the
// input ends, or an interrupt arrives (caught only while reading here).
// When `quiet_ms` gives a time (else -1) and nothing arrives for that
// long, `on_quiet` is called; it returns false to stop (End::enough).
End read_stream(int fd, const std::function<bool(std::string_view)> &chunk, std::string &error,
                const std::function<int()> &quiet_ms = {}, const std::function<bool()> &on_quiet = {});

} // namespace decode

#endif
