// The remote protocol's binary encoding (qXfer replies, X packets): `}`
// escapes the byte after it, XORed with 0x20. A reply must escape `#` and
// `$` (they frame packets), `}` itself, and `*`, which gdb would read as
// the start of a run-length encoding.
#include <gtest/gtest.h>

#include <string>

#include "emu/gdb/rsp.h"

TEST(Rsp, EscapesTheFramingBytesTheEscapeAndTheRunLengthMark)
{
    struct Case {
        std::string bytes, escaped;
    } cases[] = {
        {"", ""},
        {"plain <xml/>", "plain <xml/>"},
        {"#", "}\x03"},
        {"$", "}\x04"},
        {"}", "}]"},
        {"*", "}\x0a"},
        {"a*b", "a}\x0a" "b"},
        {"#$}*", "}\x03}\x04}]}\x0a"},
        {std::string("\0\x7f\xff", 3), std::string("\0\x7f\xff", 3)}, // other bytes as they are
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(emu::Rsp::escape(c.bytes), c.escaped);
        std::string back;
        ASSERT_TRUE(emu::Rsp::unescape(c.escaped, back));
        EXPECT_EQ(back, c.bytes);
    }
}

// Every byte value survives the round trip, and no escaped reply holds a
// bare `#`, `$` or `*`.
TEST(Rsp, EveryByteRoundTripsAndNoneEscapedFramesOrRepeats)
{
    for (int b = 0; b < 256; ++b) {
        std::string one(1, static_cast<char>(b));
        std::string escaped = emu::Rsp::escape(one);
        EXPECT_EQ(escaped.find_first_of("#$*"), std::string::npos) << "byte " << b;
        std::string back;
        ASSERT_TRUE(emu::Rsp::unescape(escaped, back)) << "byte " << b;
        EXPECT_EQ(back, one) << "byte " << b;
    }
    std::string back;
    EXPECT_FALSE(emu::Rsp::unescape("ab}", back)) << "a lone escape at the end";
}
