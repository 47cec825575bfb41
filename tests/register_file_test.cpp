// Register images in i2cdump's text.
#include <gtest/gtest.h>

#include <sstream>

#include "sim/formats/register_file.h"
#include "testing/run.h"

namespace {

const char kHeader[] = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";

bool parse(const std::string &text, sim::RegisterImage &img, std::string &err)
{
    std::istringstream in(text);
    return sim::read_i2cdump(in, "regs.txt", img, err);
}

} // namespace

TEST(RegisterFile, ReadsTheDefaultDumpWithItsAsciiColumnAndMirrors)
{
    sim::RegisterImage img;
    std::string err;
    ASSERT_TRUE(parse(testing_support::data_file("default.i2cdump"), img, err)) << err;
    EXPECT_EQ(img.value, sim::default_image().value);
    EXPECT_TRUE(img.present);
}

TEST(RegisterFile, AcceptsWhatI2cdumpPrints)
{
    // A size note, upper-case hex, XX, an ASCII column with blanks and
    // hex-looking text in it, and a range dump with blank cells.
    std::string text = std::string("No size specified (using byte-data access)\n") + kHeader +
                       "00: 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F    . ff ab XX  12 .\n"
                       "30:       AB XX cd                                     ab ?           \n";
    sim::RegisterImage img;
    img.value.fill(0x77);
    std::string err;
    ASSERT_TRUE(parse(text, img, err)) << err;
    EXPECT_EQ(img.value[0x0A], 0x0A);
    EXPECT_EQ(img.value[0x0F], 0x0F);
    EXPECT_EQ(img.value[0x30], 0x00); // blank: keeps 0x00
    EXPECT_EQ(img.value[0x32], 0xAB);
    EXPECT_FALSE(img.answers[0x33]);
    EXPECT_TRUE(img.answers[0x32]);
    EXPECT_EQ(img.value[0x34], 0xCD);
    EXPECT_TRUE(img.present);
}

TEST(RegisterFile, AllXXMeansNoSensor)
{
    std::string text = kHeader;
    for (int row = 0; row < 16; ++row) {
        char label[8];
        std::snprintf(label, sizeof label, "%02x: ", row * 16);
        text += label;
        for (int c = 0; c < 16; ++c)
            text += "XX ";
        text += "   XXXXXXXXXXXXXXXX\n";
    }
    sim::RegisterImage img;
    std::string err;
    ASSERT_TRUE(parse(text, img, err)) << err;
    EXPECT_FALSE(img.present);
}

TEST(RegisterFile, MirrorRowsChangeNothing)
{
    // Each dump read with and without rows from 80: on (which are checked
    // but mirror 00: to 70:) gives the same image.
    struct Case {
        const char *rows, *mirrors;
        bool present;
    };
    const Case cases[] = {
        {"70: XX\n", "90: 1b\n", false},
        {"70: XX\n", "80: 00 01 02\nf0: 1b\n", false},
        {"10: 1b\n", "90: XX\n", true},
        {"00: XX XX\n10: 5a\n", "80: 11 22 33\n", true},
        {"00:       XX\n", "a0: 11 XX 33\n", false},
    };
    for (const Case &c : cases) {
        sim::RegisterImage plain, mirrored;
        std::array<bool, 128> given_plain{}, given_mirrored{};
        std::string err;
        std::istringstream a(std::string(kHeader) + c.rows), b(std::string(kHeader) + c.rows + c.mirrors);
        ASSERT_TRUE(sim::read_i2cdump(a, "regs.txt", plain, err, &given_plain)) << err;
        ASSERT_TRUE(sim::read_i2cdump(b, "regs.txt", mirrored, err, &given_mirrored)) << err;
        EXPECT_EQ(plain.present, c.present) << c.rows;
        EXPECT_EQ(mirrored.present, c.present) << c.rows << c.mirrors;
        EXPECT_EQ(mirrored.value, plain.value) << c.mirrors;
        EXPECT_EQ(mirrored.answers, plain.answers) << c.mirrors;
        EXPECT_EQ(given_mirrored, given_plain) << c.mirrors;
    }
}

TEST(RegisterFile, TellsWhichRegistersTheDumpSets)
{
    // Values and XX set a register; blank cells and missing rows do not.
    std::string text = std::string(kHeader) + "10: 1b    XX\n" + "30:    97\n";
    sim::RegisterImage img;
    std::array<bool, 128> given{};
    std::string err;
    std::istringstream in(text);
    ASSERT_TRUE(sim::read_i2cdump(in, "regs.txt", img, err, &given)) << err;
    for (int reg = 0; reg < 128; ++reg)
        EXPECT_EQ(given[static_cast<std::size_t>(reg)], reg == 0x10 || reg == 0x12 || reg == 0x31) << reg;
}

TEST(RegisterFile, WrittenDumpReadsBack)
{
    sim::RegisterImage img = sim::default_image();
    std::array<bool, 128> known{};
    known.fill(true);
    known[0x50] = false;
    sim::RegisterImage back;
    std::string err;
    ASSERT_TRUE(parse(sim::write_i2cdump(img, known), back, err)) << err;
    EXPECT_EQ(back.value, img.value);
    EXPECT_FALSE(back.answers[0x50]);
    EXPECT_TRUE(back.answers[0x51]);
}

TEST(RegisterFile, ErrorsNameTheLine)
{
    struct Bad {
        std::string text;
        std::string error;
    };
    const Bad cases[] = {
        {std::string(kHeader) + "00: 00 01 zz 03\n", "regs.txt:2: cell 2 is \"zz\""},
        {std::string(kHeader) + "00: 00\n05: 00\n", "regs.txt:3: expected a row label"},
        {std::string(kHeader) + "10: 00\n10: 00\n", "regs.txt:3: row 10 appears twice"},
        {std::string(kHeader) + "20: 0001\n", "regs.txt:2: expected a blank before cell 1"},
        {"hello\n", "regs.txt:1: expected a row label"},
        {"", "regs.txt:0: no register rows"},
        {std::string(kHeader) + "00: 00\n90: 0g\n", "regs.txt:3: cell 0 is \"0g\""}, // mirrors are checked
    };
    for (const Bad &b : cases) {
        sim::RegisterImage img;
        std::string err;
        EXPECT_FALSE(parse(b.text, img, err)) << b.text;
        EXPECT_EQ(err.rfind(b.error, 0), 0u) << "got: " << err;
    }
}
