// The bare-metal image on the Cortex-M0 model: the same bytes as the
// native run, the bus at standard-mode timing, resets, bad images, and the
// core's strictness, each checked on a test image built to break one rule.
#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "board.h"
#include "decode_cli.h"
#include "elf_image.h"
#include "machine.h"
#include "register_file.h"
#include "run.h"

using testing_support::run_sim;

namespace {

std::string arm_file(const std::string &name)
{
    return std::string(HUMITRACE_ARM_DIR) + "/" + name;
}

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

// The bus log's calls, arguments and results, without their times.
std::vector<std::string> calls_of(const std::string &log)
{
    std::vector<std::string> calls;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);)
        calls.push_back(line.substr(line.find(" us  ") + 5));
    return calls;
}

TEST(ImageRun, BusLogHasTheNativeCalls)
{
    std::string native_log = testing_support::temp_file("native.log", "");
    std::string image_log = testing_support::temp_file("image.log", "");
    ASSERT_EQ(run_sim({"--fault", "nack-reg@5", "--bus-log", native_log}).status, 0);
    auto r = run_sim({"--fault", "nack-reg@5", "--bus-log", image_log, "--image", kImage});
    ASSERT_EQ(r.status, 0) << r.err;
    auto native = calls_of(testing_support::read_file(native_log));
    auto image = calls_of(testing_support::read_file(image_log));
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
        {"unaligned", "unaligned 4-byte read of 0x20000201"},
        {"svc", "SVC #3"},
        {"bkpt", "BKPT"},
        {"udf", "UDF"},
        {"unmapped_read", "read of unmapped address 0x30000000"},
        {"unmapped_jump", "PC 0x30000000"},
        {"even_bx", "with bit 0 clear"},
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
    // LDR 2 + ten NOPs; LDR 2 + MOVS 1 + five SUBS + four taken BNE (3)
    // + one not taken (1). Each wait state adds a cycle to every one of
    // these instructions (fetched from flash); the LDRs read SysTick, not
    // flash.
    struct Case {
        const char *wait_states;
        const char *cycles;
    } cases[] = {
        {"0", "nops: 12\nloop: 21\n"},
        {"1", "nops: 23\nloop: 33\n"},
        {"2", "nops: 34\nloop: 45\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.wait_states);
        auto r = run_sim({"--image", arm_file("strict-systick.elf"), "--wait-states", c.wait_states});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, std::string("case systick\n") + c.cycles +
                             "countflag before: 0\ncountflag after: 1\ncountflag read again: 0\n"
                             "reload below 100: 1\nnot stopped\n");
    }
}

TEST(ImageRun, StackHighWaterIsReported)
{
    auto r = run_sim({"--image", kImage, "--timing"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r.err, m, std::regex(R"(timing: stack +(\d+) of 2048 bytes)"))) << r.err;
    int stack = std::stoi(m[1]);
    EXPECT_GT(stack, 0);
    EXPECT_LT(stack, 1024);
    EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(timing: heap +\d+ of 1024 bytes)"))) << r.err;
}

} // namespace
