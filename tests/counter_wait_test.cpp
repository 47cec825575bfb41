// The laps of a wait on SysTick's counter as the machine interprets them,
// against the engine executing the same instructions: a table of the
// instructions a lap may hold, each run from many register states, must
// leave the same registers and flags and take the same way.
#include <cstdint>
#include <cstdio>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include "emu/cpu/counter_wait.h"
#include "emu/devices/scs.h"
#include "emu/image/memory.h"
#include "platform/boards/emulated/regs.h"

namespace {

constexpr std::uint32_t kCounter = 0xE000E018;
constexpr std::uint32_t kLoad = 0x100; // LDR r0, [r7]: the lap's read
constexpr std::uint32_t kUnder = 0x102; // the instruction under test
constexpr std::uint32_t kData = emu::kRamBase + 0x800; // where loads point
constexpr std::uint32_t kLiteral = 0x200;

struct Core {
    uc_engine *uc = nullptr;
    emu::Memory memory;
    Core()
    {
        EXPECT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc), UC_ERR_OK);
        EXPECT_EQ(uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map_ptr(uc, 0, emu::kFlashSize, UC_PROT_ALL, memory.flash.data()), UC_ERR_OK);
        EXPECT_EQ(uc_mem_map_ptr(uc, emu::kRamBase, emu::kRamSize, UC_PROT_ALL, memory.ram.data()), UC_ERR_OK);
        std::mt19937 random(7);
        for (std::uint8_t &b : memory.ram)
            b = static_cast<std::uint8_t>(random());
        for (std::uint32_t a = kLiteral; a < kLiteral + 0x400; ++a)
            memory.flash[a] = static_cast<std::uint8_t>(random());
    }
    ~Core() { uc_close(uc); }
    void put(std::uint32_t address, std::uint16_t hw)
    {
        memory.flash[address] = static_cast<std::uint8_t>(hw);
        memory.flash[address + 1] = static_cast<std::uint8_t>(hw >> 8);
        // The engine translates the bytes anew.
        uc_ctl_remove_cache(uc, address, address + 2);
    }
    // One instruction at kUnder from `in`: the registers after it, and
    // where it went.
    emu::LapRegs step(const emu::LapRegs &in, std::uint32_t &pc)
    {
        static constexpr int kRegs[15] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2,  UC_ARM_REG_R3,
                                          UC_ARM_REG_R4, UC_ARM_REG_R5, UC_ARM_REG_R6,  UC_ARM_REG_R7,
                                          UC_ARM_REG_R8, UC_ARM_REG_R9, UC_ARM_REG_R10, UC_ARM_REG_R11,
                                          UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
        for (int i = 0; i < 15; ++i)
            uc_reg_write(uc, kRegs[i], &in.r[i]);
        std::uint32_t xpsr = in.apsr | 1u << 24;
        uc_reg_write(uc, UC_ARM_REG_XPSR, &xpsr);
        EXPECT_EQ(uc_emu_start(uc, kUnder | 1, 0xFFFFFFFF, 0, 1), UC_ERR_OK);
        emu::LapRegs out;
        for (int i = 0; i < 15; ++i)
            uc_reg_read(uc, kRegs[i], &out.r[i]);
        uc_reg_read(uc, UC_ARM_REG_XPSR, &xpsr);
        out.apsr = xpsr & 0xF0000000u;
        uc_reg_read(uc, UC_ARM_REG_PC, &pc);
        return out;
    }
};

std::string hex(std::uint32_t v)
{
    char s[12];
    std::snprintf(s, sizeof s, "0x%08X", v);
    return s;
}

