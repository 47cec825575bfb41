// Helpers of the humitrace-decode tests: the program run in-process, and
// its records read back as JSON.
#ifndef HUMITRACE_TEST_DECODE_SUPPORT_H
#define HUMITRACE_TEST_DECODE_SUPPORT_H

#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/decode/decode_cli.h"

namespace decode_testing {

struct Decoded {
    int status = -1;
    std::string out, err;
    std::vector<nlohmann::json> records; // the JSON lines of `out`
};

inline std::vector<nlohmann::json> json_lines(const std::string &out)
{
    std::vector<nlohmann::json> records;
    std::istringstream s(out);
    for (std::string line; std::getline(s, line);)
        records.push_back(nlohmann::json::parse(line));
    return records;
}

// humitrace-decode ARGS with `input` on its standard input.
inline Decoded decode(const std::string &input, std::vector<std::string> args = {"-"}, bool json = true)
{
    args.insert(args.begin(), "humitrace-decode");
    std::vector<const char *> argv;
    for (const std::string &a : args)
        argv.push_back(a.c_str());
    std::istringstream in(input);
    std::ostringstream out, err;
    Decoded d;
    d.status = decode_main(static_cast<int>(argv.size()), argv.data(), in, out, err);
    d.out = out.str();
    d.err = err.str();
    if (json)
        d.records = json_lines(d.out);
    return d;
}

} // namespace decode_testing

#endif
