// The emulator's boards: each found by its name and by no other, named in
// the list messages give, and each device of a board answering in its own
// page, at its base and its last byte, and nowhere else.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "emu/boards/board_map.h"

namespace {

TEST(BoardMap, EachBoardIsFoundByItsNameAlone)
{
    std::set<std::string> names;
    std::string listed;
    for (const emu::BoardSpec *b : emu::boards()) {
        ASSERT_NE(b, nullptr);
        EXPECT_TRUE(names.insert(b->name).second) << "two boards called " << b->name;
        EXPECT_EQ(emu::find_board(b->name), b) << b->name;
        listed += (listed.empty() ? "" : ", ") + std::string(b->name);
    }
    EXPECT_EQ(emu::board_names(), listed);
    // An image that names no board runs on the emulated one; the micro:bit's
    // images name theirs.
    EXPECT_EQ(emu::find_board("emulated"), &emu::emulated_board());
    EXPECT_EQ(emu::find_board("microbit"), &emu::microbit_board());
    for (const char *none : {"", "Emulated", "emulated ", "emu", "micro:bit", "microbit1", "no-such-board"})
        EXPECT_EQ(emu::find_board(none), nullptr) << '"' << none << '"';
}

TEST(BoardMap, EachDeviceAnswersInItsOwnPageOnly)
{
    for (const emu::BoardSpec *b : emu::boards()) {
        ASSERT_FALSE(b->devices.empty()) << b->name;
        for (const emu::DeviceSpec &d : b->devices) {
            SCOPED_TRACE(std::string(b->name) + ": " + d.name);
            ASSERT_GT(d.size, 0u);
            EXPECT_EQ(b->at(d.base), &d);
            EXPECT_EQ(b->at(d.base + d.size - 1), &d);
            // The bytes either side of the page are another device's or none.
            EXPECT_NE(b->at(d.base + d.size), &d);
            EXPECT_NE(b->at(d.base - 1), &d);
            for (const emu::DeviceSpec &o : b->devices) {
                if (&o != &d) {
                    EXPECT_TRUE(o.base + o.size <= d.base || d.base + d.size <= o.base)
                        << o.name << " shares bytes with " << d.name;
                }
            }
        }
    }
}

} // namespace