TEST(CounterWait, LapsComputeAsTheCoreDoes)
{
    // Each row: an encoding, or a family of them over its register and
    // immediate fields (the mask's bits), none touching r7 (the read's
    // base) or writing SP or PC.
    struct Row {
        const char *name;
        std::uint16_t base, mask;
    } rows[] = {
        {"LSLS/LSRS/ASRS #imm", 0x0000, 0x17FF},
        {"ADDS/SUBS reg, imm3", 0x1800, 0x07FF},
        {"MOVS/CMP #imm8", 0x2000, 0x0EFF},
        {"ADDS/SUBS #imm8", 0x3000, 0x0EFF},
        {"AND ... MVN", 0x4000, 0x03FF},
        {"ADD/CMP/MOV high", 0x4400, 0x03FF},
        {"LDR literal", 0x4800, 0x06FF},
        {"LDR/LDRH/LDRB/LDRSB/LDRSH reg", 0x5600, 0x09FF},
        {"LDR #imm", 0x6800, 0x07FF},
        {"LDRB #imm", 0x7800, 0x07FF},
        {"LDRH #imm", 0x8800, 0x07FF},
        {"LDR SP", 0x9800, 0x06FF},
        {"ADR, ADD SP", 0xA000, 0x0EFF},
        {"SXTH/SXTB/UXTH/UXTB", 0xB200, 0x00FF},
        {"REV/REV16/REVSH", 0xBA00, 0x00FF},
        {"B<cond> back", 0xD0FD, 0x0F00},
    };
    Core core;
    core.put(kLoad, 0x6838); // LDR r0, [r7]
    core.put(kUnder + 2, 0xE7FC); // B kLoad
    std::mt19937 random(1);
    const std::uint32_t edges[] = {0, 1, 2, 31, 32, 33, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0xFF, 0x100};
    auto value = [&](bool pointer) -> std::uint32_t {
        if (pointer)
            return kData + (random() & 0x1FC);
        std::uint32_t pick = random() % 4;
        return pick == 0 ? edges[random() % std::size(edges)] : pick == 1 ? random() & 0x3F : random();
    };
    int compared = 0;
    for (const Row &row : rows) {
        for (int n = 0; n < 600; ++n) {
            std::uint16_t hw = static_cast<std::uint16_t>(row.base | (random() & row.mask));
            bool loads = (hw & 0xF000) == 0x5000 || (hw >> 11) == 0x0D || (hw >> 11) == 0x0F || (hw >> 11) == 0x11;
            unsigned op = (hw >> 8) & 3, hd = (hw & 7) | ((hw >> 4) & 8), hm = (hw >> 3) & 15;
            // Left out: a load based on r7 (the counter's address) or r0 (what
            // the lap read), stores,
            // SP, LR or PC in a high-register form, BX, and the forms the
            // core refuses (CMP of two low registers in that form, REV's
            // unallocated one, UDF and SVC).
            auto read_or_base = [](unsigned r) { return r == 0 || r == 7; };
            if ((loads && (read_or_base((hw >> 3) & 7) || ((hw & 0xF000) == 0x5000 && read_or_base((hw >> 6) & 7)))) ||
                ((hw & 0xF000) == 0x5000 && ((hw >> 9) & 7) < 3) ||
                ((hw & 0xFC00) == 0x4400 && (hd >= 13 || hm >= 13 || op == 3 || (op == 1 && hd < 8 && hm < 8))) ||
                ((hw & 0xFF00) == 0xBA00 && ((hw >> 6) & 3) == 2) || ((hw & 0xF000) == 0xD000 && ((hw >> 8) & 15) >= 14))
                continue;
            core.put(kUnder, hw);
            // Loads point into RAM: their base registers hold RAM addresses,
            // their offsets small aligned ones.
            emu::LapRegs in;
            for (unsigned r = 0; r < 15; ++r)
                in.r[r] = value(false);
            if (loads) {
                in.r[(hw >> 3) & 7] = kData;
                if ((hw & 0xF000) == 0x5000)
                    in.r[(hw >> 6) & 7] = random() & 0x1FC;
            }
            in.r[7] = kCounter;
            in.r[13] = kData + 0x400;
            in.apsr = static_cast<std::uint32_t>(random()) & 0xF0000000u;
            std::uint32_t read = value(false);
            emu::Lap lap = emu::lap(core.memory, kLoad, kCounter, in, read);
            emu::LapRegs before = in;
            before.r[0] = read;
            std::uint32_t pc = 0;
            emu::LapRegs after = core.step(before, pc);
            bool taken = pc == kLoad;
            std::string what = std::string(row.name) + ": " + hex(hw) + " from r0 " + hex(read) + " r1 " +
                               hex(in.r[1]) + " apsr " + hex(in.apsr);
            ASSERT_TRUE(lap.back) << what;
            ASSERT_EQ(lap.steps, taken ? 2u : 3u) << what;
            for (unsigned r = 0; r < 15; ++r)
                ASSERT_EQ(lap.out.r[r], after.r[r]) << what << ": r" << r;
            ASSERT_EQ(lap.out.apsr, after.apsr) << what;
            ++compared;
        }
    }
    EXPECT_GT(compared, 3000);
}

