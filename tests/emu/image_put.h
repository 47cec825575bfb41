// The test images' serial output: a string, and a labelled number on a
// line of its own, through the component API's UART.
#ifndef HUMITRACE_TESTS_EMU_IMAGE_PUT_H
#define HUMITRACE_TESTS_EMU_IMAGE_PUT_H

#include <stdint.h>
#include <stdio.h>

#include "platform/include/component.h"

namespace {

[[maybe_unused]] void put(const char *s)
{
    UART_UartPutString(reinterpret_cast<const char8 *>(s));
}

[[maybe_unused]] void put_number(const char *label, uint32_t v)
{
    char line[48];
    snprintf(line, sizeof line, "%s %lu\n", label, static_cast<unsigned long>(v));
    put(line);
}

} // namespace

#endif
