// The bare-metal image on the Cortex-M0 model: the same bytes as the
// native run, the bus at standard-mode timing, resets, bad images, and the
// core's strictness, each checked on a test image built to break one rule.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "emu/core/diagnostics.h"
#include "emu/core/machine.h"
#include "emu/cpu/thumb.h"
#include "emu/devices/device.h"
#include "emu/image/elf_image.h"
#include "sim/formats/register_file.h"
#include "sim/models/board.h"
#include "testing/run.h"
#include "tools/decode/decode_cli.h"

using testing_support::run_sim;

namespace {

using testing_support::arm_file;

const std::string kImage = arm_file("humitrace.elf");

// ---- image against native ----------------------------------------------

struct Stimulus {
    const char *name;
    std::vector<std::string> args;
};

std::vector<Stimulus> stimuli()
{
    std::vector<Stimulus> s = {
        {"default", {}},
        {"absent", {"--absent"}},
        // H2 0x9C40 and T3 0xFFF0: words above 0x7FFF, negative.
        {"high_words", {"--set", "0x37=0x9c", "--set", "0x36=0x40", "--set", "0x3f=0xff", "--set", "0x3e=0xf0"}},
        // H3 = H2 and T3 = T2: both divisors zero.
        {"zero_divisors", {"--set", "0x3a=0xd0", "--set", "0x3b=0x07", "--set", "0x3e=0x2c", "--set", "0x3f=0x01"}},
        // Both 10-bit temperature points with their two high bits set.
        {"temp_msbs", {"--set", "0x35=0x0f"}},
        {"not_answering", {"--set", "0x28=XX"}},
    };
    // Every kind of fault, early and late; stretches far from the 1 ms
    // limit and stuck lines far from the bus clear's reach.
    for (const char *kind : {"nack-addr", "nack-reg", "nack-read", "arbitration", "bus-error", "sda-low", "scl-low"})
        for (int n : {3, 20})
            s.push_back({"", {"--fault", std::string(kind) + "@" + std::to_string(n)}});
    for (int n : {3, 20})
        for (const char *rest : {":300", ":2500"})
            s.push_back({"", {"--fault", "stretch@" + std::to_string(n) + rest}});
    for (int n : {3, 20}) {
        s.push_back({"", {"--fault", "sda-low@" + std::to_string(n) + ":30"}});
        s.push_back({"", {"--fault", "sda-glitch@" + std::to_string(n) + ".5"}});
    }
    return s;
}

TEST(ImageRun, SameBytesAsTheNativeRun)
{
    for (const Stimulus &st : stimuli()) {
        std::string label = st.name[0] ? st.name : st.args.back();
        SCOPED_TRACE(label);
        auto native = run_sim(st.args);
        std::vector<std::string> args = st.args;
        args.insert(args.end(), {"--image", kImage});
        auto image = run_sim(args);
        ASSERT_EQ(native.status, 0) << native.err;
        EXPECT_EQ(image.status, 0) << image.err;
        EXPECT_EQ(testing_support::split_lines(image.out).size(), 69u);
        EXPECT_EQ(image.out, native.out);
    }
}

TEST(ImageRun, BusLogHasTheNativeCalls)
{
    std::string native_log = testing_support::temp_file("native.log", "");
    std::string image_log = testing_support::temp_file("image.log", "");
    ASSERT_EQ(run_sim({"--fault", "nack-reg@5", "--bus-log", native_log}).status, 0);
    auto r = run_sim({"--fault", "nack-reg@5", "--bus-log", image_log, "--image", kImage});
    ASSERT_EQ(r.status, 0) << r.err;
    auto native = testing_support::bus_log_calls(testing_support::read_file(native_log));
    auto image = testing_support::bus_log_calls(testing_support::read_file(image_log));
    // 69 lines sent, 24 transactions of 6 or 8 bus calls, and the bring-up.
    EXPECT_GT(image.size(), 69u + 24u * 6u);
    EXPECT_EQ(image, native);
}

// ---- the waveform ---------------------------------------------------------

// What sigrok-cli's I2C and UART decoders read in a dump.
std::string sigrok_decode(const std::string &vcd)
{
    std::string cmd = std::string(SIGROK_CLI) + " -i '" + vcd +
                      "' -P i2c:scl=scl:sda=sda -P uart:tx=tx:baudrate=114286 -A i2c=addr-data,uart=tx-data 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    if (!p)
        return "popen failed";
    std::string decoded;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;)
        decoded.append(buf, n);
    if (pclose(p) != 0)
        decoded += "\nsigrok-cli failed";
    return decoded;
}

TEST(ImageRun, WaveformDecodesAsTheNativeOne)
{
    // The same transactions and characters on the wires, at the image's
    // own timing; a fault on the wires included.
    std::string native_vcd = ::testing::TempDir() + "emu_native.vcd", image_vcd = ::testing::TempDir() + "emu_image.vcd";
    ASSERT_EQ(run_sim({"--vcd", native_vcd, "--fault", "arbitration@4"}).status, 0);
    auto r = run_sim({"--vcd", image_vcd, "--fault", "arbitration@4", "--image", kImage});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string native = sigrok_decode(native_vcd), image = sigrok_decode(image_vcd);
    EXPECT_NE(native.find("i2c-1: Address write: 5F"), std::string::npos) << native;
    EXPECT_NE(native.find("i2c-1: Address write: 28"), std::string::npos) << native; // the rival master
    EXPECT_EQ(image, native);
}

struct Phases {
    sim::Ns scl_low = sim::kNever, scl_high = sim::kNever, start_hold = sim::kNever,
            start_setup = sim::kNever, stop_setup = sim::kNever, bus_free = sim::kNever;
    double slowest_khz = 1e9, fastest_khz = 0; // SCL averaged over each byte
    int bytes = 0;                             // ... over so many bytes
};