// As the machine starts a lap: no register known, each read from the
// core where the lap first uses it. The flags and LR are told apart: a lap
// that sets the flags leaves LR the core's, and one given LR but not the
// flags takes its branch on the core's flags.
TEST(CounterWait, ALapReadsWhatItDoesNotKnowFromTheCore)
{
    struct Source final : emu::LapSource {
        std::uint32_t regs[15] = {};
        std::uint32_t xpsr = 0;
        std::uint32_t reg(unsigned r) const override { return regs[r]; }
        std::uint32_t apsr() const override { return xpsr; }
    } source;
    for (unsigned r = 0; r < 15; ++r)
        source.regs[r] = 0x11111111u * (r + 1);
    source.regs[7] = kCounter;
    source.regs[1] = 0x100; // the bound the counter is compared with
    source.regs[14] = 0x00000235; // LR: a return into flash
    source.xpsr = 1u << 29 | 1u << 24; // C, and the Thumb bit
    constexpr std::uint32_t kRead = 0x200; // above the bound: the wait goes on
    struct Case {
        const char *name;
        std::uint16_t under, next; // at kUnder and after it
        std::uint32_t known;       // what the lap is given in `r`, not from the core
        unsigned steps;
    } cases[] = {
        {"cmp r0, r1; bhi: the flags set, LR the core's", 0x4288, 0xD8FC, 0, 3},
        {"bhi on the core's flags, LR given", 0xD8FD, 0xE7FC, 1u << 14, 2},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Core core;
        core.put(kLoad, 0x6838); // ldr r0, [r7]
        core.put(kUnder, c.under);
        core.put(kUnder + 2, c.next);
        emu::LapRegs in;
        in.known = c.known;
        in.source = &source;
        // What is not known must not be used: a value unlike the core's.
        for (unsigned r = 0; r < 15; ++r)
            in.r[r] = c.known >> r & 1 ? source.regs[r] : 0xBAD00000u + r;
        emu::Lap lap = emu::lap(core.memory, kLoad, kCounter, in, kRead);
        // The engine from the same registers, the load done.
        emu::LapRegs before;
        for (unsigned r = 0; r < 15; ++r)
            before.r[r] = source.regs[r];
        before.r[0] = kRead;
        before.apsr = source.xpsr & 0xF0000000u;
        std::uint32_t pc = 0;
        emu::LapRegs after = core.step(before, pc);
        if (c.steps == 2) {
            EXPECT_EQ(pc, kLoad) << "the engine's branch";
        }
        EXPECT_TRUE(lap.back);
        EXPECT_EQ(lap.steps, c.steps);
        for (unsigned r = 0; r < 15; ++r)
            EXPECT_EQ(lap.out.reg(r), after.r[r]) << "r" << r;
        EXPECT_EQ(lap.out.flags(), after.apsr);
    }
}

TEST(CounterWait, LapsEndAtWhatAWaitMayNotDo)
{
    // After the read: a store, a push, a call, a second read of the
    // counter, a read of another device, an unaligned load. None comes
    // back: none is a lap of a wait.
    struct Row {
        const char *name;
        std::uint16_t hw[2];
        std::uint32_t r1;
    } rows[] = {
        {"STR", {0x6008, 0xE7FC}, kData},          // str r0, [r1]
        {"STR reg", {0x5088, 0xE7FC}, kData},      // str r0, [r1, r2]
        {"STRH reg", {0x5288, 0xE7FC}, kData},     // strh r0, [r1, r2]
        {"STRB reg", {0x5488, 0xE7FC}, kData},     // strb r0, [r1, r2]
        {"STRB", {0x7008, 0xE7FC}, kData},         // strb r0, [r1]
        {"PUSH", {0xB401, 0xE7FC}, 0},             // push {r0}
        {"BL", {0xF000, 0xF800}, 0},               // bl
        {"BX", {0x4708, 0xE7FC}, 0x101},           // bx r1
        {"the counter again", {0x680A, 0xE7FC}, kCounter}, // ldr r2, [r1]
        {"another device", {0x680A, 0xE7FC}, 0x40004004},
        {"unaligned", {0x680A, 0xE7FC}, kData + 2},
        {"MOV to SP", {0x468D, 0xE7FC}, kData},     // mov sp, r1
    };
    Core core;
    core.put(kLoad, 0x6838);
    for (const Row &row : rows) {
        core.put(kUnder, row.hw[0]);
        core.put(kUnder + 2, row.hw[1]);
        emu::LapRegs in;
        in.r[1] = row.r1;
        in.r[7] = kCounter;
        in.r[13] = kData + 0x400;
        EXPECT_FALSE(emu::lap(core.memory, kLoad, kCounter, in, 5).back) << row.name;
    }
    // And a load that does not read the counter starts no lap.
    core.put(kUnder, 0x46C0); // nop
    core.put(kUnder + 2, 0xE7FC);
    emu::LapRegs in;
    in.r[7] = kData;
    EXPECT_FALSE(emu::lap(core.memory, kLoad, kCounter, in, 5).back);
    in.r[7] = kCounter;
    EXPECT_TRUE(emu::lap(core.memory, kLoad, kCounter, in, 5).back);
}

