// A property a fuzz target checks besides the sanitizers. A failure says
// which property and aborts, so that libFuzzer keeps the input as a crash.
#ifndef HUMITRACE_FUZZ_CHECK_H
#define HUMITRACE_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>
#include <string>

inline void check(bool ok, const char *property, const std::string &detail = "")
{
    if (ok)
        return;
    std::fprintf(stderr, "property failed: %s%s%s\n", property, detail.empty() ? "" : "\n", detail.c_str());
    std::abort();
}

#endif