// The shortest of each phase the I2C-bus specification bounds, read
// straight off the edges.
Phases measure(const std::vector<sim::Edge> &edges)
{
    Phases p;
    bool scl = true, sda = true, open = false;
    sim::Ns rose = 0, fell = 0, start = 0, stop = 0;
    bool start_pending = false, stopped = false;
    std::vector<sim::Ns> rises;
    auto low = [](sim::Ns &m, sim::Ns v) { m = std::min(m, v); };
    for (const sim::Edge &e : edges) {
        if (e.line == sim::Line::scl) {
            if (e.level) {
                low(p.scl_low, e.time - fell);
                rose = e.time;
                if (open) {
                    rises.push_back(e.time);
                    if (rises.size() == 9) {
                        // A byte's nine clocks: eight periods from the first
                        // rise to the ninth. The last byte of a read is left
                        // not acknowledged, and the component clocks that
                        // acknowledge in the next call (SendStop): its ninth
                        // clock is not the byte's own timing, so it has no rate.
                        if (!sda) {
                            double khz = 8e6 / static_cast<double>(rises[8] - rises[0]);
                            p.slowest_khz = std::min(p.slowest_khz, khz);
                            p.fastest_khz = std::max(p.fastest_khz, khz);
                            ++p.bytes;
                        }
                        rises.clear();
                    }
                }
            } else {
                low(p.scl_high, e.time - rose);
                if (start_pending)
                    low(p.start_hold, e.time - start);
                start_pending = false;
                fell = e.time;
            }
            scl = e.level;
        } else {
            if (scl && sda && !e.level) { // START or repeated START
                low(p.start_setup, e.time - rose);
                if (stopped)
                    low(p.bus_free, e.time - stop);
                start = e.time;
                start_pending = true;
                stopped = false;
                open = true;
                rises.clear();
            } else if (scl && !sda && e.level) { // STOP
                low(p.stop_setup, e.time - rose);
                stop = e.time;
                stopped = true;
                open = false;
            }
            sda = e.level;
        }
    }
    return p;
}

struct ImageRunOn {
    sim::Board board;
    emu::Result result;
    std::vector<sim::CallRecord> calls;

    explicit ImageRunOn(emu::Options options, bool log = false)
    {
        std::string error;
        auto elf = emu::load_elf(kImage, error);
        EXPECT_TRUE(elf) << error;
        if (!elf)
            return;
        board.sensor.image = sim::default_image();
        board.bus.record(true);
        options.log_calls = log;
        emu::Machine machine(board, *elf, options);
        result = machine.run();
        calls = machine.calls();
    }
};

TEST(ImageRun, EveryEdgeMeetsTheStandardModeMinima)
{
    for (unsigned ws : {0u, 1u, 2u}) {
        SCOPED_TRACE("wait states " + std::to_string(ws));
        emu::Options o;
        o.wait_states = ws;
        ImageRunOn run(o);
        ASSERT_EQ(run.result.outcome, emu::Outcome::idle) << run.result.message;
        Phases p = measure(run.board.bus.edges());
        EXPECT_GE(p.scl_low, 4700u);
        EXPECT_GE(p.scl_high, 4000u);
        EXPECT_GE(p.start_hold, 4000u);
        EXPECT_GE(p.start_setup, 4700u);
        EXPECT_GE(p.stop_setup, 4000u);
        EXPECT_GE(p.bus_free, 4700u);
        // The rate: never above 100 kHz, and at zero wait states close to it.
        // 122 bytes a run, 24 of them the last of a read.
        EXPECT_EQ(p.bytes, 122 - 24);
        EXPECT_LE(p.fastest_khz, 100.0);
        if (ws == 0) {
            EXPECT_GE(p.slowest_khz, 97.0);
        }
    }
}

// ---- reset ------------------------------------------------------------------

TEST(ImageRun, ResetInTheMiddleOfAByteRead)
{
    // A clean run, to find a moment inside a byte read at which
    // the sensor drives SDA low with SCL high.
    ImageRunOn clean({}, true);
    ASSERT_EQ(clean.result.outcome, emu::Outcome::idle);
    sim::Ns read_at = 0;
    // Some lines into the run, so that the cut-off run has a few.
    for (const sim::CallRecord &c : clean.calls)
        if (c.call == sim::Call::read_byte && c.time > 20'000'000) {
            read_at = c.time;
            break;
        }
    ASSERT_GT(read_at, 0u);
    sim::Ns reset_at = 0;
    bool sda = true;
    for (const sim::Edge &e : clean.board.bus.edges()) {
        if (e.line == sim::Line::sda)
            sda = e.level;
        else if (e.level && !sda && e.time > read_at) {
            reset_at = e.time + 1000;
            break;
        }
    }
    ASSERT_GT(reset_at, 0u);

    emu::Options o;
    o.resets = {reset_at};
    ImageRunOn cut(o);
    ASSERT_EQ(cut.result.outcome, emu::Outcome::idle) << cut.result.message;
    EXPECT_EQ(cut.result.starts, 2);
    // The bus at the reset: SDA held low.
    bool sda_at_reset = true;
    for (const sim::Edge &e : cut.board.bus.edges())
        if (e.time <= reset_at && e.line == sim::Line::sda)
            sda_at_reset = e.level;
    EXPECT_FALSE(sda_at_reset);

    std::string clean_text = clean.board.uart.text(), text = cut.board.uart.text();
    std::size_t second = text.rfind("start of i2c ");
    ASSERT_NE(second, std::string::npos);
    ASSERT_GT(second, 0u);
    // The first run, cut off: a prefix of a clean run. The second: whole.
    EXPECT_EQ(clean_text.compare(0, second, text, 0, second), 0);
    EXPECT_LT(second, clean_text.size());
    EXPECT_EQ(text.substr(second), clean_text);

    // The decoder reads two runs, the first cut off.
    std::istringstream in(text);
    std::ostringstream out, err;
    const char *argv[] = {"humitrace-decode", "--format", "csv", "-"};
    EXPECT_EQ(decode_main(4, argv, in, out, err), 1);
    std::vector<std::string> rows;
    std::istringstream csv(out.str());
    for (std::string row; std::getline(csv, row);)
        rows.push_back(row);
    ASSERT_EQ(rows.size(), 3u) << out.str();
    EXPECT_EQ(rows[1].rfind("1,broken", 0), 0u) << rows[1];
    EXPECT_EQ(rows[2].rfind("2,ok", 0), 0u) << rows[2];
    EXPECT_NE(err.str().find("run 1"), std::string::npos) << err.str();
}

