// What a machine run leaves for comparing two paths through it (a shortcut
// against the plain path): the result, each character and its time, and the
// bus edges. One comparison, so that every such test asks the same of a path.
#pragma once

#include <cstddef>
#include <vector>

#include <gtest/gtest.h>

#include "emu/core/machine.h"
#include "sim/bus/bus.h"
#include "sim/models/uart.h"

namespace testing_support {

struct MachineSeen {
    emu::Result r;
    std::vector<sim::Uart::Char> sent;
    std::vector<sim::Edge> edges;
};

inline void expect_same_run(const MachineSeen &got, const MachineSeen &want)
{
    EXPECT_EQ(got.r.outcome, want.r.outcome);
    EXPECT_EQ(got.r.message, want.r.message);
    EXPECT_EQ(got.r.instructions, want.r.instructions);
    EXPECT_EQ(got.r.cycles, want.r.cycles);
    EXPECT_EQ(got.r.end, want.r.end);
    EXPECT_EQ(got.r.starts, want.r.starts);
    ASSERT_EQ(got.sent.size(), want.sent.size());
    for (std::size_t i = 0; i < got.sent.size(); ++i) {
        EXPECT_EQ(got.sent[i].byte, want.sent[i].byte) << i;
        EXPECT_EQ(got.sent[i].start, want.sent[i].start) << i;
    }
    ASSERT_EQ(got.edges.size(), want.edges.size());
    for (std::size_t i = 0; i < got.edges.size(); ++i)
        EXPECT_EQ(got.edges[i].time, want.edges[i].time) << i;
}

} // namespace testing_support
