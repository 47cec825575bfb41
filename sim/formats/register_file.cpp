#include "sim/formats/register_file.h"

#include <cctype>
#include <cstdio>

#include "sim/formats/hex.h"

namespace sim {

namespace {

bool is_header(const std::string &line)
{
    std::size_t i = line.find_first_not_of(' ');
    return i != std::string::npos && line.compare(i, 5, "0  1 ") == 0 && i > 0;
}

} // namespace

bool read_i2cdump(std::istream &in, const std::string &name, RegisterImage &image,
                  std::string &error, std::array<bool, 128> *given)
{
    RegisterImage out;
    out.value.fill(0);
    out.answers.fill(true);
    std::array<bool, 128> set{};
    bool seen[16] = {};
    bool any_row = false, any_value = false, any_xx = false;
    std::string line;
    int number = 0;
    auto fail = [&](const std::string &what) {
        error = name + ":" + std::to_string(number) + ": " + what;
        return false;
    };
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos)
            continue;
        if (line.rfind("No size specified", 0) == 0 || is_header(line))
            continue;
        int hi = line.size() >= 3 ? sim::hex_digit(line[0]) : -1;
        if (hi < 0 || sim::hex_digit(line[1]) != 0 || line[2] != ':')
            return fail("expected a row label 00: to f0:, got \"" + line.substr(0, 8) + "\"");
        if (seen[hi])
            return fail("row " + line.substr(0, 2) + " appears twice");
        seen[hi] = true;
        any_row = true;
        // Sixteen cells of three characters from column 4; what follows
        // column 52 is the ASCII column and is not read.
        for (int c = 0; c < 16; ++c) {
            std::size_t at = 3 + 3 * static_cast<std::size_t>(c);
            if (at >= line.size())
                break; // trailing cells of a range dump, blanks stripped
            if (line[at] != ' ')
                return fail("expected a blank before cell " + std::to_string(c));
            std::string cell = line.substr(at + 1, 2);
            if (cell.size() < 2)
                cell.resize(2, ' ');
            int reg = hi * 16 + c;
            if (cell == "  ")
                continue;
            // Rows 80: and up are checked like the others, but they mirror
            // 00: to 70: on the sensor and decide nothing, not even whether
            // the sensor is there.
            bool mirror = reg >= 128;
            if (cell == "XX" || cell == "xx") {
                if (!mirror) {
                    any_xx = true;
                    out.answers[reg] = false;
                    set[reg] = true;
                }
                continue;
            }
            int a = sim::hex_digit(cell[0]), b = sim::hex_digit(cell[1]);
            if (a < 0 || b < 0)
                return fail("cell " + std::to_string(c) + " is \"" + cell +
                            "\", expected two hex digits, XX or blanks");
            if (!mirror) {
                any_value = true;
                out.value[reg] = static_cast<std::uint8_t>(a * 16 + b);
                set[reg] = true;
            }
        }
        // Cells end at column 51; the ASCII column starts at column 55.
        std::size_t text = line.find_first_not_of(' ', 51);
        if (line.size() > 51 && text != std::string::npos && text < 55)
            return fail("expected three blanks before the ASCII column");
    }
    if (in.bad())
        return fail("read error");
    if (!any_row) {
        number = 0;
        return fail("no register rows (expected i2cdump output)");
    }
    // i2cdump prints only XX when nothing answers at the address.
    out.present = any_value || !any_xx;
    image = out;
    if (given)
        *given = set;
    return true;
}

std::string write_i2cdump(const RegisterImage &image, const std::array<bool, 128> &known)
{
    std::string s = "     0  1  2  3  4  5  6  7  8  9  a  b  c  d  e  f    0123456789abcdef\n";
    char buf[8];
    for (int row = 0; row < 16; ++row) {
        std::snprintf(buf, sizeof buf, "%02x: ", row * 16);
        s += buf;
        std::string ascii;
        for (int c = 0; c < 16; ++c) {
            int reg = (row * 16 + c) & 0x7F;
            if (!image.present || !known[reg] || !image.answers[reg]) {
                s += "XX ";
                ascii += 'X';
                continue;
            }
            std::uint8_t v = image.value[reg];
            std::snprintf(buf, sizeof buf, "%02x ", v);
            s += buf;
            ascii += (v == 0x00 || v == 0xFF) ? '.' : (v >= 0x20 && v < 0x7F ? static_cast<char>(v) : '?');
        }
        s += "   " + ascii + "\n";
    }
    return s;
}

RegisterImage default_image()
{
    RegisterImage img;
    const std::pair<int, int> regs[] = {
        {0x10, 0x1B}, {0x20, 0x85}, {0x28, 0x4E}, {0x29, 0x10}, {0x2A, 0x72}, {0x2B, 0x00},
        {0x30, 0x3A}, {0x31, 0x97}, {0x32, 0xA8}, {0x33, 0x18}, {0x35, 0x04}, {0x36, 0xD0},
        {0x37, 0x07}, {0x3A, 0x40}, {0x3B, 0x1F}, {0x3C, 0x2C}, {0x3D, 0x01}, {0x3E, 0xBC},
        {0x3F, 0x02},
    };
    for (auto [reg, value] : regs)
        img.value[reg] = static_cast<std::uint8_t>(value);
    return img;
}

} // namespace sim