TEST(ImageRun, ResetAfterTheRunRepeatsIt)
{
    // The image idles first: time jumps to the reset, and the run repeats.
    auto r = run_sim({"--image", kImage, "--reset-at", "150000"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string clean = run_sim({}).out;
    EXPECT_EQ(r.out, clean + clean);
}

// ---- bad images and faults ----------------------------------------------------

std::string bytes_of(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

TEST(ImageRun, BadImagesAreUsageErrors)
{
    std::string elf = bytes_of(kImage);
    ASSERT_GT(elf.size(), 1000u);
    auto patched = [&](std::size_t offset, std::string bytes) {
        std::string copy = elf;
        copy.replace(offset, bytes.size(), bytes);
        return copy;
    };
    // e_phoff, then the first program header's p_paddr.
    std::uint32_t phoff = 0;
    std::memcpy(&phoff, elf.data() + 28, 4);
    struct Case {
        const char *name;
        std::string contents;
        const char *message;
    } cases[] = {
        {"text.elf", "not an image\n", "not an ELF file"},
        {"elf64.elf", bytes_of("/proc/self/exe"), "not ELF32"},
        {"big-endian.elf", patched(5, "\x02"), "not little-endian"},
        {"x86.elf", patched(18, std::string("\x03\x00", 2)), "is not ARM"},
        {"outside.elf", patched(phoff + 12, std::string("\x00\x00\x00\x10", 4)), "do not load inside flash"},
        {"truncated.elf", elf.substr(0, 0x2000), "truncated"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = testing_support::temp_file(c.name, c.contents);
        auto r = run_sim({"--image", path});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    auto missing = run_sim({"--image", testing_support::temp_file("x", "") + ".none"});
    EXPECT_EQ(missing.status, 2);
    EXPECT_NE(missing.err.find("cannot open"), std::string::npos);
    EXPECT_EQ(run_sim({"--reset-at", "10"}).status, 2);
}

// Each test image announces its case, then breaks one rule.
TEST(ImageRun, TheCoreIsAStrictCortexM0)
{
    struct Case {
        const char *image;
        const char *message;
    } cases[] = {
        {"movw", "undefined instruction 0xF04F 0x0001"},
        {"cbz", "undefined instruction 0xB100"},
        {"it", "undefined instruction 0xBF08"},
        {"sdiv", "undefined instruction 0xFB90 0xF0F1"},
        {"add_pc_pc", "UNPREDICTABLE instruction 0x44FF: ADD (register) with PC as both operands"},
        {"mrs_basepri", "UNPREDICTABLE instruction 0xF3EF 0x8011: MRS of BASEPRI"},
        {"unaligned", "unaligned 4-byte read of 0x20000201"},
        {"unaligned_device", "unaligned read of UART0 at +0x0006 (its registers take aligned word accesses only)"},
        {"svc", "SVC #3"},
        {"bkpt", "BKPT"},
        {"udf", "UDF (permanently undefined instruction)"},
        {"udf_w", "UDF (permanently undefined instruction)"},
        {"unmapped_read", "read of unmapped address 0x30000000"},
        {"unmapped_jump", "PC 0x30000000"},
        {"even_bx", "with bit 0 clear"},
        {"bx_sbz", "UNPREDICTABLE instruction 0x4701: BX or BLX with bits [2:0] not zero"},
        {"flash_store", "write to flash at 0x00000000 at PC 0x"},
        {"flash_store_end", "write to flash at 0x0001FFFF at PC 0x"},
        {"trap", "(HardFault vector)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.image);
        auto r = run_sim({"--image", arm_file(std::string("strict-") + c.image + ".elf")});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, std::string("case ") + c.image + "\n");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(main+"), std::string::npos) << r.err; // the PC's symbol
    }
}

TEST(ImageRun, ARunThatNeverIdlesIsStoppedAtItsLimit)
{
    std::string error;
    auto elf = emu::load_elf(arm_file("strict-spin.elf"), error);
    ASSERT_TRUE(elf) << error;
    sim::Board board;
    emu::Options o;
    o.limit = 5'000'000; // 5 ms instead of 10 s, for the test's sake
    emu::Machine machine(board, *elf, o);
    emu::Result r = machine.run();
    EXPECT_EQ(r.outcome, emu::Outcome::limit);
    EXPECT_NE(r.message.find("within 5 ms"), std::string::npos) << r.message;
    EXPECT_NE(r.message.find("(main+"), std::string::npos) << r.message;
    EXPECT_EQ(board.uart.text(), "case spin\n");
    EXPECT_GE(r.end, 5'000'000u);
    EXPECT_LT(r.end, 5'001'000u);
}

TEST(ImageRun, UartFifoHoldsEightCharacters)
{
    auto r = run_sim({"--image", arm_file("strict-uart_fifo.elf")});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "case uart_fifo\nabcdefghi\nfull after 8: 0\nfull after 9: 1\n");
    EXPECT_NE(r.err.find("transmit FIFO is full"), std::string::npos) << r.err;
}

TEST(ImageRun, SysTickCountsTheDocumentedCycles)
{
    // At zero wait states: LDR 2 + ten NOPs; LDR 2 + MOVS 1 + five SUBS +
    // four taken BNE (3) + one not taken (1). The LDRs read SysTick, not
    // flash. Each wait state costs a cycle a 32-bit fetch. The first LDR
    // starts a word W0 (the image aligns it): LDR and NOP 1 share W0, NOPs
    // 2-3 W1 ... NOPs 10 and the second LDR W5: 6 fetches. Then MOVS and
    // SUBS W6, BNE and the third LDR W7: the MOVS fetches W6 and the first
    // BNE W7; each taken BNE makes the SUBS fetch W6 again and the BNE W7
    // after it, four times: 10 fetches. (Charged per instruction, as it
    // was, they were 11 and 12.)
    for (unsigned ws = 0; ws <= 3; ++ws) {
        SCOPED_TRACE("wait states " + std::to_string(ws));
        unsigned nops = 2 + 10 + 6 * ws;
        unsigned loop = 2 + 1 + 5 + 4 * 3 + 1 + 10 * ws;
        auto r = run_sim({"--image", arm_file("strict-systick.elf"), "--wait-states", std::to_string(ws)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "case systick\nnops: " + std::to_string(nops) + "\nloop: " + std::to_string(loop) +
                             "\ncountflag before: 0\ncountflag after: 1\ncountflag read again: 0\n"
                             "reload below 100: 1\nnot stopped\n");
    }
}

TEST(ImageRun, FlashIsFetchedAWordAtATime)
{
    // Each sequence timed from an LDR that starts a word W0 (2 cycles, it
    // reads SysTick) to the next LDR, in cycles: the Cortex-M0's timings,
    // and a wait state for each 32-bit word fetched from flash. A word
    // already fetched costs nothing; a write to the PC fetches anew.
    for (unsigned ws = 0; ws <= 3; ++ws) {
        SCOPED_TRACE("wait states " + std::to_string(ws));
        // LDR (W0) + DMB 4 (its second halfword in W1) + NOP 1 (W1) + DMB
        // 4 (W2): W0, W1, W2 fetched.
        unsigned wide = 2 + 4 + 1 + 4 + 3 * ws;
        // LDR + NOP (W0) + B 3 (W1) + NOP (W1, fetched again after the
        // branch): W0, W1 and W1 again.
        unsigned branch = 2 + 1 + 3 + 1 + 3 * ws;
        // LDR + LDR of a flash word 2 (W0) + two NOPs (W1): W0, W1 fetched
        // and the word loaded.
        unsigned flash_load = 2 + 2 + 1 + 1 + 3 * ws;
        // LDR + four NOPs, fetched from RAM, which has no wait states.
        unsigned ram = 2 + 4;
        auto r = run_sim({"--image", arm_file("strict-fetch.elf"), "--wait-states", std::to_string(ws)});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "case fetch\nwide: " + std::to_string(wide) + "\nbranch: " + std::to_string(branch) +
                             "\nflash load: " + std::to_string(flash_load) +
                             "\nloaded right: 1\nram: " + std::to_string(ram) + "\nnot stopped\n");
    }
}

TEST(ImageRun, WfeSleepsUnlessSevSetTheEvent)
{
    // SEV 1 sets the event; WFE 2 finds it, clears it and goes on; YIELD 1
    // goes on. With the timing LDRs 2 and 2 fetches (W0, W1). The next WFE
    // finds no event and sleeps, outside the idle loop: the run's end.
    for (unsigned ws : {0u, 2u}) {
        SCOPED_TRACE("wait states " + std::to_string(ws));
        unsigned cycles = 2 + 1 + 2 + 1 + 2 * ws;
        auto r = run_sim({"--image", arm_file("strict-wfe.elf"), "--wait-states", std::to_string(ws)});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "case wfe\nsev wfe yield: " + std::to_string(cycles) + "\n");
        EXPECT_NE(r.err.find("asleep at the WFE at PC"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("(main+"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("outside the idle loop"), std::string::npos) << r.err;
    }
}

TEST(ImageRun, AnIdleLoopMaySleepAtWfe)
{
    // Asleep at its second WFE, the first having taken the event of a SEV:
    // idle, and a reset wakes it.
    auto r = run_sim({"--image", arm_file("strict-wfe_idle.elf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "case wfe_idle\n");
    EXPECT_EQ(r.err, "");
    auto twice = run_sim({"--image", arm_file("strict-wfe_idle.elf"), "--reset-at", "5000"});
    EXPECT_EQ(twice.status, 0) << twice.err;
    EXPECT_EQ(twice.out, "case wfe_idle\ncase wfe_idle\n");
}

TEST(ImageRun, SpIgnoresItsTwoLowBits)
{
    // SP written with SP - 6 by MOV, MSR MSP and ADD: it holds SP - 8, and
    // the PUSH after it stores at SP - 12, aligned, not unaligned at SP - 10.
    auto r = run_sim({"--image", arm_file("strict-sp_low_bits.elf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "case sp_low_bits\nmov sp: 12\nmsr msp: 12\nadd sp: 12\nnot stopped\n");
}

// ---- poll loops -------------------------------------------------------------

// Everything a run shows outside: its figures, the serial characters and
// their times, the bus's edges and the component calls.
std::string run_trace(const emu::ElfImage &elf, const sim::RegisterImage &sensor, unsigned wait_states,
                      std::vector<sim::Ns> resets, bool skip_polls, std::uint64_t &skipped,
                      std::uint64_t *counter_laps = nullptr)
{
    sim::Board board;
    board.sensor.image = sensor;
    board.bus.record(true);
    emu::Options o;
    o.wait_states = wait_states;
    o.resets = std::move(resets);
    o.log_calls = true;
    o.skip_polls = skip_polls;
    emu::Machine machine(board, elf, o);
    emu::Result r = machine.run();
    skipped = r.polls_skipped;
    if (counter_laps)
        *counter_laps = r.counter_laps;
    std::ostringstream t;
    t << static_cast<int>(r.outcome) << " " << r.message << "\n"
      << r.instructions << " instructions, " << r.cycles << " cycles, end " << r.end << ", " << r.starts
      << " starts\n";
    for (const sim::Uart::Char &c : board.uart.sent())
        t << "uart " << int{c.byte} << " " << c.start << "\n";
    for (const sim::Edge &e : board.bus.edges())
        t << "edge " << e.time << " " << static_cast<int>(e.line) << e.level << static_cast<int>(e.by) << "\n";
    for (const sim::CallRecord &c : machine.calls())
        t << "call " << c.time << " " << static_cast<int>(c.call) << " " << c.arg0 << " " << c.arg1 << " "
          << c.result << "\n";
    return t.str();
}

TEST(ImageRun, SkippingPollLoopsChangesNothing)
{
    // The UART's FIFO-full loop, counted at once or executed iteration by
    // iteration: the same cycles, instructions, characters, edges and
    // calls, a reset in the middle of a line included.
    sim::RegisterImage absent = sim::default_image();
    absent.present = false;
    sim::RegisterImage silent = sim::default_image();
    silent.answers[0x28] = false;
    struct Case {
        const char *name;
        sim::RegisterImage sensor;
        std::vector<sim::Ns> resets;
    } cases[] = {
        {"default", sim::default_image(), {}},
        {"absent", absent, {}},
        {"not answering", silent, {}},
        {"reset", sim::default_image(), {31'234'567}},
    };
    std::string error;
    auto elf = emu::load_elf(kImage, error);
    ASSERT_TRUE(elf) << error;
    auto compare = [&elf](const sim::RegisterImage &sensor, unsigned ws, const std::vector<sim::Ns> &resets) {
        std::uint64_t none = 1, skipped = 0;
        std::string exact = run_trace(*elf, sensor, ws, resets, false, none);
        std::string fast = run_trace(*elf, sensor, ws, resets, true, skipped);
        ASSERT_NE(exact.find(" instructions"), std::string::npos) << exact;
        EXPECT_EQ(exact.substr(0, 2), "0 ") << exact.substr(0, 200);
        EXPECT_EQ(none, 0u);
        // Most of a run's time is spent waiting for the FIFO.
        EXPECT_GT(skipped, 100'000u);
        EXPECT_EQ(fast, exact);
    };
    for (const Case &c : cases)
        for (unsigned ws : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::string(c.name) + ", wait states " + std::to_string(ws));
            compare(c.sensor, ws, c.resets);
        }
    // A reset at each cycle of one iteration's span (8 cycles at one wait
    // state), the run waiting for the FIFO: one of them falls where an
    // iteration ends, which a skip must not pass.
    for (std::uint64_t cycle = 1'500'000; cycle < 1'500'008; ++cycle) {
        sim::Ns at = emu::ns_of(cycle);
        SCOPED_TRACE("reset at cycle " + std::to_string(cycle));
        ASSERT_EQ(emu::cycles_at(at), cycle);
        compare(sim::default_image(), 1, {at});
    }
}

TEST(ImageRun, CountingSysTickWaitsChangesNothing)
{
    // Waits on SysTick's counter counted at once or executed lap by lap:
    // the shipped master's deadline waits and waits of other shapes (one
    // that counts its laps and one that stores, which must run lap by
    // lap), at 0 to 2 wait states, and a reset at each cycle of a span of
    // the master's waits.
    std::string error;
    auto shipped = emu::load_elf(kImage, error);
    ASSERT_TRUE(shipped) << error;
    auto shapes = emu::load_elf(arm_file("strict-counter_waits.elf"), error);
    ASSERT_TRUE(shapes) << error;
    auto compare = [](const emu::ElfImage &elf, unsigned ws, const std::vector<sim::Ns> &resets) {
        std::uint64_t skipped = 0, laps = 0, none = 0;
        std::string exact = run_trace(elf, sim::default_image(), ws, resets, false, skipped, &none);
        std::string fast = run_trace(elf, sim::default_image(), ws, resets, true, skipped, &laps);
        EXPECT_EQ(exact.substr(0, 2), "0 ") << exact.substr(0, 200);
        EXPECT_EQ(none, 0u);
        EXPECT_EQ(fast, exact);
        return laps;
    };
    for (unsigned ws : {0u, 1u, 2u}) {
        SCOPED_TRACE("wait states " + std::to_string(ws));
        // The master's waits are a few laps each: its loads are looked at
        // until it shows that looking does not pay.
        EXPECT_GT(compare(*shipped, ws, {}), 100u);
        std::uint64_t laps = compare(*shapes, ws, {});
        // The three waits that may be counted wait 3000, 2500 and 2000
        // cycles in laps of 6, 9 and 10 at 0 wait states: all three are.
        if (ws == 0) {
            EXPECT_GT(laps, 800u);
        }
    }
    // Over the low phase of a clock pulse of the first transaction, every
    // 7th cycle: the master waits on the counter there, and laps counted
    // at once would pass the reset if they could.
    sim::Board board;
    board.sensor.image = sim::default_image();
    board.bus.record(true);
    emu::Options o;
    o.limit = 20'000'000;
    emu::Result r = emu::Machine(board, *shipped, o).run();
    ASSERT_EQ(r.outcome, emu::Outcome::limit) << r.message;
    std::vector<sim::Ns> falls;
    for (const sim::Edge &e : board.bus.edges())
        if (e.line == sim::Line::scl && !e.level && e.by == sim::Role::master)
            falls.push_back(e.time);
    ASSERT_GT(falls.size(), 6u);
    std::uint64_t from = emu::cycles_at(falls[5] + 500), to = emu::cycles_at(falls[5] + 5000);
    std::uint64_t counted = 0;
    for (std::uint64_t cycle = from; cycle < to; cycle += 7) {
        SCOPED_TRACE("reset at cycle " + std::to_string(cycle));
        counted += compare(*shipped, 0, {emu::ns_of(cycle) + 1});
    }
    EXPECT_GT(counted, 0u);
}

// ---- the decoder ----------------------------------------------------------------

TEST(Decoder, RefusesEveryUnpredictableFormByName)
{
    // The ARMv6-M decodings that end in UNPREDICTABLE, one row each.
    struct Row {
        std::uint16_t first, second;
        emu::Form form;
        const char *name;
    } rows[] = {
        {0x44FF, 0, emu::Form::add_pc_pc, "ADD (register) with PC as both operands"}, // add pc, pc
        {0x4508, 0, emu::Form::cmp_low, "CMP (register) in its high-register encoding with two low"}, // cmp r0, r1
        {0x4587, 0, emu::Form::cmp_pc, "CMP (register) with PC as an operand"}, // cmp pc, r0
        {0x45F8, 0, emu::Form::cmp_pc, "CMP (register) with PC as an operand"}, // cmp r8, pc
        {0x4778, 0, emu::Form::bx_pc, "BX PC"},
        {0x47F8, 0, emu::Form::blx_pc, "BLX PC"},
        {0x4701, 0, emu::Form::bx_low_bits, "BX or BLX with bits [2:0] not zero"},
        {0x4784, 0, emu::Form::bx_low_bits, "BX or BLX with bits [2:0] not zero"},
        {0xF3EF, 0x8D00, emu::Form::mrs_rd, "MRS into SP"},
        {0xF3EF, 0x8F08, emu::Form::mrs_rd, "MRS into PC"},
        {0xF38D, 0x8808, emu::Form::msr_rn, "MSR from SP"},
        {0xF38F, 0x8808, emu::Form::msr_rn, "MSR from PC"},
        {0xF3EF, 0x8011, emu::Form::mrs_sysm, "MRS of BASEPRI (an ARMv7-M register)"},
        {0xF3EF, 0x8013, emu::Form::mrs_sysm, "MRS of FAULTMASK (an ARMv7-M register)"},
        {0xF3EF, 0x8004, emu::Form::mrs_sysm, "MRS of special register 4 (none on ARMv6-M)"},
        {0xF380, 0x8812, emu::Form::msr_sysm, "MSR to BASEPRI_MAX (an ARMv7-M register)"},
        {0xF380, 0x8813, emu::Form::msr_sysm, "MSR to FAULTMASK (an ARMv7-M register)"},
        {0xF380, 0x8815, emu::Form::msr_sysm, "MSR to special register 21 (none on ARMv6-M)"},
        {0xF3FF, 0x8000, emu::Form::mrs_fixed_bits, "MRS with a bit its encoding fixes"}, // bit 4: (0)
        {0xF3E0, 0x8000, emu::Form::mrs_fixed_bits, "MRS with a bit its encoding fixes"}, // bits 3:0: (1)
        {0xF3EF, 0xA000, emu::Form::mrs_fixed_bits, "MRS with a bit its encoding fixes"}, // bit 13: (0)
        {0xF380, 0x8400, emu::Form::msr_fixed_bits, "MSR with a bit its encoding fixes"}, // ARMv7-M's mask
        {0xF390, 0x8808, emu::Form::msr_fixed_bits, "MSR with a bit its encoding fixes"},
        {0xF380, 0xA808, emu::Form::msr_fixed_bits, "MSR with a bit its encoding fixes"},
        {0xF3B0, 0x8F5F, emu::Form::barrier_fixed_bits, "DSB, DMB or ISB with a bit its encoding fixes"},
        {0xF3BF, 0x804F, emu::Form::barrier_fixed_bits, "DSB, DMB or ISB with a bit its encoding fixes"},
        {0xF3BF, 0xAF6F, emu::Form::barrier_fixed_bits, "DSB, DMB or ISB with a bit its encoding fixes"},
        {0xB661, 0, emu::Form::cps_fixed_bits, "CPS with bits [3:0] other than 0010"}, // ARMv7-M's cpsie f
        {0xB673, 0, emu::Form::cps_fixed_bits, "CPS with bits [3:0] other than 0010"},
        {0xB400, 0, emu::Form::empty_push, "PUSH with no registers"},
        {0xBC00, 0, emu::Form::empty_pop, "POP with no registers"},
        {0xC900, 0, emu::Form::empty_ldm, "LDM with no registers"},
        {0xC100, 0, emu::Form::empty_stm, "STM with no registers"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(emu::hex16(r.first) + " " + emu::hex16(r.second));
        emu::Insn i = emu::decode(r.first, r.second);
        EXPECT_EQ(i.op, emu::Op::unpredictable);
        EXPECT_EQ(i.form, r.form);
        EXPECT_EQ(i.size, emu::is_wide(r.first) ? 4 : 2);
        EXPECT_EQ(emu::describe(i.form, r.first, r.second).rfind(r.name, 0), 0u)
            << emu::describe(i.form, r.first, r.second);
    }
}

TEST(Decoder, KeepsTheirLegalNeighbours)
{
    // Next to each refused form, what ARMv6-M allows: ADD with two low
    // registers or one PC, MOV with any registers (PC included), CMP with
    // one high register, the ARMv6-M special registers, the hints.
    struct Row {
        std::uint16_t first, second;
        emu::Op op;
        int cycles;
        bool writes_sp;
        bool only_moves_sp = false; // changes SP, but not by MOV, ADD or MSR
    } rows[] = {
        {0x4408, 0, emu::Op::plain, 1, false},       // add r0, r1
        {0x4478, 0, emu::Op::plain, 1, false},       // add r0, pc
        {0x4487, 0, emu::Op::branch, 3, false},      // add pc, r0
        {0x4485, 0, emu::Op::plain, 1, true},        // add sp, r0
        {0x4600, 0, emu::Op::plain, 1, false},       // mov r0, r0
        {0x46FF, 0, emu::Op::branch, 3, false},      // mov pc, pc
        {0x4685, 0, emu::Op::plain, 1, true},        // mov sp, r0
        {0x46C0, 0, emu::Op::plain, 1, false},       // mov r8, r8
        {0x4548, 0, emu::Op::plain, 1, false},       // cmp r0, r9
        {0x4770, 0, emu::Op::branch, 3, false},      // bx lr
        {0x4788, 0, emu::Op::branch, 3, false},      // blx r1
        {0xF3EF, 0x8008, emu::Op::plain, 3, false},  // mrs r0, msp
        {0xF3EF, 0x8C14, emu::Op::plain, 3, false},  // mrs r12, control
        {0xF380, 0x8808, emu::Op::plain, 4, true},   // msr msp, r0
        {0xF380, 0x8809, emu::Op::plain, 4, true},   // msr psp, r0
        {0xF380, 0x8810, emu::Op::plain, 4, false},  // msr primask, r0
        {0xF3BF, 0x8F5F, emu::Op::plain, 4, false},  // dmb sy
        {0xB662, 0, emu::Op::plain, 1, false},       // cpsie i
        {0xB672, 0, emu::Op::plain, 1, false},       // cpsid i
        {0xBF00, 0, emu::Op::plain, 1, false},       // nop
        {0xBF10, 0, emu::Op::yield, 1, false},
        {0xBF20, 0, emu::Op::wfe, 2, false},
        {0xBF30, 0, emu::Op::wfi, 2, false},
        {0xBF40, 0, emu::Op::sev, 1, false},
        {0xBF50, 0, emu::Op::plain, 1, false},       // an unallocated hint: a NOP
        {0xB401, 0, emu::Op::plain, 2, false, true}, // push {r0}
        {0xB500, 0, emu::Op::plain, 2, false, true}, // push {lr}
        {0xBC01, 0, emu::Op::plain, 2, false, true}, // pop {r0}
        {0xBD00, 0, emu::Op::branch, 5, false, true}, // pop {pc}
        {0xB081, 0, emu::Op::plain, 1, false, true}, // sub sp, #4
        {0xB001, 0, emu::Op::plain, 1, false, true}, // add sp, #4
        {0xA801, 0, emu::Op::plain, 1, false},       // add r0, sp, #4
        {0xC901, 0, emu::Op::plain, 2, false},       // ldm r1, {r0}
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(emu::hex16(r.first) + " " + emu::hex16(r.second));
        emu::Insn i = emu::decode(r.first, r.second);
        EXPECT_EQ(i.op, r.op);
        EXPECT_EQ(i.cycles, r.cycles);
        EXPECT_EQ(i.writes_sp, r.writes_sp);
        EXPECT_EQ(i.moves_sp, r.writes_sp || r.only_moves_sp);
        EXPECT_EQ(i.form, emu::Form::none);
    }
}

TEST(Decoder, TakesEachEncodingApartAsTheArchitectureLaysItOut)
{
    // Each row an encoding assembled by hand from ARMv6-M's encoding
    // diagrams, with what they say it is: the register fields, the
    // immediate as the instruction uses it (LSR #0 shifts by 32, offsets
    // scaled, B's sign-extended), the data accesses (a word per
    // listed register), whether it stores, what it adds to SP, and at
    // `at` where it branches or what literal address it names.
    using K = emu::Kind;
    struct Row {
        std::uint16_t first, second;
        const char *text;
        K kind;
        int rd, rn, rm;
        int imm;
        int accesses = 0;
        bool stores = false;
        int sp_delta = 0;
        std::uint32_t at = 0, to = 0; // target() or literal() at `at`
        int cond = 0;
    } rows[] = {
        {0x00D1, 0, "lsls r1, r2, #3", K::lsl_imm, 1, 0, 2, 3},
        {0x0838, 0, "lsrs r0, r7, #32", K::lsr_imm, 0, 0, 7, 32},
        {0x17E3, 0, "asrs r3, r4, #31", K::asr_imm, 3, 0, 4, 31},
        {0x18D1, 0, "adds r1, r2, r3", K::add_reg, 1, 2, 3, 0},
        {0x1FF5, 0, "subs r5, r6, #7", K::sub_imm, 5, 6, 0, 7},
        {0x22C8, 0, "movs r2, #200", K::mov_imm, 2, 2, 0, 200},
        {0x2FFF, 0, "cmp r7, #255", K::cmp_imm, 7, 7, 0, 255},
        {0x3B01, 0, "subs r3, #1", K::sub_imm, 3, 3, 0, 1},
        {0x422A, 0, "tst r2, r5", K::tst, 2, 2, 5, 0},
        {0x434C, 0, "muls r4, r1, r4", K::mul, 4, 4, 1, 0},
        {0x43F0, 0, "mvns r0, r6", K::mvn, 0, 0, 6, 0},
        {0x4491, 0, "add r9, r2", K::add_hi, 9, 9, 2, 0},
        {0x46E8, 0, "mov r8, sp", K::mov_hi, 8, 8, 13, 0},
        {0x4511, 0, "cmp r1, r2 (high-register encoding)", K::cmp_hi, 1, 1, 2, 0},
        {0x4770, 0, "bx lr", K::bx, 0, 0, 14, 0},
        {0x4798, 0, "blx r3", K::blx, 0, 0, 3, 0},
        {0x4BFF, 0, "ldr r3, [pc, #1020]", K::ldr_lit, 3, 0, 0, 1020, 1, false, 0, 0x102, 0x500},
        {0x52D1, 0, "strh r1, [r2, r3]", K::strh_reg, 1, 2, 3, 0, 1, true},
        {0x5488, 0, "strb r0, [r1, r2]", K::strb_reg, 0, 1, 2, 0, 1, true},
        {0x5E88, 0, "ldrsh r0, [r1, r2]", K::ldrsh_reg, 0, 1, 2, 0, 1},
        {0x6FEA, 0, "ldr r2, [r5, #124]", K::ldr_imm, 2, 5, 0, 124, 1},
        {0x77C1, 0, "strb r1, [r0, #31]", K::strb_imm, 1, 0, 0, 31, 1, true},
        {0x8FF7, 0, "ldrh r7, [r6, #62]", K::ldrh_imm, 7, 6, 0, 62, 1},
        {0x9402, 0, "str r4, [sp, #8]", K::str_sp, 4, 13, 0, 8, 1, true},
        {0xA604, 0, "adr r6, #16", K::adr, 6, 0, 0, 16, 0, false, 0, 0x102, 0x114},
        {0xA9FF, 0, "add r1, sp, #1020", K::add_sp_imm, 1, 13, 0, 1020},
        {0xB0FF, 0, "sub sp, #508", K::adjust_sp, 13, 13, 0, -508, 0, false, -508},
        {0xB001, 0, "add sp, #4", K::adjust_sp, 13, 13, 0, 4, 0, false, 4},
        {0xB2FA, 0, "uxtb r2, r7", K::uxtb, 2, 0, 7, 0},
        {0xBAD1, 0, "revsh r1, r2", K::revsh, 1, 0, 2, 0},
        {0xB5F0, 0, "push {r4-r7, lr}", K::push, 0, 13, 0, 0x40F0, 5, true, -20},
        {0xBD01, 0, "pop {r0, pc}", K::pop, 0, 13, 0, 0x8001, 2, false, 8},
        {0xC305, 0, "stm r3!, {r0, r2}", K::stm, 0, 3, 0, 0x05, 2, true},
        {0xC982, 0, "ldm r1, {r1, r7}", K::ldm, 0, 1, 0, 0x82, 2},
        {0xD1FC, 0, "bne . - 4", K::b_cond, 0, 0, 0, -8, 0, false, 0, 0x104, 0x100, 1},
        {0xDC7F, 0, "bgt . + 258", K::b_cond, 0, 0, 0, 254, 0, false, 0, 0x200, 0x302, 12},
        {0xE400, 0, "b . - 2044", K::b, 0, 0, 0, -2048, 0, false, 0, 0x1000, 0x804},
        {0xE3FF, 0, "b . + 2050", K::b, 0, 0, 0, 2046, 0, false, 0, 0x1000, 0x1802},
        {0xF7FF, 0xFFFE, "bl .", K::bl, 0, 0, 0, 0},
        {0xDF05, 0, "svc #5", K::other, 0, 0, 0, 0},
        {0xF3BF, 0x8F5F, "dmb sy", K::other, 0, 0, 0, 0},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.text);
        emu::Insn i = emu::decode(r.first, r.second);
        EXPECT_EQ(i.kind, r.kind);
        EXPECT_EQ(i.size, r.second ? 4 : 2);
        EXPECT_EQ(i.rd, r.rd);
        EXPECT_EQ(i.rn, r.rn);
        EXPECT_EQ(i.rm, r.rm);
        EXPECT_EQ(i.imm, static_cast<std::int16_t>(r.imm)); // a register list with PC as its sign bit
        EXPECT_EQ(i.accesses, r.accesses);
        EXPECT_EQ(i.stores, r.stores);
        EXPECT_EQ(i.sp_delta(), r.sp_delta);
        EXPECT_EQ(i.cond, r.cond);
        if (r.to) {
            EXPECT_EQ(r.kind == K::ldr_lit || r.kind == K::adr ? i.literal(r.at) : i.target(r.at), r.to);
        }
    }
}

TEST(Diagnostics, ArmStateOnlyAfterABranchThatLeftThumbState)
{
    // What the engine refused, told from the instruction under way: a BX,
    // BLX or POP that cleared the Thumb bit is a branch to ARM state;
    // anything else is named as the instruction it is.
    emu::ElfImage image;
    emu::Diagnostics d(image);
    struct Row {
        std::uint16_t code[2];
        bool thumb;
        const char *message;
    } rows[] = {
        {{0x4798, 0}, false, "invalid state: branch to 0x000000C0 with bit 0 clear (ARM state"}, // blx r3
        {{0x4718, 0}, false, "invalid state: branch to 0x000000C0 with bit 0 clear (ARM state"}, // bx r3
        {{0xBD10, 0}, false, "invalid state: branch to 0x000000C0 with bit 0 clear (ARM state"}, // pop {r4, pc}
        {{0x4718, 0}, true, "the engine refused the instruction 0x4718 at PC 0x000000DA (refused)"},
        {{0xBF10, 0}, true, "the engine refused the instruction 0xBF10 at PC 0x000000DA (refused)"},
        {{0x2001, 0}, false, "the engine refused the instruction 0x2001 at PC 0x000000DA (refused)"},
        {{0xF3BF, 0x8F4F}, true, "the engine refused the instruction 0xF3BF 0x8F4F at PC 0x000000DA (refused)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(emu::hex16(r.code[0]));
        std::string m = d.engine_error(emu::Halt::invalid, {}, 0xDA, r.code, 0xC0, r.thumb, "refused");
        EXPECT_EQ(m.rfind(r.message, 0), 0u) << m;
    }
}

TEST(ImageRun, StackHighWaterIsReported)
{
    // The regions' sizes are the linker's, read from the image itself.
    std::string error;
    auto elf = emu::load_elf(kImage, error);
    ASSERT_TRUE(elf) << error;
    auto span = [&](const char *from, const char *to) {
        const emu::Symbol *a = elf->find(from), *b = elf->find(to);
        return a && b ? std::to_string(b->value - a->value) : std::string("?");
    };
    auto r = run_sim({"--image", kImage, "--timing"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        r.err, m, std::regex("timing: stack +(\\d+) of " + span("__stack_start", "__stack_top") + " bytes")))
        << r.err;
    int stack = std::stoi(m[1]);
    EXPECT_GT(stack, 0);
    EXPECT_LT(stack, 1024);
    EXPECT_TRUE(
        std::regex_search(r.err, std::regex("timing: heap +\\d+ of " + span("__heap_start", "__heap_end") + " bytes")))
        << r.err;
}

// The heap's high-water is the highest break _sbrk handed out. The heap
// probes say it themselves: after the default run's three values (their
// formats the shipped image's) the break they print is where the shipped
// run's stands; and once they have been granted the rest of the heap up to
// its end, the highest break is the end.
TEST(ImageRun, HeapHighWaterIsTheHighestBreakTheImageWasGiven)
{
    auto heap_figure = [](const std::string &err, std::string &of) {
        std::smatch m;
        if (!std::regex_search(err, m, std::regex("timing: heap +(\\d+) of (\\d+) bytes")))
            return std::string("none");
        of = m[2];
        return std::string(m[1]);
    };
    auto reversed = run_sim({"--image", arm_file("heap-probe-reversed.elf")});
    ASSERT_EQ(reversed.status, 0) << reversed.err;
    std::smatch after;
    ASSERT_TRUE(std::regex_search(reversed.out, after, std::regex("heap after humidity: (\\d+)"))) << reversed.out;

    auto shipped = run_sim({"--image", kImage, "--timing"});
    ASSERT_EQ(shipped.status, 0) << shipped.err;
    std::string of;
    EXPECT_EQ(heap_figure(shipped.err, of), after[1].str()) << shipped.err;

    for (const char *probe : {"heap-probe-forward.elf", "heap-probe-reversed.elf"}) {
        SCOPED_TRACE(probe);
        auto r = run_sim({"--image", arm_file(probe), "--timing"});
        ASSERT_EQ(r.status, 0) << r.err;
        ASSERT_NE(r.out.find("up to the end: granted"), std::string::npos) << r.out;
        std::smatch size;
        ASSERT_TRUE(std::regex_search(r.out, size, std::regex("heap high-water: \\d+ of (\\d+)"))) << r.out;
        EXPECT_EQ(heap_figure(r.err, of), size[1].str()) << r.err;
        EXPECT_EQ(of, size[1].str());
    }
}

// The stack's region is [__stack_start, __stack_top): SP at its lowest
// word is a full stack, not an overflow.
TEST(ImageRun, AStackFullToItsLowestWordIsNoOverflow)
{
    auto r = run_sim({"--image", arm_file("strict-stack_full.elf")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "case stack_full\nnot stopped\n");
    EXPECT_EQ(r.err.find("stack overflow"), std::string::npos) << r.err;
}

// A stack that grows out of its region is caught at the instruction that
// took SP below it, before the frames it pushes corrupt .bss and the heap:
// a fault, never a full stack reported as if the run were sound.
TEST(ImageRun, AStackOverflowIsAFaultNamingThePc)
{
    auto r = run_sim({"--image", arm_file("strict-stack_overflow.elf"), "--timing"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "case stack_overflow\n");
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(R"(stack overflow: SP 0x200037F[0-9A-F] is below the stack's region \(0x20003800 to )"
                          R"(0x20004000\) at PC 0x[0-9A-F]{8} \(\(anonymous namespace\)::deeper)")))
        << r.err;
    EXPECT_EQ(r.err.find("write to unmapped"), std::string::npos) << r.err;
}

// RAM powers up holding a pattern, as SRAM does: the shipped start-up
// zeroes .bss, so every pattern gives the native run's lines; a start-up
// that leaves .bss as it found it does not get through a single run.
TEST(ImageRun, RamPowersUpHoldingAPatternThatStartUpMustClear)
{
    const std::string native = run_sim({}).out;
    ASSERT_EQ(std::count(native.begin(), native.end(), '\n'), 69);
    for (const char *seed : {"", "0", "1", "0xFFFFFFFF", "3141592653"}) {
        SCOPED_TRACE(seed);
        std::vector<std::string> pattern;
        if (*seed)
            pattern = {"--ram-pattern", seed};
        auto with = [&](const std::string &image) {
            std::vector<std::string> args{"--image", arm_file(image)};
            args.insert(args.end(), pattern.begin(), pattern.end());
            return run_sim(args);
        };
        auto shipped = with("humitrace.elf");
        EXPECT_EQ(shipped.status, 0) << shipped.err;
        EXPECT_EQ(shipped.out, native);
        auto unzeroed = with("startup-no-bss-zeroing.elf");
        EXPECT_FALSE(unzeroed.status == 0 && unzeroed.out == native) << unzeroed.err;
    }
    for (const char *bad : {"x", "-1", "4294967296", "0x", "0x1G", "12 "}) {
        SCOPED_TRACE(bad);
        auto r = run_sim({"--image", kImage, "--ram-pattern", bad});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(std::string("--ram-pattern ") + bad + ": expected a seed"), std::string::npos) << r.err;
    }
    auto native_only = run_sim({"--ram-pattern", "1"});
    EXPECT_EQ(native_only.status, 2);
    EXPECT_NE(native_only.err.find("--ram-pattern needs --image"), std::string::npos) << native_only.err;
}

} // namespace

// ---- trap loops by the image's table ------------------------------------------

// The trap loops are found by start-up's table of loops and vectors, not
// by their names: with its trap symbol renamed to what a compiler may
// make of a template argument that is no number, the image still names
// its vector, and the simulator does not stumble on the name.
TEST(ImageRun, TrapLoopsComeFromTheImagesTable)
{
    const std::string weird = testing_support::temp_file("weird-trap.elf", "");
    std::string cmd = std::string(HUMITRACE_OBJCOPY) +
                      " --redefine-sym _ZN12_GLOBAL__N_14trapILj3EEEvv=_ZN12_GLOBAL__N_14trapIXcvNS_6VectorELi3EEEEvv " +
                      arm_file("strict-trap.elf") + " " + weird;
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    for (const std::string &image : {arm_file("strict-trap.elf"), weird}) {
        SCOPED_TRACE(image);
        auto r = run_sim({"--image", image});
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find("(HardFault vector)"), std::string::npos) << r.err;
    }
    auto r = run_sim({"--image", weird});
    EXPECT_NE(r.err.find("trap<((anonymous namespace)::Vector)(3)>"), std::string::npos) << r.err;
}
