// A call's record keeps only the words its C signature has, so that two
// backends that leave different bytes in the unused ones record it alike.
#include <gtest/gtest.h>

#include "platform/calls/call_log.h"

namespace {

struct Words {
    sim::Call call;
    int args;     // argument words the operation takes
    bool returns; // whether it gives a result word
};

TEST(CallLog, ARecordKeepsOnlyTheWordsItsOperationHas)
{
    const Words cases[] = {
        {sim::Call::uart_init, 0, false},   {sim::Call::uart_start, 0, false},
        {sim::Call::uart_put_string, 0, false}, {sim::Call::i2c_init, 0, false},
        {sim::Call::i2c_start, 0, false},   {sim::Call::send_start, 2, true},
        {sim::Call::write_byte, 1, true},   {sim::Call::send_restart, 2, true},
        {sim::Call::read_byte, 1, true},    {sim::Call::send_stop, 0, true},
        {sim::Call::enable_interrupts, 0, false},
    };
    for (const Words &w : cases) {
        SCOPED_TRACE(sim::call_name(w.call));
        sim::CallRecord r = sim::make_call(w.call, 1234, 0xA1, 0xB2, 0xC3, "text");
        EXPECT_EQ(r.time, 1234u);
        EXPECT_EQ(r.arg0, w.args >= 1 ? 0xA1u : 0u);
        EXPECT_EQ(r.arg1, w.args >= 2 ? 0xB2u : 0u);
        EXPECT_EQ(r.result, w.returns ? 0xC3u : 0u);
        EXPECT_EQ(r.text, w.call == sim::Call::uart_put_string ? "text" : "");
    }
}

} // namespace
