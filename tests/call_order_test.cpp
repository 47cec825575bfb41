// Component calls out of order (tests/emu/call_order.h) on both layers: the
// native run and the row's test image on the Cortex-M0 model give the
// component's documented results, the same bus log, and stop alike where
// the board faults.
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/humitrace.h"
#include "testing/run.h"
#include "tests/emu/call_order.h"
#include "tools/sim/sim_options.h"
#include "tools/sim/sim_run.h"

using testing_support::run_sim;

namespace {

const call_order::Row *g_row = nullptr;

} // namespace

// The native firmware of this test, linked in place of the application's
// run as a backend is linked in place of another: the row asked for.
int humitrace_run(void)
{
    call_order::run(*g_row);
    return 0;
}

namespace {

using testing_support::arm_file;

std::string image_of(const call_order::Row &row)
{
    return arm_file(std::string("call-order-") + row.name + ".elf");
}

const call_order::Row &row_named(const std::string &name)
{
    int i = call_order::find(name.c_str());
    EXPECT_GE(i, 0) << name << " is no row of call_order.h";
    return call_order::kRows[i < 0 ? 0 : i];
}

// What a row gives, from component.h: the result of each of its steps that
// has one, in order; and whether the board stops it (a character sent
// with the transmitter off), which leaves standard output empty.
struct Expected {
    const char *row;
    std::vector<uint32> results;
    bool stops = false;
};

void PrintTo(const Expected &e, std::ostream *os) { *os << e.row; }

constexpr uint32 kDone = I2C_RESULT_DONE;
constexpr uint32 kNotReady = I2C_RESULT_NOT_READY;
constexpr uint32 kFailed = I2C_READ_FAILED;

const Expected kExpected[] = {
    // Unconfigured, every bus operation fails.
    {"send_start_before_init", {kNotReady, kNotReady, kNotReady, kFailed, kNotReady}},
    // A read needs an open transaction, configured or not.
    {"read_before_start", {kFailed, kFailed, kFailed, kNotReady}},
    // I2C_Start's first call configures: a whole register read follows
    // (register 0x10 of the default sensor is 27).
    {"i2c_start_without_init_then_read", {kDone, kDone, kDone, 27, kDone}},
    // I2C_Init leaves the block idle: the transaction it cut off is gone.
    {"i2c_init_inside_a_transaction", {kDone, kNotReady, kNotReady}},
    {"put_before_uart_start", {}, true},
    {"put_after_uart_init_only", {}, true},
    // UART_UartInit configures the block with its transmitter off.
    {"put_after_uart_init_again", {}, true},
    // Nothing before the NUL: no character written, nothing refused.
    {"empty_put_before_uart_start", {}},
    {"uart_init_twice_then_start_then_put", {}},
    // UART_Start's first call configures.
    {"uart_start_without_init_then_put", {}},
};

// A row's standard output: what its puts sent, then a line per step.
std::string expected_output(const Expected &e)
{
    if (e.stops)
        return "";
    const call_order::Row &row = row_named(e.row);
    std::string sent, report;
    std::size_t k = 0;
    for (const call_order::Step &s : row.steps) {
        if (s.op == call_order::Op::end)
            break;
        if (s.op == call_order::Op::put)
            sent += reinterpret_cast<const char *>(call_order::kSent);
        report += call_order::name(s.op);
        if (call_order::returns(s.op)) {
            EXPECT_LT(k, e.results.size()) << "more results in the row than expected";
            report += ' '; // not `" " + std::to_string(...)`: GCC 12's false -Wrestrict at -O3
            report += std::to_string(k < e.results.size() ? e.results[k] : 0);
            ++k;
        }
        report += "\n";
    }
    EXPECT_EQ(k, e.results.size()) << "fewer results in the row than expected";
    return sent + report;
}


class CallOrder : public ::testing::TestWithParam<Expected> {};

} // namespace

