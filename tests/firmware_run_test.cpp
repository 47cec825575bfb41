// Whole firmware runs against the simulated sensor: the trace byte for
// byte, and the lines that edge-case register images change.
#include <gtest/gtest.h>

#include "app/humitrace.h"
#include "platform/host/host_backend.h"
#include "sim/models/board.h"
#include "testing/run.h"

using namespace testing_support;

TEST(FirmwareRun, DefaultSensorTraceMatchesGolden)
{
    EXPECT_EQ(run_trace(sim::default_image()), data_file("default.trace"));
}

TEST(FirmwareRun, AbsentSensorTraceMatchesGolden)
{
    sim::RegisterImage img = sim::default_image();
    img.present = false;
    EXPECT_EQ(run_trace(img), data_file("absent.trace"));
}

TEST(FirmwareRun, AllOnesSensorReadsLikeAnAbsentOne)
{
    sim::RegisterImage img;
    img.value.fill(0xFF);
    EXPECT_EQ(run_trace(img), data_file("absent.trace"));
}

TEST(FirmwareRun, AllZeroSensorShowsZeroEverywhereButTheConstantAndNaNs)
{
    sim::RegisterImage img;
    img.value.fill(0);
    auto lines = split_lines(run_trace(img));
    ASSERT_EQ(lines.size(), 69u);
    for (std::size_t i = 1; i < 66; ++i) {
        if (i == 6)
            EXPECT_EQ(lines[i], "starts here");
        else if (i == 41)
            EXPECT_EQ(lines[i], "text[0]:168");
        else
            EXPECT_EQ(lines[i].substr(lines[i].find(':') + 1), i >= 50 ? " 0" : "0") << "line " << i + 1;
    }
    EXPECT_EQ(lines[66], "humidity value: nan");
    EXPECT_EQ(lines[67], "cTemp value: nan");
    EXPECT_EQ(lines[68], "fTemp value: nan");
}

TEST(FirmwareRun, RunsRepeatWithoutCarryingState)
{
    sim::Board board;
    board.sensor.image = sim::default_image();
    host::Session first(board);
    first.run(humitrace_run);
    std::string once = board.uart.text();
    host::Session second(board);
    second.run(humitrace_run);
    EXPECT_EQ(board.uart.text(), once + once);
}

struct EdgeCase {
    const char *name;
    std::vector<std::pair<int, int>> regs; // changes to the default sensor
    std::vector<std::pair<int, std::string>> lines; // line number (1-based), text
};

// Names only, in test listings.
void PrintTo(const EdgeCase &c, std::ostream *os) { *os << c.name; }

class EdgeCases : public ::testing::TestWithParam<EdgeCase> {};

TEST_P(EdgeCases, ChangeTheirLines)
{
    const EdgeCase &c = GetParam();
    sim::RegisterImage img = sim::default_image();
    for (auto [reg, value] : c.regs)
        img.value[reg] = static_cast<std::uint8_t>(value);
    std::string trace = run_trace(img);
    auto lines = split_lines(trace);
    auto golden = split_lines(data_file("default.trace"));
    ASSERT_EQ(lines.size(), 69u);
    ASSERT_EQ(trace.substr(trace.size() - 2), "\n\r");
    // The lines named change as given; every other line stays as in the
    // default run, apart from the register lines of the changed bytes.
    for (auto &[n, text] : c.lines)
        EXPECT_EQ(lines[n - 1], text) << "line " << n;
    for (std::size_t i = 0; i < 69; ++i) {
        bool named = false;
        for (auto &[n, text] : c.lines)
            named = named || static_cast<std::size_t>(n - 1) == i;
        if (!named && i >= 50) {
            EXPECT_EQ(lines[i], golden[i]) << "line " << i + 1 << " changed unexpectedly";
        }
    }
}