TEST(CounterWait, ALapIsMeasuredOnlyBetweenReadsInARow)
{
    // ldr r0, [r7]; cmp r0, r1; bhi back: laps of 6 cycles and 3
    // instructions, read at cycles 600, 606 and 612 of a counter
    // counting down from 0xFFFFFF. Anything between two reads but the lap
    // (a device access, a reset: broken()) leaves the second read
    // unmeasured, and the wait counted on from the third.
    struct Host final : emu::DeviceHost {
        std::uint64_t now = 0;
        std::uint64_t cycle() const override { return now; }
        void fault(const std::string &) override { ADD_FAILURE() << "a fault"; }
        void unchanged_until(sim::Ns) override {}
        void schedule(std::uint64_t) override {}
        void request_reset() override {}
    };
    // SysTick counting down from 0xFFFFFF on the processor clock, and a
    // wait on it: r7 points at the counter, r1 holds the bound.
    struct Counting {
        Host host;
        emu::Scs scs{"the System Control Space", board::scs::kBase, host};
        emu::CounterWait wait;
        emu::LapRegs in;
        Counting()
        {
            scs.write(0x14, 4, 0xFFFFFF);
            scs.write(0x18, 4, 0);
            scs.write(0x10, 4, 5);
            in.r[7] = kCounter;
            in.r[1] = 0x100;
        }
    };
    Core core;
    core.put(kLoad, 0x6838);
    core.put(kUnder, 0x4288);     // cmp r0, r1
    core.put(kUnder + 2, 0xD8FC); // bhi kLoad
    // And a load into its own base register: the lap after reads from
    // what it read, not the counter, and none is counted.
    for (int own_base = 0; own_base < 2; ++own_base) {
        SCOPED_TRACE(own_base ? "ldr r7, [r7]" : "ldr r0, [r7]");
        core.put(kLoad, own_base ? 0x683F : 0x6838);
        core.put(kUnder, own_base ? 0x428F : 0x4288); // cmp r7, r1 / cmp r0, r1
        Counting c;
        emu::Scs &scs = c.scs;
        emu::CounterWait &wait = c.wait;
        const emu::LapRegs &in = c.in;
        for (std::uint64_t cycle : {600u, 606u})
            wait.observe(core.memory, scs, kLoad, in, scs.counter_at(cycle), cycle, cycle / 2, 0, true);
        EXPECT_EQ(wait.count(core.memory, scs, 100000).laps > 0, !own_base);
    }
    core.put(kLoad, 0x6838);
    core.put(kUnder, 0x4288);
    for (bool between : {false, true}) {
        SCOPED_TRACE(between ? "a device access between the first two reads" : "three reads in a row");
        Counting c;
        emu::Scs &scs = c.scs;
        emu::CounterWait &wait = c.wait;
        const emu::LapRegs &in = c.in;
        auto read = [&](std::uint64_t cycle, std::uint64_t instructions) {
            EXPECT_TRUE(wait.observe(core.memory, scs, kLoad, in, scs.counter_at(cycle), cycle, instructions, 0, true));
            return wait.measured();
        };
        EXPECT_FALSE(read(600, 100));
        if (between)
            wait.broken();
        EXPECT_EQ(read(606, 103), !between);
        emu::CounterWait::Skip s = wait.count(core.memory, scs, 100000);
        EXPECT_EQ(s.laps > 0, !between);
        if (!between) {
            EXPECT_EQ(s.cycles, 6u);
            EXPECT_EQ(s.instructions, 3u);
            continue;
        }
        EXPECT_TRUE(read(612, 106));
        s = wait.count(core.memory, scs, 100000);
        EXPECT_GT(s.laps, 0u);
        EXPECT_EQ(s.cycles, 6u);
    }
}

} // namespace
