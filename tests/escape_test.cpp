// The escaping rules of each place that quotes text, on one string with a
// byte of each class: printable, named controls, another control, NUL,
// the quotes, DEL and a UTF-8 letter.
#include <gtest/gtest.h>

#include <string>

#include "sim/formats/escape.h"

namespace {

const std::string kText("a\n\r\t\x01\"\\\x7f\xc3\xa9z\0", 12);

struct EscapeCase {
    const char *place;
    const sim::EscapeRules &rules;
    std::string want;
};

TEST(Escape, EachPlaceKeepsItsRules)
{
    const EscapeCase cases[] = {
        // Messages: one line, UTF-8 readable.
        {"one line", sim::kOneLine, std::string(R"(a\n\r\t\x01"\\x7f)") + "\xc3\xa9z" + R"(\x00)"},
        // The decoder's quotes: printable ASCII only, its quotes as bytes.
        {"decoder", sim::kDecoderQuote, R"(a\x0a\x0d\x09\x01\x22\x5c\x7f\xc3\xa9z\x00)"},
        // The bus log: a C string literal.
        {"bus log", sim::kBusLogString, R"(a\n\r\x09\x01\"\\\x7F\xC3\xA9z\x00)"},
        // A file's bytes in a parser's message: only bytes from 0x80.
        {"file bytes", sim::kFileBytes, std::string("a\n\r\t\x01\"\\\x7f") + R"(\xc3\xa9)" + std::string("z\0", 2)},
        // XML attribute text: newline and tab stay, no other control.
        {"xml", sim::kXmlText, std::string("a\n") + R"(\x0d)" + "\t" + R"(\x01)" + "\"\\\x7f\xc3\xa9z" + R"(\x00)"},
    };
    for (const EscapeCase &c : cases)
        EXPECT_EQ(sim::escaped(kText, c.rules), c.want) << c.place;
}

// The bytes either side of each class's edge: the last control and the
// space, the tilde and DEL, DEL and the first byte from 0x80, and the last.
const std::string kEdges("\x1f\x20\x7e\x7f\x80\xff", 6);

TEST(Escape, EachClassEndsAtItsEdge)
{
    const EscapeCase cases[] = {
        {"one line", sim::kOneLine, std::string(R"(\x1f ~\x7f)") + "\x80\xff"},
        {"decoder", sim::kDecoderQuote, R"(\x1f ~\x7f\x80\xff)"},
        {"bus log", sim::kBusLogString, R"(\x1F ~\x7F\x80\xFF)"},
        {"file bytes", sim::kFileBytes, std::string("\x1f ~\x7f") + R"(\x80\xff)"},
        {"xml", sim::kXmlText, std::string(R"(\x1f ~)") + "\x7f\x80\xff"},
    };
    for (const EscapeCase &c : cases)
        EXPECT_EQ(sim::escaped(kEdges, c.rules), c.want) << c.place;
}

} // namespace
