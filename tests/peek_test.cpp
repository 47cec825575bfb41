// A debugger's reads of the devices (Device::peek): what a read would
// give, with none of its effects. A read of SysTick's CSR clears
// COUNTFLAG and a read of UART0's state tells the machine how long it
// stays; a peek does neither, and reads the same however often it is made.
#include <gtest/gtest.h>

#include <string>

#include "emu/devices/scs.h"
#include "emu/devices/two_wire.h"
#include "emu/devices/uart0.h"
#include "platform/boards/emulated/regs.h"
#include "sim/models/board.h"

namespace {

struct Host : emu::DeviceHost {
    std::uint64_t now = 0;
    std::string faulted;
    int unchanged_calls = 0;
    std::uint64_t cycle() const override { return now; }
    void fault(const std::string &what) override { faulted = what; }
    void unchanged_until(sim::Ns) override { ++unchanged_calls; }
    void schedule(std::uint64_t) override {}
    void request_reset() override {}
};

constexpr std::uint32_t kCsr = 0x010, kRvr = 0x014, kCvr = 0x018, kCalib = 0x01C;
constexpr std::uint32_t kCountFlag = 1u << 16;

std::uint32_t peeked(const emu::Device &d, std::uint32_t offset)
{
    std::uint32_t v = 0xDEADBEEF;
    EXPECT_TRUE(d.peek(offset, v)) << "offset " << offset;
    return v;
}

} // namespace

// SysTick at a reload of 9 from cycle 0: 0 is reached at cycles 10, 20, ...
// Peeks leave COUNTFLAG set for the read that follows them; that read
// clears it for the next peek.
TEST(Peek, SysTickCsrKeepsCountFlag)
{
    Host host;
    emu::Scs scs("the System Control Space", board::scs::kBase, host);
    scs.reset();
    scs.write(kRvr, 4, 9);
    scs.write(kCvr, 4, 0);
    scs.write(kCsr, 4, 1 | 4);
    host.now = 25; // two wraps since the count began
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(peeked(scs, kCsr) & kCountFlag, 0u) << "peek " << i;
    EXPECT_NE(scs.read(kCsr, 4) & kCountFlag, 0u) << "the read after the peeks";
    EXPECT_EQ(peeked(scs, kCsr) & kCountFlag, 0u) << "the read cleared it";
    EXPECT_EQ(scs.read(kCsr, 4) & kCountFlag, 0u);
    host.now = 31; // past the wrap at 30
    EXPECT_NE(peeked(scs, kCsr) & kCountFlag, 0u);
    EXPECT_EQ(host.faulted, "");
}

// Registers without a read effect peek as they read, at every cycle.
TEST(Peek, ScsRegistersAsRead)
{
    Host host;
    emu::Scs scs("the System Control Space", board::scs::kBase, host);
    scs.reset();
    scs.write(kRvr, 4, 1000);
    scs.write(kCvr, 4, 0);
    scs.write(kCsr, 4, 1 | 4);
    scs.write(0x100, 4, 1u << 10);     // NVIC set-enable
    scs.write(0x408, 4, 0xFFFFFFFF);   // priorities 8 to 11
    for (std::uint64_t now : {0ull, 1ull, 500ull, 1000ull, 1001ull, 123456ull}) {
        host.now = now;
        for (std::uint32_t offset : {kRvr, kCvr, kCalib, 0x100u, 0x180u, 0xD00u, 0x400u, 0x408u})
            EXPECT_EQ(peeked(scs, offset), scs.read(offset, 4)) << "offset " << offset << " at cycle " << now;
    }
    EXPECT_EQ(host.faulted, "");
}

// Offsets with no register: no value, and no fault for the run.
TEST(Peek, NoRegisterNoValueNoFault)
{
    Host host;
    sim::Board board;
    emu::Scs scs("the System Control Space", board::scs::kBase, host);
    emu::Uart0 uart("UART0", board::uart::kBase, host, board.uart);
    emu::TwoWire lines("the bus lines", board::twowire::kBase, host, board.bus);
    struct Row {
        const emu::Device &device;
        std::uint32_t offset;
    } rows[] = {{scs, 0x000}, {scs, 0x020}, {scs, 0xFFC}, {uart, 0x00C}, {uart, 0x014}, {lines, 0x004},
                {lines, 0x008}};
    for (const Row &r : rows) {
        std::uint32_t v = 0;
        EXPECT_FALSE(r.device.peek(r.offset, v)) << r.device.name() << " +" << r.offset;
    }
    EXPECT_EQ(host.faulted, "");
}

// A read at an offset with no register faults the run, where a peek finds
// no value: the SCS's first word, the words just past SysTick's four
// (0x10 to 0x1C) and the block's last word.
TEST(Peek, ReadOfNoRegisterFaultsTheRun)
{
    for (std::uint32_t offset : {0x000u, 0x020u, 0x024u, 0xFFCu}) {
        Host host;
        emu::Scs scs("the System Control Space", board::scs::kBase, host);
        scs.reset();
        std::uint32_t v = 0;
        EXPECT_FALSE(scs.peek(offset, v)) << "offset " << offset;
        EXPECT_EQ(scs.read(offset, 4), 0u) << "offset " << offset;
        EXPECT_NE(host.faulted, "") << "offset " << offset;
    }
}

// UART0 with a full FIFO: its state register says so to a peek as to a
// read, but only the read tells the machine until when (for the poll
// loop's skip).
TEST(Peek, UartStateTellsNothing)
{
    Host host;
    sim::Board board;
    emu::Uart0 uart("UART0", board::uart::kBase, host, board.uart);
    uart.reset();
    uart.write(0x10, 4, 420);
    uart.write(0x08, 4, 1);
    EXPECT_EQ(peeked(uart, 0x04), 0u);
    for (std::size_t i = 0; i < sim::Uart::kFifoDepth + 1; ++i)
        uart.write(0x00, 4, 'a');
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(peeked(uart, 0x04), 1u);
    EXPECT_EQ(peeked(uart, 0x08), 1u);
    EXPECT_EQ(peeked(uart, 0x10), 420u);
    EXPECT_EQ(host.unchanged_calls, 0);
    EXPECT_EQ(uart.read(0x04, 4), 1u);
    EXPECT_EQ(host.unchanged_calls, 1);
    EXPECT_EQ(board.uart.sent().size(), sim::Uart::kFifoDepth + 1) << "a peek sent or lost a character";
    EXPECT_EQ(host.faulted, "");
}

// The bus lines peek as the bus stands.
TEST(Peek, LinesAsTheBusStands)
{
    Host host;
    sim::Board board;
    emu::TwoWire lines("the bus lines", board::twowire::kBase, host, board.bus);
    EXPECT_EQ(peeked(lines, 0), 3u);
    lines.write(4, 4, 2); // SDA low
    EXPECT_EQ(peeked(lines, 0), 1u);
    lines.write(4, 4, 1); // SCL low too
    EXPECT_EQ(peeked(lines, 0), 0u);
    lines.write(0, 4, 3);
    EXPECT_EQ(peeked(lines, 0), lines.read(0, 4));
    EXPECT_EQ(peeked(lines, 0), 3u);
}