TEST(CallOrderTable, EveryRowHasItsExpectedResults)
{
    ASSERT_EQ(std::size(kExpected), static_cast<std::size_t>(call_order::kRowCount));
    for (int i = 0; i < call_order::kRowCount; ++i)
        EXPECT_STREQ(kExpected[i].row, call_order::kRows[i].name);
}

TEST_P(CallOrder, BothLayersGiveTheComponentsResults)
{
    const Expected &e = GetParam();
    g_row = &row_named(e.row);
    std::string native_log = testing_support::temp_file(std::string(e.row) + ".native.log", "");
    std::string image_log = testing_support::temp_file(std::string(e.row) + ".image.log", "");
    auto native = run_sim({"--bus-log", native_log});
    auto image = run_sim({"--bus-log", image_log, "--image", image_of(*g_row)});
    std::string want = expected_output(e);
    EXPECT_EQ(native.out, want);
    EXPECT_EQ(image.out, want);
    EXPECT_EQ(native.status, e.stops ? 1 : 0) << native.err;
    EXPECT_EQ(image.status, e.stops ? 1 : 0) << image.err;
    if (e.stops) {
        EXPECT_EQ(native.err, "humitrace-sim: the firmware sent on the UART before UART_Start\n");
        // The core model's fault, one line: the file, then what the board refused.
        std::string file = "humitrace-sim: " + image_of(*g_row) + ": ";
        EXPECT_EQ(image.err.substr(0, file.size()), file);
        EXPECT_NE(image.err.find("transmitter disabled"), std::string::npos) << image.err;
        EXPECT_EQ(image.err.find('\n'), image.err.size() - 1) << image.err;
    } else {
        EXPECT_EQ(native.err, "");
        EXPECT_EQ(image.err, "");
    }
    // The same application calls with the same results; neither layer logs
    // one operation calling another, nor the call the board stopped in.
    auto native_calls = testing_support::bus_log_calls(testing_support::read_file(native_log));
    if (!e.stops) {
        EXPECT_FALSE(native_calls.empty());
    }
    EXPECT_EQ(native_calls, testing_support::bus_log_calls(testing_support::read_file(image_log)));
}

INSTANTIATE_TEST_SUITE_P(Rows, CallOrder, ::testing::ValuesIn(kExpected),
                         [](const auto &info) { return std::string(info.param.row); });

// Before I2C_Init or I2C_Start no bus operation waits for anything nor
// moves a line. Natively they take no virtual time. On the image each
// takes a few instructions, well under half a low phase (2.65 us), the
// shortest step the master times; and a wait there, on a SysTick not yet
// running, would never end.
TEST(CallOrderTiming, BusCallsBeforeConfiguringReturnAtOnce)
{
    for (const char *name : {"send_start_before_init", "read_before_start"}) {
        const call_order::Row &row = row_named(name);
        std::size_t bus_calls = 0;
        for (const call_order::Step &s : row.steps)
            bus_calls += call_order::returns(s.op);
        for (bool on_image : {false, true}) {
            SCOPED_TRACE(std::string(name) + (on_image ? " on the image" : " natively"));
            g_row = &row;
            // --vcd has the bus record its edges; nothing is written here.
            std::vector<std::string> args = {"humitrace-sim", "--vcd", "unused.vcd"};
            if (on_image)
                args.insert(args.end(), {"--image", image_of(row)});
            std::vector<const char *> argv;
            for (auto &a : args)
                argv.push_back(a.c_str());
            sim_cli::SimOptions options;
            std::istringstream in;
            std::ostringstream out, err;
            ASSERT_EQ(sim_cli::parse_sim_options(static_cast<int>(argv.size()), argv.data(), in, out, err, options,
                                                 testing_support::emulator()),
                      -1)
                << err.str();
            sim_cli::SimRun run(options);
            ASSERT_FALSE(run.run());
            EXPECT_FALSE(run.stopped());
            EXPECT_TRUE(run.board().bus.edges().empty());
            if (on_image)
                EXPECT_LT(run.i2c_busy(), bus_calls * 2650u);
            else
                EXPECT_EQ(run.i2c_busy(), 0u);
        }
    }
}
