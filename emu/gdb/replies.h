// The gdb stub's error replies, shared by its packet handlers.
#ifndef HUMITRACE_EMU_GDB_REPLIES_H
#define HUMITRACE_EMU_GDB_REPLIES_H

namespace emu {

// Error replies: a malformed packet, a packet longer than kPacketSize,
// memory outside the map, an address no breakpoint can take (or a
// watched range that wraps past 0xFFFFFFFF), more breakpoints or
// watchpoints than the stub keeps.
inline constexpr const char *kBadPacket = "E01";
inline constexpr const char *kOverlong = "E02";
inline constexpr const char *kNoMemory = "E03";
inline constexpr const char *kBadAddress = "E04";
inline constexpr const char *kTooMany = "E05";

} // namespace emu

#endif