// Expected values worked out by hand from the conversion rules, with the
// calibration words signed and the temperature slope and offset taken from
// the 10-bit calibration points.
INSTANTIATE_TEST_SUITE_P(
    Conversion, EdgeCases,
    ::testing::Values(
        EdgeCase{"signed_T2", {{0x3D, 0xFF}, {0x3C, 0xF6}},
                 {{34, "T2 :-10"}, {61, "t3 value: 124"}, {62, "t4 value: 1736"}, {63, "t5 value: 710"},
                  {64, "t6 value: 2"}, {66, "t8 value: 23"}, {68, "cTemp value: 23.445070"},
                  {69, "fTemp value: 74.201126"}}},
        EdgeCase{"negative_H2_equal_to_hum", {{0x36, 0xF0}, {0x37, 0xFF}, {0x28, 0xF0}, {0x29, 0xFF}},
                 {{15, "H2 value:-16"}, {51, "hum value: -16"}, {54, "test1 value: 0"},
                  {55, "test2 value: 8016"}, {56, "test3 value: 0"}, {57, "test4 value: 0"},
                  {58, "test5 value: 29"}, {67, "humidity value: 29.000000"}}},
        EdgeCase{"equal_words_above_7fff", {{0x36, 0xF0}, {0x37, 0xFF}, {0x3A, 0xF0}, {0x3B, 0xFF}},
                 {{15, "H2 value:-16"}, {20, "H3:-16"}, {54, "test1 value: 4190"}, {55, "test2 value: 0"},
                  {56, "test3 value: 192740"}, {57, "test4 value: 0"}, {58, "test5 value: 29"},
                  {67, "humidity value: inf"}}},
        EdgeCase{"raw_0F", {{0x35, 0x0F}},
                 {{25, "l_reg_0_35 value:15"}, {26, " raw:15"}, {27, " raw_value:15"}, {28, " Temp0 value:936"},
                  {29, " Temp1 value:792"}, {59, "t1: -144"}, {60, "t2 value: -18"}, {62, "t4 value: 3348"},
                  {64, "t6 value: 8"}, {65, "t7 value: 117"}, {66, "t8 value: 125"},
                  {68, "cTemp value: 125.370003"}, {69, "fTemp value: 257.666016"}}},
        EdgeCase{"raw_F4", {{0x35, 0xF4}},
                 {{26, " raw:244"}, {27, " raw_value:4"}, {28, " Temp0 value:168"}, {29, " Temp1 value:280"}}},
        EdgeCase{"t1_negative_truncates_toward_zero", {{0x32, 37}, {0x33, 24}, {0x35, 0}},
                 {{28, " Temp0 value:37"}, {29, " Temp1 value:24"}, {59, "t1: -13"}, {60, "t2 value: -1"},
                  {62, "t4 value: 186"}, {64, "t6 value: 0"}, {65, "t7 value: 4"}, {66, "t8 value: 4"},
                  {68, "cTemp value: 5.380625"}, {69, "fTemp value: 41.685123"}}},
        EdgeCase{"t7_of_255", {{0x32, 0xFF}, {0x35, 0x00}},
                 {{65, "t7 value: 31"}, {59, "t1: -231"}, {60, "t2 value: -28"}, {62, "t4 value: 5208"},
                  {64, "t6 value: 13"}, {66, "t8 value: 44"}, {68, "cTemp value: 45.301876"},
                  {69, "fTemp value: 113.543381"}}},
        EdgeCase{"T3_equal_T2_slope_negative", {{0x3E, 0x2C}, {0x3F, 0x01}},
                 {{39, "T3 value:300"}, {63, "t5 value: 0"}, {64, "t6 value: 0"}, {66, "t8 value: 21"},
                  {68, "cTemp value: -inf"}, {69, "fTemp value: -inf"}}},
        EdgeCase{"T3_equal_T2_slope_positive", {{0x3E, 0x2C}, {0x3F, 0x01}, {0x35, 0x00}},
                 {{59, "t1: -144"}, {60, "t2 value: -18"}, {62, "t4 value: 3348"}, {63, "t5 value: 0"},
                  {64, "t6 value: 0"}, {66, "t8 value: 21"}, {68, "cTemp value: inf"}, {69, "fTemp value: inf"}}},
        EdgeCase{"T3_equal_T2_zero_dividend", {{0x3E, 0x2C}, {0x3F, 0x01}, {0x2A, 0x2C}, {0x2B, 0x01}},
                 {{52, "temp value: 300"}, {61, "t3 value: 0"}, {62, "t4 value: 0"}, {63, "t5 value: 0"},
                  {64, "t6 value: 0"}, {66, "t8 value: 21"}, {68, "cTemp value: nan"}, {69, "fTemp value: nan"}}},
        EdgeCase{"H3_equal_H2", {{0x3A, 0xD0}, {0x3B, 0x07}},
                 {{20, "H3:2000"}, {55, "test2 value: 0"}, {57, "test4 value: 0"}, {58, "test5 value: 29"},
                  {67, "humidity value: inf"}}},
        EdgeCase{"H3_equal_H2_zero_dividend", {{0x3A, 0xD0}, {0x3B, 0x07}, {0x28, 0xD0}, {0x29, 0x07}},
                 {{51, "hum value: 2000"}, {54, "test1 value: 0"}, {55, "test2 value: 0"}, {56, "test3 value: 0"},
                  {57, "test4 value: 0"}, {58, "test5 value: 29"}, {67, "humidity value: nan"}}},
        EdgeCase{"H3_equal_H2_negative_dividend", {{0x3A, 0xD0}, {0x3B, 0x07}, {0x31, 0x10}},
                 {{10, "H1 value:8"}, {53, "tset value: -21"}, {55, "test2 value: 0"}, {56, "test3 value: -45654"},
                  {57, "test4 value: 0"}, {58, "test5 value: 29"}, {67, "humidity value: -inf"}}},
        EdgeCase{"hum_word_8000", {{0x28, 0x00}, {0x29, 0x80}}, {{51, "hum value: -32768"}, {54, "test1 value: -34768"},
                 {56, "test3 value: -1599328"}, {57, "test4 value: -266"}, {58, "test5 value: -237"},
                 {67, "humidity value: -237.554672"}}},
        EdgeCase{"hum_word_ffff", {{0x28, 0xFF}, {0x29, 0xFF}},
                 {{51, "hum value: -1"}, {54, "test1 value: -2001"}, {56, "test3 value: -92046"},
                  {57, "test4 value: -15"}, {58, "test5 value: 14"}, {67, "humidity value: 13.659000"}}},
        EdgeCase{"temp_fold_7fff", {{0x2A, 0xFF}, {0x2B, 0x7F}},
                 {{52, "temp value: 32767"}, {61, "t3 value: 32467"}, {62, "t4 value: 454538"},
                  {64, "t6 value: 1136"}, {66, "t8 value: 1157"}, {68, "cTemp value: 1157.344971"},
                  {69, "fTemp value: 2115.220947"}}},
        EdgeCase{"temp_fold_8000", {{0x2A, 0x00}, {0x2B, 0x80}},
                 {{52, "temp value: 32768"}, {61, "t3 value: -33068"}, {62, "t4 value: -462952"},
                  {64, "t6 value: -1157"}, {66, "t8 value: -1136"}, {68, "cTemp value: -1136.380005"},
                  {69, "fTemp value: -2013.484009"}}},
        EdgeCase{"temp_fold_ffff", {{0x2A, 0xFF}, {0x2B, 0xFF}},
                 {{52, "temp value: 65535"}, {61, "t3 value: -301"}, {62, "t4 value: -4214"},
                  {64, "t6 value: -10"}, {66, "t8 value: 11"}, {68, "cTemp value: 10.465000"},
                  {69, "fTemp value: 50.837002"}}}),
    [](const auto &info) { return std::string(info.param.name); });
